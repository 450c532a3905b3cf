// A system clipboard held in memory, for application objects in tests.
#pragma once

#include <expected>
#include <string>

#include "app/services.hpp"

namespace kv::test {

class MemoryClipboard : public SystemClipboard {
public:
    std::string text;
    std::expected<void, ClipboardFailure> set_text(const std::string& t) override {
        text = t;
        return {};
    }
    std::expected<std::string, ClipboardFailure> get_text() override { return text; }
};

}  // namespace kv::test

// A view of text that keeps the bytes it looks at alive: its owner is
// whatever holds them (a block of a tab's received text, a string of its
// own), shared with everyone else who keeps it. Handed to another thread,
// the view stays valid for as long as that thread keeps it, whatever the
// first one does with its own copy of the owner, provided nobody writes
// the bytes the view covers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv {

struct SharedText {
    std::shared_ptr<const void> owner;
    std::string_view text;
};

// A view of a string of its own.
inline SharedText shared_text(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    return SharedText{owned, std::string_view(*owned)};
}

}  // namespace kv

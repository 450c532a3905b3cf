// A frame window that does nothing: for frames drawn on the headless harness
// or in a benchmark, where repaint, close and title requests go nowhere.
#pragma once

#include <chrono>
#include <string_view>

#include "ui/frame_window.hpp"

namespace kv::test {

class NullFrameWindow : public FrameWindow {
public:
    void request_repaint() override {}
    void request_repaint_after(std::chrono::milliseconds) override {}
    void request_close() override {}
    void minimize() override {}
    void focus() override {}
    void set_title(std::string_view) override {}
    WindowGeometry geometry() const override { return {}; }
    void request_screenshot() override {}
};

}  // namespace kv::test

#include "ui/system_clipboard.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace kv {

namespace {

ClipboardFailure failure_from(int code, const char* description) {
    ClipboardFailure failure;
    failure.description = description ? description : "no reason was given";
    switch (code) {
        case GLFW_FORMAT_UNAVAILABLE: failure.kind = ClipboardFailureKind::ContentNotAvailable; break;
        case GLFW_PLATFORM_ERROR: failure.kind = ClipboardFailureKind::Unknown; break;
        default: failure.kind = ClipboardFailureKind::Unknown; break;
    }
    return failure;
}

class GlfwClipboard final : public SystemClipboard {
public:
    std::expected<void, ClipboardFailure> set_text(const std::string& text) override {
        glfwGetError(nullptr);
        glfwSetClipboardString(nullptr, text.c_str());
        const char* description = nullptr;
        if (const int code = glfwGetError(&description); code != GLFW_NO_ERROR)
            return std::unexpected(failure_from(code, description));
        return {};
    }
    std::expected<std::string, ClipboardFailure> get_text() override {
        glfwGetError(nullptr);
        const char* text = glfwGetClipboardString(nullptr);
        const char* description = nullptr;
        if (const int code = glfwGetError(&description); !text || code != GLFW_NO_ERROR)
            return std::unexpected(text ? failure_from(code, description)
                                        : ClipboardFailure{ClipboardFailureKind::ContentNotAvailable, {}});
        return std::string(text);
    }
};

}  // namespace

std::shared_ptr<SystemClipboard> make_glfw_clipboard() { return std::make_shared<GlfwClipboard>(); }

}  // namespace kv

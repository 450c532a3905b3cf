// The system clipboard through GLFW (GUI thread only).
#pragma once

#include <memory>

#include "app/services.hpp"

namespace kv {

std::shared_ptr<SystemClipboard> make_glfw_clipboard();

}  // namespace kv

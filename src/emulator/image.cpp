/*
 * Looks up queued images by id, scanning linearly.
 */
#include "emulator/image.hpp"

namespace kv {

std::shared_ptr<const SixelImage> find_image(const ImageQueue& images, std::uint64_t id) {
    // Runs from the back, so the newest duplicate wins.
    for (auto it = images.rbegin(); it != images.rend(); ++it) {
        if (it->id == id) return it->image;
    }
    return nullptr;
}

}  // namespace kv

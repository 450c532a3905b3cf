// Images placed on the screen: shared, reference-counted bitmaps found by id in
// the screen's queue. Where an image shows is recorded in the rows as
// ImageSpans, which travel with their rows through scrolling, into the
// scrollback, and leave with them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "sixel/sixel_image.hpp"

namespace kv {

struct PlacedImage {
    std::uint64_t id = 0;
    std::shared_ptr<const SixelImage> image;
};

// The screen's images, oldest first. Whoever holds an image keeps it alive
// after the queue drops it.
using ImageQueue = std::deque<PlacedImage>;

// The image with that id, or null once the queue has dropped it.
std::shared_ptr<const SixelImage> find_image(const ImageQueue& images, std::uint64_t id);

}  // namespace kv

// The sixel hooks of the parser: a DCS "q" string feeds a SixelDecoder; at its
// end, however it ended, the image joins the screen's queue and is placed on
// the active grid as image spans.
#include <algorithm>
#include <atomic>
#include <memory>

#include "emulator/screen.hpp"
#include "emulator/sixel_hook.hpp"
#include "sixel/sixel_decoder.hpp"

namespace kv {

struct SixelState {
    explicit SixelState(std::uint32_t background) : decoder(background) {}
    SixelDecoder decoder;
};

void destroy_sixel_state(SixelState* state) { delete state; }

namespace {

// Image ids are shared by every screen of the process and never reused.
std::atomic<std::uint64_t> next_image_id{1};

// An image goes from the front of the queue when there are more than this many or when the pixel
// total exceeds the second limit, whichever is hit first.
constexpr std::size_t kMaxImages = 256;
constexpr std::uint64_t kMaxImagePixels = 20'000'000;

void enqueue_image(ImageQueue& images, std::uint64_t id, std::shared_ptr<const SixelImage> image) {
    images.push_back({id, std::move(image)});
    std::uint64_t pixels = 0;
    // Widened before multiplying, so that the area is computed in 64 bits.
    for (const auto& placed : images) pixels += std::uint64_t{placed.image->width} * placed.image->height;
    // The newest image always stays.
    while (images.size() > 1 && (images.size() > kMaxImages || pixels > kMaxImagePixels)) {
        // Subtracted while the front image can still be read. With 12 and 9 million pixels queued
        // the total of 21 million is over the limit, so the older image goes and 9 million remain.
        pixels -= std::uint64_t{images.front().image->width} * images.front().image->height;
        images.pop_front();
    }
}

// Caps at 65535, where a plain cast would wrap 65536 to 0.
std::uint16_t clamp16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF)); }

}  // namespace

void sixel_start(EmulatorScreen& screen, const Params& params) {
    // Frees a decoder that is still held before the next one is allocated, so the two never exist
    // together.
    screen.sixel_decoder.reset();
    screen.sixel_decoder.reset(new SixelState(params.first(1)));
}

void sixel_byte(EmulatorScreen& screen, std::uint8_t byte) {
    if (screen.sixel_decoder) screen.sixel_decoder->decoder.decode_sixel(byte);
}

void sixel_end(EmulatorScreen& screen, bool /*cancelled: an interrupted image is placed all the same*/) {
    if (!screen.sixel_decoder) return;
    // Takes the decoder off the screen first, so none is left there whichever return is taken
    // below.
    std::unique_ptr<SixelState, SixelStateDeleter> state = std::move(screen.sixel_decoder);
    std::optional<SixelImage> finished = state->decoder.finish_sixel();
    state.reset();
    if (!finished) return;

    // A cell size of 0 would divide by zero in the two roundings below.
    const std::uint16_t cw = std::max<std::uint16_t>(screen.cell_pixel_width, 1);
    const std::uint16_t ch = std::max<std::uint16_t>(screen.cell_pixel_height, 1);
    // Rounds up to whole cells: 25 pixels over cells of 10 give (25 + 9) / 10 = 3 columns.
    const std::uint32_t columns = (finished->width + cw - 1) / cw;
    const std::uint32_t rows = (finished->height + ch - 1) / ch;
    // The cell size has to be set here, as the queue holds the image as const.
    finished->cell_width = cw;
    finished->cell_height = ch;
    const std::uint64_t id = next_image_id.fetch_add(1, std::memory_order_relaxed);
    enqueue_image(screen.images, id, std::make_shared<const SixelImage>(std::move(*finished)));
    screen.changed = true;

    Grid& grid = active_grid(screen);
    // The image stays queued but no row refers to it. Returning here also keeps col_count - 1 from
    // going below zero.
    if (grid.rows.empty() || grid.col_count == 0) return;
    if (screen.sixel_scrolling) {
        // The image starts at the cursor and is cut at the right edge: at column 75 of 80, an
        // image of 10 columns gets a width of 5.
        const std::uint16_t first = std::min<std::uint16_t>(grid.cursor.col, grid.col_count - 1);
        const std::uint16_t width = std::max<std::uint16_t>(1, clamp16(std::min<std::uint32_t>(grid.col_count - first, columns)));
        add_image_span(current_row(grid), {id, first, width, 0});
        // Each row gets its own span, whose last field counts the image's cell rows from 0.
        for (std::uint32_t i = 1; i < rows; ++i) {
            cursor_down_scrolling(grid, 1);
            add_image_span(current_row(grid), {id, first, width, clamp16(i)});
        }
        // Leaves the cursor below the image, in the column where the image began.
        cursor_down_scrolling(grid, 1);
        grid.cursor.col = std::min<std::uint16_t>(first, grid.col_count - 1);
        halved_row_clamp(grid);
    } else {
        const std::uint16_t width = std::max<std::uint16_t>(1, clamp16(std::min<std::uint32_t>(grid.col_count, columns)));
        // Without scrolling the image starts at the top left and its lower rows are cut: 30 rows
        // on a grid of 24 give 24 spans. The cursor stays where it was.
        const std::uint32_t shown = std::min<std::uint32_t>(grid.row_count, rows);
        for (std::uint32_t i = 0; i < shown; ++i) add_image_span(grid.rows[i], {id, 0, width, clamp16(i)});
    }
}

}  // namespace kv

// The rows that scrolled off the top of the primary screen, oldest first.
//
// Rows never change once they are here, so each is stored compactly: its text
// as a byte stream (one byte a cell for ASCII), attribute runs naming entries
// of a table of the styles in use, image spans and nothing for the blank cells
// at its end. The records sit back to back in large
// blocks used first-in first-out; a block freed by dropping the oldest rows is
// used again for new ones, so a full scrollback scrolls without allocating.
// Rows are decoded on demand; each keeps the width it had when it was stored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/row.hpp"

namespace kv {

class Scrollback {
public:
    Scrollback() = default;
    Scrollback(Scrollback&&) noexcept = default;
    Scrollback& operator=(Scrollback&&) noexcept = default;
    Scrollback(const Scrollback&) = delete;
    Scrollback& operator=(const Scrollback&) = delete;
    ~Scrollback() = default;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    void push_back(const Row& row);
    void pop_front();
    void clear();

    // Reads; i counts from the oldest row and must be below size().
    Row row(std::size_t i) const;
    // Decodes row i into out, reusing out's storage.
    void row_into(std::size_t i, Row& out) const;
    std::optional<Cell> cell(std::size_t i, std::size_t col) const;
    std::uint16_t width(std::size_t i) const;
    bool wrapped(std::size_t i) const;
    std::uint8_t line_size(std::size_t i) const;
    std::vector<ImageSpan> image_spans(std::size_t i) const;
    // The row's text when every stored cell holds one ASCII character (one
    // byte a column, the blank default cells at its end left out): the same
    // text row_text gives, without decoding. Valid until the row is dropped.
    std::optional<std::string_view> ascii_text(std::size_t i) const;
    // The same text row_text gives for the decoded row.
    void append_text(std::size_t i, std::uint16_t start, std::uint16_t width, std::string& text) const;

    // Bytes held by the stored rows and the index (for measurements).
    std::size_t memory_bytes() const;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t capacity = 0;
        std::size_t used = 0;
        std::size_t live = 0;  // rows of this block still in the scrollback
        std::uint64_t first = 0;  // sequence number of the first row written to it
    };

    // known_plain: the row's claim that its `used` cells are plain ASCII text.
    std::size_t encode_row(const Row& row, std::size_t used, std::uint8_t* out, bool known_plain);
    // A word a column; none when a cell does not fit a word.
    std::uint8_t* encode_words(const Row& row, std::size_t used, std::uint8_t* w, bool& any_attrs, bool& any_marks);
    std::uint8_t* put_style(std::uint8_t* w, const CellAttrs& attrs);
    // The reference of a style whose bits fit the table's key, added when new;
    // 0 once the table is full.
    std::uint32_t style_ref(const CellAttrs& attrs);
    const std::uint8_t* record(std::size_t i) const {
        return block_of(front_seq_ + i).data.get() + index_[(head_ + i) & (index_.size() - 1)];
    }
    // The block holding the row with sequence number seq.
    const Block& block_of(std::uint64_t seq) const;
    std::uint8_t* reserve(std::size_t bytes);

    // Oldest first; the last one takes new rows. A vector: rows are looked
    // up in it, and the oldest block leaves only every few thousand rows.
    std::vector<Block> blocks_;
    Block spare_;                             // an emptied block kept for reuse
    // Ring of the records' offsets in their blocks, power-of-two size; a
    // row's block is the last one whose first row is not after it.
    std::vector<std::uint32_t> index_;
    std::size_t head_ = 0;
    // The block the last lookup found: readers walk the history in order, so
    // the next row is nearly always in it or a neighbour. Only a hint, checked
    // before use; atomic so that readers on several threads stay well defined.
    struct BlockHint {
        mutable std::atomic<std::size_t> value{0};
        BlockHint() = default;
        BlockHint(BlockHint&& other) noexcept : value(other.value.load(std::memory_order_relaxed)) {}
        BlockHint& operator=(BlockHint&& other) noexcept {
            value.store(other.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
    };
    BlockHint block_hint_;
    std::size_t count_ = 0;
    std::uint64_t front_seq_ = 0;  // sequence number of row 0
    std::vector<std::uint8_t> scratch_;       // encoding buffers, reused
    std::vector<std::uint8_t> runs_scratch_;
    // The attributes the runs refer to, each stored once; found through an
    // open-addressed table of references (1 + index, 0 for a free slot),
    // kept at most half full. The last one looked up is remembered.
    std::vector<CellAttrs> styles_;
    std::vector<std::uint32_t> style_slots_;
    CellAttrs last_style_;
    std::uint32_t last_style_ref_ = 0;
    bool has_last_style_ = false;
};

}  // namespace kv

// The escape-sequence parser: a VT500-style state machine that cuts the byte
// stream into printable characters, controls, ESC, CSI, OSC and DCS sequences,
// with a UTF-8 decoder in front of printing. Its state lives in the screen
// (EmulatorScreen::parser) so a sequence or character split across two calls
// of feed_bytes is completed by the second. It never allocates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kv {

// The numeric parameters of a CSI or DCS sequence: groups separated by ";",
// each with one or more values separated by ":". Values saturate at 65535 and
// an empty value reads 0. A CSI sequence always has at least one group.
class Params {
public:
    static constexpr std::size_t kMaxValues = 32;

    std::size_t size() const { return group_count_; }  // number of groups
    bool empty() const { return group_count_ == 0; }
    // The values of group g (empty when g is out of range).
    std::span<const std::uint16_t> group(std::size_t g) const {
        if (g >= group_count_) return {};
        std::size_t end = g + 1 < group_count_ ? group_begin_[g + 1] : value_count_;
        return {values_.data() + group_begin_[g], end - group_begin_[g]};
    }
    // First value of group g, or 0 when the group is missing.
    std::uint16_t first(std::size_t g) const { return g < group_count_ ? values_[group_begin_[g]] : 0; }
    // First value of group g, or d when it is missing or 0.
    std::uint16_t first_or(std::size_t g, std::uint16_t d) const {
        std::uint16_t v = first(g);
        return v == 0 ? d : v;
    }
    bool single(std::size_t g) const { return group(g).size() == 1; }

    // Building (used by the parser and by tests).
    void clear() {
        value_count_ = 0;
        group_count_ = 0;
        overflow_ = false;
    }
    // Starts a new group with one value; false when no value fits any more.
    bool add_group(std::uint16_t v) {
        if (value_count_ >= kMaxValues) return overflow_ = true, false;
        group_begin_[group_count_++] = static_cast<std::uint8_t>(value_count_);
        values_[value_count_++] = v;
        return true;
    }
    // Adds a value to the last group (starting one when there is none).
    bool add_sub(std::uint16_t v) {
        if (group_count_ == 0) return add_group(v);
        if (value_count_ >= kMaxValues) return overflow_ = true, false;
        values_[value_count_++] = v;
        return true;
    }
    // More values arrived than fit.
    bool overflowed() const { return overflow_; }

    // Every value in order, and which of them follow a ":": bit k is set when
    // value k belongs to the group of the value before it.
    std::span<const std::uint16_t> values() const { return {values_.data(), value_count_}; }
    std::uint32_t sub_mask() const {
        std::uint32_t mask = value_count_ >= 32 ? ~0u : (1u << value_count_) - 1u;
        for (std::size_t g = 0; g < group_count_; ++g) mask &= ~(1u << group_begin_[g]);
        return mask;
    }
    // Sets every value at once (count at most kMaxValues; sub_mask as above,
    // with no bit at or past count).
    void assign(const std::uint16_t* values, std::size_t count, std::uint32_t sub_mask, bool overflow) {
        value_count_ = 0;
        group_count_ = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (!(sub_mask >> k & 1u)) group_begin_[group_count_++] = static_cast<std::uint8_t>(k);
            values_[k] = values[k];
        }
        value_count_ = static_cast<std::uint8_t>(count);
        overflow_ = overflow;
    }

private:
    std::array<std::uint16_t, kMaxValues> values_{};
    std::array<std::uint8_t, kMaxValues> group_begin_{};
    std::uint8_t value_count_ = 0;
    std::uint8_t group_count_ = 0;
    bool overflow_ = false;
};

// The parameter text for debug reports: values of a group joined by " : ",
// groups by " ; ".
std::string param_text(const Params& params);
// First value of the first group, or d when there is none or it is 0.
inline std::uint16_t param_or(const Params& params, std::uint16_t d) { return params.first_or(0, d); }

struct Parser {
    enum class State : std::uint8_t {
        Ground,
        Escape,
        EscapeIntermediate,
        CsiEntry,
        CsiParam,
        CsiIntermediate,
        CsiIgnore,
        DcsEntry,
        DcsParam,
        DcsIntermediate,
        DcsPassthrough,
        DcsIgnore,
        OscString,
        SosPmApcString,
    };
    static constexpr std::size_t kMaxIntermediates = 2;
    static constexpr std::size_t kMaxOscBytes = 1024;
    static constexpr std::size_t kMaxOscParams = 16;

    State state = State::Ground;
    Params params;
    std::uint32_t current = 0;     // value being read
    bool current_is_sub = false;   // the value being read follows a ":"
    std::array<std::uint8_t, kMaxIntermediates> intermediates{};
    std::uint8_t intermediate_count = 0;
    bool ignore = false;  // too many parameters or intermediates
    bool dcs_sixel = false;  // the DCS string being received is a sixel image
    std::uint16_t osc_length = 0;
    std::array<std::uint8_t, kMaxOscBytes> osc{};
    // UTF-8 decoder: code point so far, bytes still needed, allowed range of the next one.
    std::uint32_t utf8_code = 0;
    std::uint8_t utf8_need = 0;
    std::uint8_t utf8_low = 0x80;
    std::uint8_t utf8_high = 0xBF;
};

}  // namespace kv

// Comparing the rows of two screens fed the same bytes. Image ids come from
// one counter for the whole process, so the two screens name their images
// differently: a span is compared by its image's place in the screen's queue.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/screen.hpp"

inline std::vector<kv::Row> rows_by_queue_place(const kv::EmulatorScreen& s, const kv::RowRing& rows) {
    std::vector<kv::Row> out(rows.begin(), rows.end());
    for (kv::Row& row : out)
        for (kv::ImageSpan& span : row.image_spans) {
            std::uint64_t place = UINT64_MAX;
            for (std::size_t i = 0; i < s.images.size(); ++i)
                if (s.images[i].id == span.image_id) place = i;
            span.image_id = place;
        }
    return out;
}

inline bool same_rows(const kv::EmulatorScreen& a, const kv::RowRing& a_rows, const kv::EmulatorScreen& b,
                      const kv::RowRing& b_rows) {
    return a.images.size() == b.images.size() && rows_by_queue_place(a, a_rows) == rows_by_queue_place(b, b_rows);
}

#include "ui/terminal_view/fitting.hpp"

#include <algorithm>
#include <cmath>

#include "emulator/screen.hpp"
#include "terminal/tab.hpp"
#include "transport/connection.hpp"
#include "ui/terminal_view/view_state.hpp"

namespace kv {

namespace {

std::uint16_t clamp_count(float value, int low) {
    if (!std::isfinite(value)) return static_cast<std::uint16_t>(low);
    const double v = std::floor(static_cast<double>(value));
    return static_cast<std::uint16_t>(std::clamp(v, static_cast<double>(low), 65535.0));
}

float quarter_floor(float v) { return std::floor(v * 4.0F) / 4.0F; }

float clamp_font(float v) {
    if (!std::isfinite(v)) return 4.0F;
    return std::clamp(v, 4.0F, 96.0F);
}

float safe_measure(const CellWidthMeasure& measure, float size) {
    const float m = measure ? measure(size) : size * 0.6F;
    return m > 0 && std::isfinite(m) ? m : std::max(size * 0.6F, 0.01F);
}

}  // namespace

FitResult fit_grid(const FitRequest& request, const CellWidthMeasure& measure) {
    const float wg = std::max(request.width - kScrollbarGutter, 40.0F);
    const float hg = std::max(request.height, 20.0F);
    const std::uint16_t r0 = std::max<std::uint16_t>(request.profile_rows, 2);
    const std::uint16_t c0 = std::max<std::uint16_t>(request.profile_columns, 10);
    FitResult fit;

    if (!request.vga_font) {
        float fs = request.font_size > 0 && std::isfinite(request.font_size) ? request.font_size : 14.0F;
        if (request.mode == ResizeMode::ScaleFont) {
            const float m = safe_measure(measure, fs);
            fs = std::min(wg / (static_cast<float>(c0) * m / fs), hg / (static_cast<float>(r0) * 1.3F));
            fs = clamp_font(quarter_floor(fs));
        }
        fit.cell_width = safe_measure(measure, fs);
        fit.cell_height = fs * 1.3F;
        if (request.mode == ResizeMode::SynchronizeGrid) {
            fit.columns = clamp_count(wg / fit.cell_width, 20);
            fit.rows = clamp_count(hg / fit.cell_height, 2);
        } else {
            fit.columns = c0;
            fit.rows = r0;
        }
        if (request.column_mode_132) {
            const float per_point = fit.cell_width / fs;
            fs = std::min({wg / (per_point * 132.0F), hg / (static_cast<float>(fit.rows) * 1.3F), fs});
            fs = clamp_font(quarter_floor(fs));
            while (fs > 4.0F && safe_measure(measure, fs) * 132.0F > wg) fs -= 0.25F;
            fit.cell_width = safe_measure(measure, fs);
            fit.cell_height = fs * 1.3F;
            fit.columns = 132;
        }
        fit.text_size = fs;
        return fit;
    }

    float s = request.font_size / 16.0F;
    if (request.mode == ResizeMode::ScaleFont)
        s = std::min(wg / (static_cast<float>(c0) * 8.0F), hg / (static_cast<float>(r0) * 16.0F));
    if (!std::isfinite(s) || s < 0.25F) s = std::max(s, 0.25F);
    if (!std::isfinite(s)) s = 1.0F;
    fit.cell_width = 8.0F * s;
    fit.cell_height = 16.0F * s;
    if (request.mode == ResizeMode::SynchronizeGrid) {
        fit.columns = clamp_count(wg / fit.cell_width, 10);
        fit.rows = clamp_count(hg / fit.cell_height, 2);
    } else {
        fit.columns = c0;
        fit.rows = r0;
    }
    if (request.column_mode_132) {
        s = std::max(std::min({wg / 1056.0F, hg / (static_cast<float>(fit.rows) * 16.0F), fit.cell_height / 16.0F}),
                     0.25F);
        fit.cell_width = 8.0F * s;
        fit.cell_height = 16.0F * s;
        fit.columns = 132;
    }
    fit.vga_scale = s;
    fit.text_size = fit.cell_height * 0.8F;
    return fit;
}

void apply_grid_size(TerminalTab& tab, const FitResult& fit, float pixels_per_point) {
    if (fit.rows < 2 || fit.columns < 10) return;
    // The screen takes at most its largest size; a cut is noted once.
    const auto [columns, rows] = screen_size_for(tab, fit.columns, fit.rows);
    const Grid& grid = active_grid(tab.screen);
    if (grid.row_count != rows || grid.col_count != columns) {
        set_screen_size(tab.screen, rows, columns);
        tab.repaint = true;
    }
    if (tab.connect_request.columns != columns || tab.connect_request.rows != rows) {
        if (tab.connection) resize_connection(*tab.connection, columns, rows);
        tab.connect_request.columns = columns;
        tab.connect_request.rows = rows;
        tab.repaint = true;
    }
    auto device = [&](float points) {
        const double px = std::round(static_cast<double>(points) * pixels_per_point);
        return static_cast<std::uint16_t>(std::clamp(std::isfinite(px) ? px : 1.0, 1.0, 65535.0));
    };
    set_cell_pixel_size(tab.screen, device(fit.cell_width), device(fit.cell_height));
}

void follow_output(TerminalView& view, const TerminalTab& tab) {
    const std::uint64_t d = tab.new_lines > view.seen_new_lines ? tab.new_lines - view.seen_new_lines : 0;
    if (d > 0 && (view.scroll_offset != 0 || !tab.profile.scroll_on_output)) view.scroll_offset += d;
    view.seen_new_lines = tab.new_lines;
    view.scroll_offset = std::min<std::uint64_t>(view.scroll_offset, active_grid(tab.screen).scrollback.size());
}

}  // namespace kv

#include "gui/picture_show.hpp"

namespace kv {

namespace {

thread_local PictureShower* g_shower = nullptr;

}  // namespace

void show_picture_changes(const CellImage& image, const ImDrawList& list, std::span<const DamageRect> also) {
    if (g_shower) g_shower->show(image, list, also);
}

void set_picture_shower(PictureShower* shower) { g_shower = shower; }

}  // namespace kv

#include "harness.hpp"

#include "gui/headless.hpp"
#include "ui/terminal_view/gui_events.hpp"

namespace kv::test {

namespace {
Modifiers mods_of(const ViewModifiers& m) { return {m.shift, m.ctrl, m.alt, m.super}; }
PointerButton button_of(ViewButton b) {
    switch (b) {
        case ViewButton::Primary: return PointerButton::Primary;
        case ViewButton::Secondary: return PointerButton::Secondary;
        case ViewButton::Middle: return PointerButton::Middle;
        case ViewButton::Extra1: return PointerButton::Extra1;
        case ViewButton::Extra2: return PointerButton::Extra2;
        case ViewButton::Other: return PointerButton::Extra1;
    }
    return PointerButton::Extra1;
}
}  // namespace

struct TerminalHarness::Impl {
    std::unique_ptr<HeadlessUi> ui;
};

std::expected<std::unique_ptr<TerminalHarness>, std::string> TerminalHarness::create(Draw draw, float width,
                                                                                     float height) {
    auto harness = std::unique_ptr<TerminalHarness>(new TerminalHarness());
    harness->impl_ = std::make_unique<Impl>();
    auto self = std::make_shared<HeadlessUi*>(nullptr);
    auto ui = HeadlessUi::create(
        [self, draw = std::move(draw), width, height] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, height));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("terminal window", nullptr,
                         ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
            ImGui::PopStyleVar();
            draw(terminal_events(**self));
            ImGui::End();
        },
        width, height);
    if (!ui) return std::unexpected(ui.error());
    *self = ui->get();
    harness->impl_->ui = std::move(*ui);
    return harness;
}

TerminalHarness::~TerminalHarness() = default;

void TerminalHarness::frame() { impl_->ui->frame(); }
void TerminalHarness::settle() { impl_->ui->settle(); }
void TerminalHarness::type_text(std::string_view utf8) { impl_->ui->type_text(utf8); }
void TerminalHarness::press_key(Key key, ViewModifiers mods) {
    impl_->ui->press_key(key, mods_of(mods));
}
void TerminalHarness::hold_key(Key key, bool down) {
    impl_->ui->push(KeyEvent{key, 0, {}, down, false});
    impl_->ui->settle();
}
void TerminalHarness::move(float x, float y) {
    impl_->ui->push(PointerMoveEvent{x, y});
    impl_->ui->settle();
}
void TerminalHarness::button(ViewButton b, bool pressed, float x, float y, ViewModifiers mods) {
    impl_->ui->push(PointerButtonEvent{button_of(b), pressed, mods_of(mods), x, y});
    impl_->ui->settle();
}
void TerminalHarness::wheel(float dy, ViewModifiers mods) {
    impl_->ui->push(WheelEvent{0, dy, mods_of(mods)});
    impl_->ui->settle();
}
ImDrawData* TerminalHarness::draw_data() const { return impl_->ui->draw_data(); }
std::size_t TerminalHarness::textures_made() const { return impl_->ui->textures_made(); }

}  // namespace kv::test

#include "ui/tab_window_host.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "gui/scale.hpp"
#include "gui/style.hpp"
#include "gui/window_manager.hpp"
#include "ui/host_frame_window.hpp"

namespace kv {

namespace {

// One declared window: the GUI host's window and what its frame calls.
struct Entry {
    WindowId window = 0;
    std::function<void(TabWindowArea&)> on_frame;
    std::string title;
    std::optional<ThemeChoice> theme;  // none: the theme current when it opened
    bool close_requested = false;
    bool declared = false;
};

// Repaint handles by id, for other threads, and the windows by id for
// focus requests that may come after the host is gone.
struct Registry {
    std::mutex mutex;
    std::map<ImGuiID, std::function<void()>> repaint;
    WindowManager* manager = nullptr;  // none once the host is gone
    std::map<ImGuiID, WindowId> windows;
};

class Area final : public WindowForwards<TabWindowArea> {
public:
    Area(Window& window, Entry& entry, std::function<void()> repaint_main)
        : WindowForwards(window), entry_(entry), repaint_main_(std::move(repaint_main)) {}
    bool take_close_request() override { return std::exchange(entry_.close_requested, false); }
    void set_outer_position(float x, float y) override { window_.set_outer_position(x, y); }
    void request_main_repaint() override { repaint_main_(); }
    void use_theme(ThemeChoice theme) override {
        if (!entry_.theme) entry_.theme = current_theme();
        if (*entry_.theme == theme) return;
        entry_.theme = theme;
        apply_theme(window_.context(), theme);
    }

private:
    Entry& entry_;
    std::function<void()> repaint_main_;
};

class GlfwTabWindows final : public TabWindowHost {
public:
    explicit GlfwTabWindows(WindowManager& manager) : manager_(manager) { registry_->manager = &manager; }
    ~GlfwTabWindows() override {
        std::lock_guard lock(registry_->mutex);
        registry_->manager = nullptr;
    }

    void declare(const TabWindowDeclaration& d) override {
        auto& entry = entries_[d.id];
        if (entry && !manager_.find_window(entry->window)) entry.reset();
        if (!entry) {
            entry = std::make_shared<Entry>();
            if (!open(d, entry)) {
                entries_.erase(d.id);
                return;
            }
        }
        entry->declared = true;
        entry->on_frame = d.on_frame;
        Window* window = manager_.find_window(entry->window);
        if (!window) return;
        if (entry->title != d.title) {
            entry->title = d.title;
            window->set_title(d.title);
        }
        if (d.repaint) window->request_repaint();
    }

    void end_declarations() override {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second->declared) {
                it->second->declared = false;
                ++it;
                continue;
            }
            if (Window* window = manager_.find_window(it->second->window)) window->request_close();
            {
                std::lock_guard lock(registry_->mutex);
                registry_->repaint.erase(it->first);
                registry_->windows.erase(it->first);
            }
            it = entries_.erase(it);
        }
    }

    bool focus(ImGuiID id) override { return focus_handle()(id); }

    std::function<bool(ImGuiID)> focus_handle() override {
        return [registry = registry_](ImGuiID id) {
            std::lock_guard lock(registry->mutex);
            auto it = registry->windows.find(id);
            if (!registry->manager || it == registry->windows.end()) return false;
            Window* window = registry->manager->find_window(it->second);
            if (!window) return false;
            window->focus();
            return true;
        };
    }

    std::function<void(ImGuiID)> repaint_handle() override {
        return [registry = registry_](ImGuiID id) {
            std::function<void()> repaint;
            {
                std::lock_guard lock(registry->mutex);
                if (auto it = registry->repaint.find(id); it != registry->repaint.end()) repaint = it->second;
            }
            if (repaint) repaint();
        };
    }

private:
    bool open(const TabWindowDeclaration& d, const std::shared_ptr<Entry>& entry) {
        WindowOptions options;
        options.title = d.title;
        options.width = static_cast<int>(std::lround(d.width));
        options.height = static_cast<int>(std::lround(d.height));
        options.min_width = static_cast<int>(std::lround(d.min_width));
        options.min_height = static_cast<int>(std::lround(d.min_height));
        if (d.position) {
            const float scale = ui_pixels_per_point();
            options.position = std::pair(static_cast<int>(std::lround(d.position->first * scale)),
                                         static_cast<int>(std::lround(d.position->second * scale)));
        }
        std::weak_ptr<Entry> weak = entry;
        options.on_frame = [weak, repaint_main = manager_.repaint_hook()](Window& window) {
            auto e = weak.lock();
            if (!e || !e->on_frame) return;
            Area area(window, *e, repaint_main);
            e->on_frame(area);
        };
        options.on_close_request = [weak](Window& window) {
            if (auto e = weak.lock()) e->close_requested = true;
            window.request_repaint();
            return false;  // the frame docks the tab; the main window then closes it
        };
        entry->title = d.title;
        auto window = manager_.open_window(std::move(options));
        if (!window) return false;
        entry->window = (*window)->id();
        std::lock_guard lock(registry_->mutex);
        registry_->repaint[d.id] = (*window)->repaint_handle();
        registry_->windows[d.id] = (*window)->id();
        return true;
    }

    WindowManager& manager_;
    std::map<ImGuiID, std::shared_ptr<Entry>> entries_;
    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace

std::unique_ptr<TabWindowHost> make_tab_window_host(WindowManager& manager) {
    return std::make_unique<GlfwTabWindows>(manager);
}

}  // namespace kv

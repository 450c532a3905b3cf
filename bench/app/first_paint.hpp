// When a program started on a private X server first shows a picture, seen
// from outside the way a user sees it: the first time the top left of a new
// top-level window holds more than one colour. Every program is timed the
// same way, so xterm, a bare GLFW window and Kelvaran compare fairly, and
// nothing the program says about itself is believed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kv::bench {

class FirstPaint {
public:
    explicit FirstPaint(const std::string& display);
    ~FirstPaint();
    FirstPaint(const FirstPaint&) = delete;
    FirstPaint& operator=(const FirstPaint&) = delete;
    bool ok() const { return display_ != nullptr; }

    struct Run {
        double first_paint_ms = -1;  // from the spawn; -1 when none came
        // The child's peak resident memory (VmHWM) when it was stopped, in
        // MiB; -1 when it could not be read.
        double peak_rss_mib = -1;
    };
    // Spawns argv with the environment (exactly these entries), waits for
    // its first picture, then stops it with SIGKILL, so that no save on the
    // way out changes what the next run reads. Each line the child writes to
    // standard error goes to on_line with the time it came. When
    // `also_line` is given, the run goes on after the picture until a line
    // holding it has come too (Kelvaran's report of its start steps follows
    // its first frame). Nothing takes longer than `timeout`.
    Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::function<void(const std::string&, std::chrono::steady_clock::time_point)>& on_line = {},
            const std::string& also_line = {}, std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    void* display_ = nullptr;
};

}  // namespace kv::bench

// A private X server for tests that open windows: Xvfb on a display number it
// picks itself, software OpenGL, stopped by process id when the test ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kv::test {

class Xvfb {
public:
    // Starts Xvfb with one screen of the given size and points DISPLAY at it;
    // on failure ok() is false and error() says why. `extra` goes on the
    // server's command line (-extension NAME to start it without one).
    explicit Xvfb(int width = 1920, int height = 1200, const std::vector<std::string>& extra = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace kv::test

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
    // on failure ok() is false and error() says why. `more` is added to the
    // server's arguments.
    explicit Xvfb(int width = 1920, int height = 1200, const std::vector<std::string>& more = {});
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

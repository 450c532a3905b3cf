// A private Xvfb for a benchmark: the display number it chose itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace kv::bench {

class XvfbServer {
public:
    // screen: WIDTHxHEIGHTxDEPTH
    explicit XvfbServer(const std::string& screen = "1600x1000x24");
    ~XvfbServer();
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kv::bench

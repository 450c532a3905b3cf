// Running a terminal tab in a benchmark: opened for a profile and polled the
// way the GUI polls it, without painting.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "terminal/tab.hpp"

namespace kv::bench {

// Opens a tab for the profile; ends the benchmark when it cannot.
inline auto open_tab_or_exit(const SessionProfile& profile, TabEnvironment environment) {
    auto opened = open_session_tab(profile, {}, profile.columns, profile.rows, std::move(environment));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().c_str());
        std::exit(1);
    }
    return std::move(*opened);
}

// Polls the tab until it is closed, waiting on the wake channel when there
// is nothing to do.
template <class Tab, class Wake>
void poll_until_closed(Tab& tab, Wake& wake) {
    while (tab.state != TabState::Closed)
        if (!poll_tab(tab)) wake.recv_timeout(std::chrono::milliseconds(100));
}

}  // namespace kv::bench

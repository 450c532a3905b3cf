// What the file benches do before they time anything: wait for the browser
// worker's first listing, as an open browser shows it once connected.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "files/browser.hpp"

namespace kv::bench {

// False, with the reason on stderr, when the worker disconnects first or
// nothing comes within a minute. With trust_certificate, the question about
// an unknown server certificate is answered yes.
inline bool wait_for_first_listing(BrowserWorker& worker, bool trust_certificate = false) {
    while (true) {
        auto event = worker.events.recv_timeout(std::chrono::seconds(60));
        if (!event) {
            std::fputs("the browser worker did not list its first folder within a minute\n", stderr);
            return false;
        }
        if (auto* gone = std::get_if<BrowserEvent::Disconnected>(&event->value)) {
            std::fprintf(stderr, "%s\n", gone->reason.c_str());
            return false;
        }
        if (auto* log = std::get_if<BrowserEvent::Log>(&event->value);
            log && trust_certificate && log->text.ends_with("(yes/no)? "))
            worker.answers.send("yes\r");
        if (std::holds_alternative<BrowserEvent::Listing>(event->value)) return true;
    }
}

}  // namespace kv::bench

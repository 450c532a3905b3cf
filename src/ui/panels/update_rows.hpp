// The two button rows of the Updates window, whose frame and flags belong to
// the update handling: an offered release, and a restart after installing.
#pragma once

#include <optional>

#include "sync/update.hpp"

namespace kv {

// "Update Now" keeps a copy of the release as the install request (replacing
// an earlier one); "Not Now" sets the dismiss flag.
void draw_update_offer_row(const Release& offered, std::optional<Release>& install_request, bool& dismissed);
// "Restart Now" and "Later", each setting its own flag.
void draw_restart_row(bool& restart, bool& later);

}  // namespace kv

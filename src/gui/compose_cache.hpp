// libX11 reads the locale's whole Compose table (several thousand lines) when
// GLFW opens the input method as the display is opened: about 8 ms of every
// start. It keeps a compiled copy, made again once a day, in a cache folder of
// the user's: ~/.compose-cache when that exists, or the folder XCOMPOSECACHE
// names. Without either it parses the table at every start, so the program
// names a folder of its own cache. libX11 keeps no such copy for root.
#pragma once

#include <filesystem>
#include <optional>

namespace kv {

// The folder to name in XCOMPOSECACHE, made if missing. None for root, when
// the user chose a folder (XCOMPOSECACHE is set) or keeps ~/.compose-cache,
// which libX11 finds by itself, and when no private folder can be made.
std::optional<std::filesystem::path> compose_cache_to_name(bool root);

// Names that folder for this process alone (the programs it starts do not
// inherit it). Before the display is opened, while there is one thread.
void use_compose_cache();

}  // namespace kv

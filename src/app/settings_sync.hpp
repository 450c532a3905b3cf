// The settings sync service of the application object: the sync state lives
// in the service (touched only under the application lock), the tick's run
// works on copies without the lock, and the exit slot stamps and syncs.
#pragma once

#include <functional>
#include <future>

#include "app/services.hpp"
#include "config/settings.hpp"
#include "sync/items.hpp"

namespace kv {

// The service for settings loaded at start (their snapshot is the first one).
SyncService settings_sync_service(const Settings& loaded);
// The same with that snapshot still being taken elsewhere: what needs it
// waits for it the first time, after calling `hurry` with the application's
// settings (which starts taking it, from those settings where nothing has
// been taken yet; it runs under the application lock); checking the sync
// file's stamp and the status line do not.
SyncService settings_sync_service(std::future<SyncSnapshot> loaded_snapshot,
                                  std::function<void(const Settings&)> hurry = {});

}  // namespace kv

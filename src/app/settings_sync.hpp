// The settings sync service of the application object: the sync state lives
// in the service (touched only under the application lock), the tick's run
// works on copies without the lock, and the exit slot stamps and syncs.
#pragma once

#include "app/services.hpp"
#include "config/settings.hpp"

namespace kv {

// The service for settings loaded at start (their snapshot is the first one).
SyncService settings_sync_service(const Settings& loaded);

}  // namespace kv

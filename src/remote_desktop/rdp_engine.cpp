#include "remote_desktop/rdp_engine.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "certs/known_certificates.hpp"
#include "certs/server_certificate.hpp"
#include "platform/paths.hpp"

namespace kv {

namespace {

// The module is bound to the program's own code when it loads. A program
// linked from static libraries holds only the parts it calls itself, so the
// parts only the module calls are named here to keep them in every program
// that can start an RDP session.
[[gnu::used]] const void* const kKeptForTheModule[] = {
    reinterpret_cast<const void*>(&read_server_certificate),
    reinterpret_cast<const void*>(&check_known_certificate),
};

std::expected<const RdpEngine*, std::string> load_engine() {
    namespace fs = std::filesystem;
    // Beside the program or in its lib/kelvaran folder; a program built in
    // the build tree (tests, benches) also finds the one built there.
    std::vector<fs::path> places;
    if (auto exe = current_exe_path()) {
        places.push_back(exe->parent_path() / kRdpModuleName);
        places.push_back(exe->parent_path().parent_path() / "lib" / "kelvaran" / kRdpModuleName);
    }
#ifdef KELVARAN_RDP_MODULE_DIR
    places.push_back(fs::path(KELVARAN_RDP_MODULE_DIR) / kRdpModuleName);
#endif
    std::string why = "it is not installed beside the program";
    for (const fs::path& place : places) {
        std::error_code ec;
        if (!fs::is_regular_file(place, ec)) continue;
        // Every symbol is bound now, so a module that does not fit this
        // program fails here rather than during a session.
        void* module = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* error = ::dlerror();
            why = error ? error : "it could not be loaded";
            continue;
        }
        using Entry = const RdpEngine* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(module, kRdpEngineEntry));
        const RdpEngine* engine = entry ? entry() : nullptr;
        if (engine && engine->connect) return engine;  // kept loaded for the life of the process
        ::dlclose(module);
        why = place.string() + " is not Kelvaran's RDP module";
    }
    return std::unexpected("The built-in RDP client is not available: " + why);
}

}  // namespace

std::expected<const RdpEngine*, std::string> rdp_engine() {
    static const std::expected<const RdpEngine*, std::string> engine = load_engine();
    return engine;
}

}  // namespace kv

// FreeRDP 2's WLog_Get looks a logger up by name in one list shared by the
// whole process and adds one when the name is new, without a lock: the list
// may move when it grows, and its count is raised before the new entry is
// stored. A thread that makes a logger while another looks one up can read a
// freed or empty entry and crash: two RDP sessions starting at once, or a
// session and a server in one process. The dynamic linker finds this
// definition before the library's (it is in the RDP module, which comes
// before its libraries, and in programs that link FreeRDP themselves), so
// every call of WLog_Get, winpr's own included, comes here and goes on to the
// library's under one lock.
#include <dlfcn.h>

#include <mutex>

#include <winpr/wlog.h>

namespace {

using GetLogger = wLog* (*)(LPCSTR);

GetLogger library_get() {
    static const GetLogger get = reinterpret_cast<GetLogger>(::dlsym(RTLD_NEXT, "WLog_Get"));
    return get;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) wLog* WLog_Get(LPCSTR name) {
    // Recursive: making a logger may ask for another.
    static std::recursive_mutex lock;
    const GetLogger get = library_get();
    if (get == nullptr) return nullptr;
    std::lock_guard guard(lock);
    return get(name);
}

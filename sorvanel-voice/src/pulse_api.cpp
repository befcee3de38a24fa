// The library is opened with RTLD_LOCAL, so its symbols serve this table
// only, and RTLD_NOW, so a broken installation (a dependency without a symbol
// the library needs) fails here, before a connection, rather than in the
// middle of a recording. A failed load is kept: each later use gives the same
// "no sound server" at once, and the reason is logged once. A library that
// loaded stays open for the rest of the run, since its thread and exit
// handlers must stay mapped.

#include "pulse_api.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/library_load.hpp"
#include "sorvanel/voice/capture.hpp"
#include "sorvanel/voice/error.hpp"

#include <optional>
#include <string>
#include <utility>

#include <dlfcn.h>

namespace sorvanel::voice::capture::pulse {

namespace log = core::log;

namespace {

// The table, or none when the library could not be used.
using Loaded = std::optional<Api>;

std::string loader_reason() {
    const char* reason = ::dlerror();
    return reason != nullptr ? reason : "no reason given";
}

template <class Function>
bool look_up(void* library, const std::string& library_name, const char* symbol, Function& slot) {
    ::dlerror();  // clears an earlier error, so the reason read below is this one's
    void* address = ::dlsym(library, symbol);
    if (address == nullptr) {
        log::warn(kLogTarget, "the sound server's client library lacks a function",
                  {{"library", library_name}, {"function", symbol}, {"error", loader_reason()}});
        return false;
    }
    slot = reinterpret_cast<Function>(address);
    return true;
}

Loaded load(const std::string& name) {
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        log::warn(kLogTarget, "the sound server's client library cannot be loaded",
                  {{"library", name}, {"error", loader_reason()}});
        return std::nullopt;
    }
    Api api;
    bool complete = true;
    // Every function is looked up, so the log names each one that is missing.
#define SORVANEL_PULSE_LOOK_UP(function) \
    complete = look_up(library, name, "pa_" #function, api.function) && complete;
    SORVANEL_PULSE_FUNCTIONS(SORVANEL_PULSE_LOOK_UP)
#undef SORVANEL_PULSE_LOOK_UP
    if (!complete) {
        ::dlclose(library);
        return std::nullopt;
    }
    return api;
}

const Api& usable(const Loaded& loaded) {
    if (!loaded) throw VoiceError(VoiceErrorKind::NoSoundServer);
    return *loaded;
}

platform::LibraryLoad<Loaded>& library() {
    static platform::LibraryLoad<Loaded> instance(std::string(kLibraryName), &load);
    return instance;
}

}  // namespace

const Api& api() { return usable(library().get()); }

}  // namespace sorvanel::voice::capture::pulse

#ifdef SORVANEL_TESTING
namespace sorvanel::voice::capture {

void set_pulse_library_for_testing(std::string name) {
    pulse::library().use_for_testing(std::move(name));
}

}  // namespace sorvanel::voice::capture
#endif

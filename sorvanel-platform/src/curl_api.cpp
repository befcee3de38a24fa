// The library is opened with RTLD_LOCAL, so its symbols serve this table
// only, and RTLD_NOW, so a broken installation (a dependency without a symbol
// the library needs) fails here, before a request, rather than in the middle
// of a transfer. A failed load is kept: each later request fails the same way
// at once. A library that loaded stays open for the rest of the run, since
// libcurl's global state and its TLS library's exit handlers must stay
// mapped.

#include "sorvanel/platform/curl_api.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/library_load.hpp"

#include <string>
#include <utility>
#include <variant>

#include <dlfcn.h>

namespace sorvanel::platform {
namespace {

// The table, or the reason it could not be made.
using Loaded = std::variant<CurlApi, std::string>;

std::string loader_reason() {
    const char* reason = ::dlerror();
    return reason != nullptr ? reason : "no reason given";
}

template <class Function>
bool look_up(void* library, const char* symbol, Function& slot, std::string& missing) {
    ::dlerror();  // clears an earlier error, so a reason read later is this one's
    void* address = ::dlsym(library, symbol);
    if (address == nullptr) {
        missing += (missing.empty() ? "" : ", ") + std::string(symbol);
        return false;
    }
    slot = reinterpret_cast<Function>(address);
    return true;
}

Loaded load(const std::string& name) {
    void* library = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return "the HTTP library " + name + " cannot be loaded: " + loader_reason();
    CurlApi api;
    bool complete = true;
    std::string missing;
    // Every function is looked up, so the message names each one that is missing.
#define SORVANEL_CURL_LOOK_UP(function) \
    complete = look_up(library, "curl_" #function, api.function, missing) && complete;
    SORVANEL_CURL_FUNCTIONS(SORVANEL_CURL_LOOK_UP)
#undef SORVANEL_CURL_LOOK_UP
    if (!complete) {
        ::dlclose(library);
        return "the HTTP library " + name + " lacks " + missing;
    }
    // Once per loaded library, before any handle: libcurl's set-up of its
    // TLS and resolver state is not safe to race with a first request.
    if (const CURLcode started = api.global_init(CURL_GLOBAL_DEFAULT); started != CURLE_OK)
        return "the HTTP library " + name + " cannot start: " + api.easy_strerror(started);
    return api;
}

const CurlApi& usable(const Loaded& loaded) {
    if (const auto* reason = std::get_if<std::string>(&loaded)) throw core::CoreError::io(*reason);
    return std::get<CurlApi>(loaded);
}

LibraryLoad<Loaded>& library() {
    static LibraryLoad<Loaded> instance(std::string(kCurlLibraryName), &load);
    return instance;
}

}  // namespace

const CurlApi& curl_api() { return usable(library().get()); }

#ifdef SORVANEL_TESTING
void set_curl_library_for_testing(std::string name) { library().use_for_testing(std::move(name)); }
#endif

}  // namespace sorvanel::platform

#pragma once

// libcurl, opened the first time an HTTP request is made, so a console run
// that never reaches the network maps none of it nor the chain it pulls in
// (the TLS, Kerberos, LDAP, SSH, HTTP/2 and IDN libraries). The header gives
// the types, constants and signatures only; every function the program calls
// is looked up once into `CurlApi`, and callers reach the real library
// through it.

#include <curl/curl.h>

#include <string>

namespace sorvanel::platform {

// The file name the library's package installs for its ABI.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// Each entry X(name) stands for the library's curl_<name>. One list gives the
// member, its type and the symbol looked up, so the three cannot disagree.
// easy_setopt and easy_getinfo keep their variadic signatures: they are
// called with the same argument types libcurl documents for each option.
// clang-format off
#define SORVANEL_CURL_FUNCTIONS(X) \
    X(global_init) \
    X(easy_init) \
    X(easy_cleanup) \
    X(easy_setopt) \
    X(easy_getinfo) \
    X(easy_strerror) \
    X(slist_append) \
    X(slist_free_all) \
    X(url) \
    X(url_cleanup) \
    X(url_set) \
    X(url_get) \
    X(free) \
    X(multi_init) \
    X(multi_cleanup) \
    X(multi_add_handle) \
    X(multi_remove_handle) \
    X(multi_perform) \
    X(multi_poll) \
    X(multi_info_read) \
    X(multi_strerror)
// clang-format on

struct CurlApi {
#define SORVANEL_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    SORVANEL_CURL_FUNCTIONS(SORVANEL_CURL_MEMBER)
#undef SORVANEL_CURL_MEMBER
};

// Any thread. Opens and initialises the library on the first call and gives
// the same table from then on. Throws CoreError (Io) naming the library and
// the loader's reason when the library or one of its functions is missing;
// each later call throws the same at once.
const CurlApi& curl_api();

#ifdef SORVANEL_TESTING
// Test builds only: open this file in place of the library's own name (a
// missing one, to see the failure); empty goes back to the real library.
void set_curl_library_for_testing(std::string name);
#endif

}  // namespace sorvanel::platform

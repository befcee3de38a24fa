#pragma once

// The update check: asks the product's feed which version is the latest for
// this platform and compares it with the version built into the program. It
// only reports; nothing is downloaded or installed. The window's
// `check_for_update` command and the console's `update check` both call
// `fetch_latest`.

#include "sorvanel/core/json.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace sorvanel::desktop::update {

inline constexpr std::string_view kPlatformKey = "linux-x64";
inline constexpr std::size_t kMaxManifestBytes = 65'536;
inline constexpr std::chrono::seconds kTimeout{15};
inline constexpr long kMaxRedirects = 10;

// What the feed answers. Other keys are ignored.
struct LatestManifest {
    std::string version;
    std::map<std::string, std::string> platforms;  // platform key → its latest version
};

struct UpdateCheck {
    std::string current;
    std::string latest;  // the chosen text without surrounding white space
    bool newer_available = false;
    std::string download_page;
    bool operator==(const UpdateCheck&) const = default;
};

// {current, latest, newer_available, download_page}, in this order.
core::json::Json to_json(const UpdateCheck& check);

// Where a check asks and what it compares with.
struct Feed {
    std::string manifest_url;  // https only
    std::string download_page;
    std::string current_version;
#ifdef SORVANEL_TESTING
    // Test builds only: trust this certificate file in place of the system's
    // store, for a loopback fake. Peer and host checks stay on.
    std::string ca_file;
#endif
};

// The build's feed and download page, and this program's version.
Feed build_feed();
// Whether the build names a feed at all; without one a check answers
// Unsupported `kNoFeed` and the window offers none.
bool has_feed();
// The host name the check asks, as messages and the console's usage name it;
// empty when the build has no feed.
std::string feed_host();
// The host part of an http(s) address, read without the HTTP library so that
// the console's usage opens none: between "://" and the path, after any user
// part and before any port; an IPv6 address keeps its brackets.
std::string host_in(std::string_view address);

// The answer when the build has no feed: a state, said plainly, never a
// failed look-up of an empty address.
inline constexpr std::string_view kNoFeed =
    "no update feed is configured in this build, so Sorvanel cannot look for a newer "
    "version; the place you got it from announces new versions";

// Any thread; shares nothing with other checks. Throws CoreError:
//   Unsupported `kNoFeed` when the feed's address is empty,
//   Io "could not reach <host>: <client error>" when no answer came (no
//     connection, TLS, time-out, status 400 or above, redirects refused),
//   Io "<host> gave an unreadable answer: <reason>" for a body that is too
//     long, cut off or not a manifest,
//   InvalidInput "not a version: <text>: <reason>".
UpdateCheck fetch_latest();
UpdateCheck fetch_latest(const Feed& feed);

// The manifest in `body`; throws core::json::JsonError with the reason.
LatestManifest read_manifest(std::string_view body);

// The platform's own entry when there is one, else `version`, compared with
// `feed.current_version`. Throws CoreError (InvalidInput) "not a version: …".
UpdateCheck judge(const LatestManifest& manifest, const Feed& feed);

}  // namespace sorvanel::desktop::update

/*
 * Fetches a small JSON manifest over HTTPS, picks the version meant for this platform and reports
 * whether it is newer than the running one. A check runs in one direction: the request collects
 * the body into an Exchange on the stack, read_manifest turns it into a LatestManifest, and judge
 * compares versions. The two curl callbacks share that Exchange, and its flags decide afterwards
 * which error message a failed transfer gets. Transfer and manifest failures become Io errors
 * naming the feed, while a bad version text becomes InvalidInput.
 */
#include "services/update.hpp"

#include "app/app_info.hpp"
#include "app/product.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/semver.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>

// One request with libcurl. The check must tell two failures apart: no
// answer at all ("could not reach") and an answer whose body is unusable
// ("unreadable"). curl reports both through one result code, so the header
// callback notes when the final answer's headers are complete; a failure
// after that point happened while the body was read.

namespace sorvanel::desktop::update {
namespace {

namespace json = core::json;
using json::Json;

// The deleter carries the curl function table because the cleanup call goes through it. unique_ptr
// skips the deleter for a null handle, so a failed curl.url() needs no extra check.
struct UrlDeleter {
    const platform::CurlApi* curl = nullptr;
    void operator()(CURLU* url) const noexcept { curl->url_cleanup(url); }
};

// The feed's host name for the two messages that name it; the address as
// configured when it has none.
std::string host_of(const platform::CurlApi& curl, const std::string& address) {
    const std::unique_ptr<CURLU, UrlDeleter> url(curl.url(), UrlDeleter{&curl});
    char* host = nullptr;
    if (url && curl.url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
        curl.url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        // curl allocates the host text, so it is copied before being handed back to curl.free.
        std::string out(host);
        curl.free(host);
        return out;
    }
    return address;
}

struct Exchange {
    const platform::http::Request* request = nullptr;
    std::string body;
    bool too_long = false;
    bool saw_location = false;  // in the answer whose headers are being read
    bool headers_done = false;  // the final answer's headers are all in
};

// Returning fewer bytes than were offered makes curl abort the transfer, which is how both the
// size limit and a failed allocation stop it. Only the size limit sets too_long, so fetch_latest
// can name that cause. A body of exactly 65,536 bytes is still accepted. The exception is caught
// here because the function is noexcept and called from C code.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    if (exchange->body.size() + bytes > kMaxManifestBytes) {
        exchange->too_long = true;
        return 0;  // ends the transfer with a write error
    }
    try {
        exchange->body.append(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return bytes;
}

// curl passes one header line per call and does so for every answer in a redirect chain. The
// status line resets saw_location, and the blank line closes the block. A 302 with a Location
// header therefore leaves headers_done false, the 200 that follows sets it, and an interim 100 is
// ignored because it is below 200. Header names are compared without regard to case, as HTTP
// requires.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        exchange->saw_location = false;
    } else if (core::text::starts_with_ignore_ascii_case(line, "location:")) {
        exchange->saw_location = true;
    } else if (line == "\r\n" || line == "\n") {
        const long status = exchange->request->status();
        const bool followed = status >= 300 && status < 400 && exchange->saw_location;
        if (status >= 200 && !followed) exchange->headers_done = true;
    }
    return size * count;
}

// A version text as the feed or the build gives it: surrounding white space
// and every leading lower-case "v" removed before it is parsed.
core::Version read_version(const std::string& text) {
    // For example " v1.4.0 " is parsed as "1.4.0"; a capital "V" is left in place for the parser
    // to judge. The error quotes the text as it was given, not the stripped one.
    std::string_view rest = core::text::trim(text);
    while (rest.starts_with('v')) rest.remove_prefix(1);
    try {
        return core::Version::parse(rest);
    } catch (const core::CoreError& error) {
        throw core::CoreError::invalid_input(
            fmt::format("not a version: {}: {}", text, error.message()));
    }
}

}  // namespace

Json to_json(const UpdateCheck& check) {
    Json out = Json::object();
    out["current"] = check.current;
    out["latest"] = check.latest;
    out["newer_available"] = check.newer_available;
    out["download_page"] = check.download_page;
    return out;
}

Feed build_feed() {
    Feed feed;
    feed.manifest_url = SORVANEL_UPDATE_FEED_URL;
    feed.download_page = SORVANEL_DOWNLOAD_PAGE_URL;
    feed.current_version = app_info::version();
    return feed;
}

bool has_feed() { return !std::string_view(SORVANEL_UPDATE_FEED_URL).empty(); }

std::string host_in(std::string_view address) {
    std::string_view rest = address;
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos)
        rest.remove_prefix(scheme_end + 3);
    // The path, query and fragment go first, so an "@" or ":" inside them cannot be taken for the
    // user or port separator. Without such a character find_first_of gives npos and the whole rest
    // is kept.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto user_end = rest.rfind('@'); user_end != std::string_view::npos)
        rest.remove_prefix(user_end + 1);
    // An IPv6 address has colons of its own, so it ends at the bracket: "[::1]:8443" gives
    // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the result is empty.
    if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

std::string feed_host() {
    const std::string_view url = SORVANEL_UPDATE_FEED_URL;
    return url.empty() ? std::string() : host_in(url);
}

LatestManifest read_manifest(std::string_view body) {
    // Only the two keys we read may not repeat; inside `platforms` (and in
    // anything we do not read) the last entry for a key stands.
    const json::Document doc =
        json::parse_strict(body, json::ParseOptions{true, json::RepeatedKeys::KeepLast});
    const Json& value = doc.root();
    if (!value.is_object())
        throw json::JsonError(json::invalid_type(value, "struct LatestManifest"));
    // The parser keeps the last of repeated keys, so a repeated top-level "version" or "platforms"
    // has to be asked for separately.
    if (auto repeated = doc.repeated_field("", {"version", "platforms"}))
        throw json::JsonError(fmt::format("duplicate field `{}`", *repeated));

    LatestManifest manifest;
    const auto version = value.find("version");
    // "version" is required even when "platforms" has an entry for this platform.
    if (version == value.end()) throw json::JsonError("missing field `version`");
    if (!version->is_string()) throw json::JsonError(json::invalid_type(*version, "a string"));
    manifest.version = version->get<std::string>();

    const auto platforms = value.find("platforms");
    // A missing "platforms" leaves the map empty, but one that is present must be an object of
    // strings; null or a single non-string entry rejects the whole manifest.
    if (platforms != value.end()) {
        if (!platforms->is_object()) throw json::JsonError(json::invalid_type(*platforms, "a map"));
        for (const auto& [key, entry] : platforms->items()) {
            if (!entry.is_string()) throw json::JsonError(json::invalid_type(entry, "a string"));
            manifest.platforms[key] = entry.get<std::string>();
        }
    }
    return manifest;
}

UpdateCheck judge(const LatestManifest& manifest, const Feed& feed) {
    const auto own_entry = manifest.platforms.find(std::string(kPlatformKey));
    // The platform's entry wins even when it is older than the general version, so a release can
    // reach platforms at different times.
    const std::string& chosen =
        own_entry != manifest.platforms.end() ? own_entry->second : manifest.version;
    const core::Version latest = read_version(chosen);
    const core::Version current = read_version(feed.current_version);

    UpdateCheck check;
    check.current = feed.current_version;
    // The text shown keeps a leading "v" that the comparison ignores. With "v1.10.0" on offer and
    // "1.9.3" running, latest reads "v1.10.0" and newer_available is true, as numbers are compared
    // and not characters. Equal or older versions give false.
    check.latest = std::string(core::text::trim(chosen));
    check.newer_available = core::compare(latest, current) > 0;
    check.download_page = feed.download_page;
    return check;
}

UpdateCheck fetch_latest() { return fetch_latest(build_feed()); }

UpdateCheck fetch_latest(const Feed& feed) {
    if (feed.manifest_url.empty()) throw core::CoreError::unsupported(std::string(kNoFeed));
    platform::http::Options options;
    options.reach = platform::http::Reach::Https;
    options.user_agent = {std::string(product::kName), feed.current_version};
    // The overall limit equals the connect limit, so connecting, redirects and reading the body
    // share the same 15 seconds.
    options.connect_timeout = kTimeout;
    options.overall_timeout = kTimeout;
    options.max_redirects = kMaxRedirects;
#ifdef SORVANEL_TESTING
    options.ca_file = feed.ca_file;
#endif
    platform::http::Request request(feed.manifest_url, std::move(options));
    if (!request.valid())
        throw core::CoreError::io(fmt::format("could not reach {}: cannot start an HTTP client: {}",
                                              feed.manifest_url, request.unavailable()));
    const platform::CurlApi& curl = request.api();
    const std::string host = host_of(curl, feed.manifest_url);
    Exchange exchange;
    exchange.request = &request;

    CURL* h = request.handle();
    // Makes a status of 400 or above fail the transfer, so an error page is never parsed as a
    // manifest.
    curl.easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    // curl unpacks the answer before calling on_body, so the size limit counts unpacked bytes and
    // a small compressed answer cannot grow past it.
    curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    request.on_body(on_body, &exchange);
    request.on_header(on_header, &exchange);

    const CURLcode result = request.perform();
    if (result != CURLE_OK) {
        const std::string reason = request.describe(result);
        // This test comes first because curl reports the aborted transfer only as a write error,
        // which the next branch would otherwise pass on as the reason.
        if (exchange.too_long)
            throw core::CoreError::io(
                fmt::format("{} gave an unreadable answer: the answer is longer than {} bytes",
                            host, kMaxManifestBytes));
        // An error status can arrive with its headers complete, so it is excluded here and counts
        // as "could not reach".
        if (exchange.headers_done && result != CURLE_HTTP_RETURNED_ERROR)
            throw core::CoreError::io(
                fmt::format("{} gave an unreadable answer: {}", host, reason));
        throw core::CoreError::io(fmt::format("could not reach {}: {}", host, reason));
    }

    LatestManifest manifest;
    try {
        manifest = read_manifest(exchange.body);
    } catch (const json::JsonError& error) {
        throw core::CoreError::io(
            fmt::format("{} gave an unreadable answer: {}", host, error.what()));
    }
    return judge(manifest, feed);
}

}  // namespace sorvanel::desktop::update

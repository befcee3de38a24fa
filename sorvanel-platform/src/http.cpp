#include "sorvanel/platform/http.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Connection sockets are opened close-on-exec atomically through libcurl's
// open-socket hook. libcurl 7.88 opens two other kinds of descriptor without
// close-on-exec and without a hook: the socket pair of its threaded resolver,
// made inside the transfer loop whenever it looks up a host name, and the
// socket pair of each transfer loop (to wake a waiting poll). The first is
// never made: the request looks the name up itself (glibc opens its sockets
// close-on-exec) and gives libcurl the addresses, and it follows redirects
// itself so every host it reaches is looked up the same way. For the second,
// the request runs its own loop and marks the descriptors that appeared
// while that loop was made; a descriptor another thread opened at that
// moment only gains close-on-exec, which every descriptor of this program
// carries anyway.

namespace sorvanel::platform::http {
namespace {

constexpr std::string_view kLogTarget = "sorvanel_platform::http";

extern "C" curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::set<int> open_descriptors() {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != own) out.insert(fd);
    }
    ::closedir(dir);
    return out;
}

void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

struct UrlDeleter {
    const CurlApi* curl = nullptr;
    void operator()(CURLU* url) const noexcept { curl->url_cleanup(url); }
};
struct PartDeleter {
    const CurlApi* curl = nullptr;
    void operator()(char* part) const noexcept { curl->free(part); }
};

using OwnedUrl = std::unique_ptr<CURLU, UrlDeleter>;

OwnedUrl new_url(const CurlApi& curl) { return OwnedUrl(curl.url(), UrlDeleter{&curl}); }

std::optional<std::string> url_part(const CurlApi& curl, CURLU* url, CURLUPart which,
                                    unsigned flags = 0) {
    char* raw = nullptr;
    if (curl.url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    const std::unique_ptr<char, PartDeleter> owned(raw, PartDeleter{&curl});
    return std::string(raw);
}

struct Target {
    std::string scheme;
    std::string host;  // an IPv6 address keeps its brackets
    std::string port;
};

std::optional<Target> target_of(const CurlApi& curl, const std::string& address) {
    const OwnedUrl url = new_url(curl);
    if (!url || curl.url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto scheme = url_part(curl, url.get(), CURLUPART_SCHEME);
    auto host = url_part(curl, url.get(), CURLUPART_HOST);
    auto port = url_part(curl, url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return Target{std::move(*scheme), std::move(*host), std::move(*port)};
}

// An address libcurl takes as it is, without a lookup.
bool is_address_literal(const std::string& host) {
    unsigned char bytes[sizeof(in6_addr)];
    return host.starts_with('[') || ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

// The host's addresses in the resolver's order, written as libcurl's
// resolve entries want them; empty when the name has none.
std::vector<std::string> addresses_of(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* raw = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0) return {};
    const std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    std::vector<std::string> out;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET)
            bytes = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6)
            bytes = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        if (bytes == nullptr || ::inet_ntop(entry->ai_family, bytes, text, sizeof text) == nullptr)
            continue;
        std::string written = entry->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
        if (std::find(out.begin(), out.end(), written) == out.end())
            out.push_back(std::move(written));
    }
    return out;
}

// The proxy libcurl takes from the environment for an HTTPS request, read
// the way it reads it: without a port, libcurl uses 443 for an HTTPS proxy
// and 1080 for any other.
std::optional<Target> environment_proxy(const CurlApi& curl) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        const OwnedUrl url = new_url(curl);
        if (!url || curl.url_set(url.get(), CURLUPART_URL, value,
                                 CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
            return std::nullopt;  // libcurl refuses it as well
        auto host = url_part(curl, url.get(), CURLUPART_HOST);
        if (!host) return std::nullopt;
        auto scheme = url_part(curl, url.get(), CURLUPART_SCHEME);
        auto port = url_part(curl, url.get(), CURLUPART_PORT);
        if (!port) port = scheme == "https" ? "443" : "1080";
        return Target{scheme.value_or(""), std::move(*host), std::move(*port)};
    }
    return std::nullopt;
}

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Request::Request(std::string url, Options options)
    : m_url(std::move(url)), m_options(std::move(options)) {
    try {
        m_api = &curl_api();
    } catch (const core::CoreError& error) {
        // The callers report a request that cannot be made; the reason is theirs to give.
        m_unavailable = error.message();
        return;
    }
    m_handle = std::unique_ptr<CURL, CurlDeleter>(m_api->easy_init(), CurlDeleter{m_api});
    m_headers.get_deleter().api = m_api;
    m_resolved.get_deleter().api = m_api;
    if (!m_handle) {
        m_unavailable = "out of memory";
        return;
    }
    CURL* h = m_handle.get();
    m_api->easy_setopt(h, CURLOPT_URL, m_url.c_str());
    m_api->easy_setopt(h, CURLOPT_ERRORBUFFER, m_error);
    m_api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    m_api->easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    m_api->easy_setopt(h, CURLOPT_HEADERFUNCTION, &Request::header_step);
    m_api->easy_setopt(h, CURLOPT_HEADERDATA, this);
    m_api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &Request::body_step);
    m_api->easy_setopt(h, CURLOPT_WRITEDATA, this);
    if (!m_options.user_agent.product.empty()) {
        // libcurl keeps its own copy.
        const std::string agent = m_options.user_agent.product + "/" + m_options.user_agent.version;
        m_api->easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    }
    m_api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(m_options.connect_timeout.count()));
    if (m_options.idle_timeout) {
        // Seconds, rounded up, so a short time-out still means "no data".
        const long seconds =
            std::max<long>(1, static_cast<long>((m_options.idle_timeout->count() + 999) / 1000));
        m_api->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        m_api->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    switch (m_options.reach) {
        case Reach::Https:
            // Redirects are followed by `perform`, one request per hop.
            m_api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
            break;
        case Reach::Loopback:
            m_api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
            m_api->easy_setopt(h, CURLOPT_NOPROXY, "*");
            break;
    }
#ifdef SORVANEL_TESTING
    if (!m_options.ca_file.empty())
        m_api->easy_setopt(h, CURLOPT_CAINFO, m_options.ca_file.c_str());
#endif
}

Request::~Request() = default;

void Request::add_header(const std::string& line) {
    if (!m_handle) return;
    curl_slist* grown = m_api->slist_append(m_headers.get(), line.c_str());
    if (grown == nullptr) return;
    (void)m_headers.release();  // now owned by `grown`
    m_headers.reset(grown);
    m_api->easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, m_headers.get());
}

void Request::on_header(Receiver receiver, void* user) { m_header_sink = {receiver, user}; }

void Request::on_body(Receiver receiver, void* user) { m_body_sink = {receiver, user}; }

std::size_t Request::header_step(char* data, std::size_t size, std::size_t count,
                                 void* user) noexcept {
    auto* self = static_cast<Request*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new answer.
        self->m_following = false;
        self->m_location_seen = false;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        self->m_location_seen = true;
    } else if ((line == "\r\n" || line == "\n") && self->m_options.reach == Reach::Https) {
        // The head is complete: a redirect is followed once this answer
        // ends, and its body is nobody's.
        long status = 0;
        self->m_api->easy_getinfo(self->m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
        self->m_following = self->m_location_seen && is_followed_status(status);
    }
    if (self->m_header_sink.receiver == nullptr) return line.size();
    return self->m_header_sink.receiver(data, size, count, self->m_header_sink.user);
}

std::size_t Request::body_step(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
    auto* self = static_cast<Request*>(user);
    if (self->m_following || self->m_body_sink.receiver == nullptr) return size * count;
    return self->m_body_sink.receiver(data, size, count, self->m_body_sink.user);
}

void Request::fail(const std::string& text) {
    std::snprintf(m_error, sizeof m_error, "%s", text.c_str());
}

CURLcode Request::add_resolved(const std::string& host, const std::string& port,
                               const std::vector<std::string>& addresses) {
    std::string entry = host + ":" + port + ":";
    for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
    curl_slist* grown = m_api->slist_append(m_resolved.get(), entry.c_str());
    if (grown == nullptr) return CURLE_OUT_OF_MEMORY;
    (void)m_resolved.release();  // now owned by `grown`
    m_resolved.reset(grown);
    // Read again at the start of every transfer: each hop gets every
    // address looked up so far.
    m_api->easy_setopt(m_handle.get(), CURLOPT_RESOLVE, m_resolved.get());
    return CURLE_OK;
}

CURLcode Request::resolve_host() {
    const std::optional<Target> target = target_of(*m_api, m_url);
    if (!target) {
        fail("malformed URL");
        return CURLE_URL_MALFORMAT;
    }
    // A scheme the request refuses is left to libcurl, which refuses it
    // before any lookup.
    const char* allowed = m_options.reach == Reach::Https ? "https" : "http";
    if (target->scheme != allowed) return CURLE_OK;
    // The loopback never goes through a proxy; an HTTPS request goes through
    // the one the environment names, whose name libcurl would look up too.
    const std::optional<Target> proxy =
        m_options.reach == Reach::Https ? environment_proxy(*m_api) : std::nullopt;
    if (proxy && !is_address_literal(proxy->host)) {
        const std::vector<std::string> addresses = addresses_of(proxy->host);
        if (addresses.empty()) {
            fail("Could not resolve proxy: " + proxy->host);
            return CURLE_COULDNT_RESOLVE_PROXY;
        }
        if (const CURLcode added = add_resolved(proxy->host, proxy->port, addresses);
            added != CURLE_OK)
            return added;
    }
    if (is_address_literal(target->host)) return CURLE_OK;
    const std::vector<std::string> addresses = addresses_of(target->host);
    // Behind a proxy the name may be known to the proxy alone.
    if (addresses.empty() && proxy) return CURLE_OK;
    if (addresses.empty()) {
        fail("Could not resolve host: " + target->host);
        return CURLE_COULDNT_RESOLVE_HOST;
    }
    return add_resolved(target->host, target->port, addresses);
}

CURLcode Request::perform() {
    // The reason a request that was never made fails is `unavailable`'s.
    if (!m_handle) return CURLE_FAILED_INIT;
    m_error[0] = '\0';
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    CURL* h = m_handle.get();
    for (long followed = 0;; ++followed) {
        if (const CURLcode looked_up = resolve_host(); looked_up != CURLE_OK) return looked_up;
        if (m_options.overall_timeout) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const auto left = *m_options.overall_timeout - spent;
            if (left.count() <= 0) {
                fail("Operation timed out after " + std::to_string(spent.count()) +
                     " milliseconds while following redirects");
                return CURLE_OPERATION_TIMEDOUT;
            }
            m_api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        m_following = false;
        const CURLcode result = run_transfer();
        if (result != CURLE_OK || !m_following) return result;
        if (followed == m_options.max_redirects) {
            fail("Maximum (" + std::to_string(m_options.max_redirects) + ") redirects followed");
            return CURLE_TOO_MANY_REDIRECTS;
        }
        // libcurl's reading of the Location header, made absolute.
        char* next = nullptr;
        m_api->easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) {
            fail("a redirect without a usable location");
            return CURLE_URL_MALFORMAT;
        }
        if (!std::string_view(next).starts_with("https://")) {
            // A plain-text hop would let anyone on the way answer.
            fail("a redirect to a protocol other than https refused");
            return CURLE_UNSUPPORTED_PROTOCOL;
        }
        m_url = next;
        m_api->easy_setopt(h, CURLOPT_URL, m_url.c_str());
    }
}

CURLcode Request::run_transfer() {
    const std::set<int> before = open_descriptors();
    std::unique_ptr<CURLM, MultiDeleter> multi(m_api->multi_init(), MultiDeleter{m_api});
    if (!multi) return CURLE_OUT_OF_MEMORY;
    for (int fd : open_descriptors())
        if (!before.contains(fd)) close_on_exec(fd);

    CURL* h = m_handle.get();
    if (m_api->multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
    // The same loop curl_easy_perform runs, on a loop whose descriptors were
    // marked above.
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        CURLMcode step = m_api->multi_perform(multi.get(), &running);
        if (step == CURLM_OK && running > 0)
            step = m_api->multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (step != CURLM_OK) {
            core::log::warn(kLogTarget, "the HTTP transfer loop failed",
                            {{"error", m_api->multi_strerror(step)}});
            result = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (const CURLMsg* message = m_api->multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                result = message->data.result;
                done = true;
            }
        }
        if (running == 0 && !done) {
            // Nothing runs and no result came: never a success.
            fail("the transfer ended without a result");
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    (void)m_api->multi_remove_handle(multi.get(), h);
    return result;
}

std::string Request::describe(CURLcode result) const {
    // The load failure whole: it can be longer than libcurl's error buffer.
    if (!m_unavailable.empty()) return m_unavailable;
    if (m_error[0] != '\0') return m_error;
    return m_api->easy_strerror(result);
}

std::string Request::unavailable() const { return m_unavailable; }

long Request::status() const {
    long status = 0;
    if (m_handle) m_api->easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void Request::close() {
    m_handle.reset();
    m_headers.reset();
}

}  // namespace sorvanel::platform::http

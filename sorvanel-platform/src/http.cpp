#include "sorvanel/platform/http.hpp"

#include "sorvanel/core/log.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Connection sockets are opened close-on-exec atomically through libcurl's
// open-socket hook. libcurl 7.88 also opens a socket pair of its own when it
// makes the transfer loop (to wake a waiting poll), without close-on-exec
// and without a hook; the request therefore runs its own loop and marks the
// descriptors that appeared while that loop was made. A descriptor another
// thread opened at that moment only gains close-on-exec, which every
// descriptor of this program carries anyway.

namespace sorvanel::platform::http {
namespace {

constexpr std::string_view kLogTarget = "sorvanel_platform::http";

void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

}  // namespace

Request::Request(std::string url, Options options)
    : m_url(std::move(url)), m_options(std::move(options)) {
    init_once();
    m_handle.reset(curl_easy_init());
    if (!m_handle) return;
    CURL* h = m_handle.get();
    curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, m_error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
    curl_easy_setopt(h, CURLOPT_USERAGENT, m_options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_options.connect_timeout.count()));
    if (m_options.overall_timeout)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(m_options.overall_timeout->count()));
    switch (m_options.reach) {
        case Reach::Https:
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, m_options.max_redirects);
            break;
        case Reach::Loopback:
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
            break;
    }
#ifdef SORVANEL_TESTING
    if (!m_options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_options.ca_file.c_str());
#endif
}

Request::~Request() = default;

void Request::add_header(const std::string& line) {
    curl_slist* grown = curl_slist_append(m_headers.get(), line.c_str());
    if (grown == nullptr) return;
    (void)m_headers.release();  // now owned by `grown`
    m_headers.reset(grown);
    curl_easy_setopt(m_handle.get(), CURLOPT_HTTPHEADER, m_headers.get());
}

CURLcode Request::perform() {
    m_error[0] = '\0';
    const std::set<int> before = open_descriptors();
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) return CURLE_OUT_OF_MEMORY;
    for (int fd : open_descriptors())
        if (!before.contains(fd)) close_on_exec(fd);

    CURL* h = m_handle.get();
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
    // The same loop curl_easy_perform runs, on a loop whose descriptors were
    // marked above.
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        CURLMcode step = curl_multi_perform(multi.get(), &running);
        if (step == CURLM_OK && running > 0)
            step = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
        if (step != CURLM_OK) {
            core::log::warn(kLogTarget, "the HTTP transfer loop failed",
                            {{"error", curl_multi_strerror(step)}});
            result = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == h) {
                result = message->data.result;
                done = true;
            }
        }
        if (running == 0 && !done) break;
    }
    (void)curl_multi_remove_handle(multi.get(), h);
    return result;
}

std::string Request::describe(CURLcode result) const {
    return m_error[0] != '\0' ? std::string(m_error) : std::string(curl_easy_strerror(result));
}

long Request::status() const {
    long status = 0;
    if (m_handle) curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void Request::close() {
    m_handle.reset();
    m_headers.reset();
}

}  // namespace sorvanel::platform::http

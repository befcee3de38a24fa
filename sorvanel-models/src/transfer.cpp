#include "sorvanel/models/transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/thread_name.hpp"

namespace sorvanel::models::download::detail {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

// What libcurl's callbacks reach; they run on the reader thread only.
struct Callbacks {
    Transfer* transfer = nullptr;
    CURL* handle = nullptr;
    message::Head head;
    bool head_sent = false;
    bool refused_status = false;

    static std::size_t on_header(char* data, std::size_t size, std::size_t count,
                                 void* user) noexcept {
        auto* self = static_cast<Callbacks*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect): forget the headers of the last.
            self->head = {};
            return line.size();
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return line.size();
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value(trim(line.substr(colon + 1)));
        if (name == "content-length") self->head.content_length = value;
        if (name == "content-range") self->head.content_range = value;
        return line.size();
    }

    // Sends the head once, before the first body byte or at the end.
    bool send_head() {
        if (head_sent) return true;
        head_sent = true;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
        if (head.status >= 400) refused_status = true;
        return transfer->send(head);
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count,
                               void* user) noexcept {
        auto* self = static_cast<Callbacks*>(user);
        const std::size_t bytes = size * count;
        try {
            if (!self->send_head() || self->refused_status) return CURL_WRITEFUNC_ERROR;
            if (bytes == 0) return 0;
            if (!self->transfer->send(message::Piece{std::vector<char>(data, data + bytes)}))
                return CURL_WRITEFUNC_ERROR;
        } catch (const std::bad_alloc&) {
            return CURL_WRITEFUNC_ERROR;
        }
        return bytes;
    }

    // Sockets are not handed to programs this process starts.
    static int on_socket(void*, curl_socket_t socket, curlsocktype) noexcept {
        const int flags = ::fcntl(socket, F_GETFD);
        if (flags >= 0) (void)::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
        return CURL_SOCKOPT_OK;
    }

    // Asked by libcurl at least once a second, also while nothing arrives.
    static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
        auto* self = static_cast<Callbacks*>(user);
        return self->transfer->m_abort.load() || self->transfer->m_cancel.load() ? 1 : 0;
    }
};

Transfer::Transfer(const HttpAgent& agent, std::string url, std::optional<std::uint64_t> range_from,
                   const std::atomic<bool>& cancel, std::chrono::milliseconds stall_timeout,
                   std::string thread_name)
    : m_agent(agent),
      m_url(std::move(url)),
      m_range_from(range_from),
      m_cancel(cancel),
      m_stall_timeout(stall_timeout),
      m_thread_name(std::move(thread_name)) {
    init_curl_once();
    m_thread = std::thread([this] { run(); });
}

Transfer::~Transfer() {
    m_abort = true;
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool Transfer::send(Message message) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_abort.load() || m_queue.size() < kChannelCapacity; });
    if (m_abort) return false;
    m_queue.push_back(std::move(message));
    m_changed.notify_all();
    return true;
}

Message Transfer::receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, wait, [&] { return !m_queue.empty() || m_finished; }))
        return message::TimedOut{};
    if (m_queue.empty()) return message::Disconnected{};
    Message next = std::move(m_queue.front());
    m_queue.pop_front();
    m_changed.notify_all();
    return next;
}

void Transfer::run() noexcept {
    std::optional<Message> last;
    try {
        last = perform();
    } catch (const std::exception& error) {
        last = message::ReadFailed{error.what()};
    }
    try {
        if (last) (void)send(std::move(*last));
        std::lock_guard lock(m_mutex);
        m_finished = true;
    } catch (const std::system_error& error) {
        // The receiver then sees neither the last message nor the end; its
        // stall rule ends the attempt.
        core::log::warn(kLogTarget, "a download reader could not hand over its end",
                        {{"error", error.what()}});
    }
    m_changed.notify_all();
}

std::optional<Message> Transfer::perform() {
    platform::name_this_thread(m_thread_name);
    Callbacks callbacks;
    callbacks.transfer = this;
    std::optional<Message> last;
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        last = message::RequestFailed{"cannot create an HTTP request"};
    } else {
        CURL* h = handle.get();
        callbacks.handle = h;
        char error_text[CURL_ERROR_SIZE] = {};
        std::unique_ptr<curl_slist, ListDeleter> headers;
        if (m_range_from) {
            const std::string range = "Range: bytes=" + std::to_string(*m_range_from) + "-";
            headers.reset(curl_slist_append(nullptr, range.c_str()));
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        }
        // Seconds, rounded up, so a short test time-out still means "no data".
        const long stall_seconds =
            std::max<long>(1, static_cast<long>((m_stall_timeout.count() + 999) / 1000));
        curl_easy_setopt(h, CURLOPT_URL, m_url.c_str());
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, m_agent.user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(m_agent.connect_timeout.count()));
        // A model file only ever comes over HTTPS, redirects included: a
        // hop to plain HTTP would hand the bytes to anyone on the way.
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, m_agent.max_redirects);
        // The no-data rule from the moment the request is sent: a server
        // that accepts the connection and never answers ends the
        // attempt as stalled, and so does a body that stops flowing.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds);
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &callbacks);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &callbacks);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Callbacks::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
        curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &Callbacks::on_socket);
#ifdef SORVANEL_TESTING
        if (!m_agent.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, m_agent.ca_file.c_str());
#endif
        const CURLcode result = curl_easy_perform(h);
        const std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connected);
        if (m_abort || (callbacks.head_sent && callbacks.refused_status)) {
            // The receiver is gone, or has the refusal as the head and
            // reads no body: nothing follows.
        } else if (result == CURLE_OK) {
            if (callbacks.send_head() && !callbacks.refused_status)
                last = message::Piece{};  // the end mark
        } else if (result == CURLE_OPERATION_TIMEDOUT && connected > 0) {
            // Connected, then the low-speed rule ended it: no data.
            last = message::Stalled{};
        } else if (callbacks.head_sent) {
            last = message::ReadFailed{text};
        } else {
            last = message::RequestFailed{text};
        }
    }
    return last;
}

}  // namespace sorvanel::models::download::detail

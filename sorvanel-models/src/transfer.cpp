#include "sorvanel/models/transfer.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/http.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

namespace sorvanel::models::download {
namespace {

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
    const platform::http::Request* request = nullptr;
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
        head.status = request->status();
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
      m_thread_name(std::move(thread_name)),
      m_last_data(std::chrono::steady_clock::now()) {
    m_thread = platform::start_thread(m_thread_name, [this] { run(); });
}

Transfer::~Transfer() {
    {
        // Set under the lock the reader waits with, so a reader between its
        // check and its wait cannot miss the wake-up and keep the join waiting.
        std::lock_guard lock(m_mutex);
        m_abort = true;
    }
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

Message Transfer::next() {
    for (;;) {
        if (m_cancel) return message::Cancelled{};
        Message next = receive(kPieceWait);
        if (m_cancel) return message::Cancelled{};
        if (std::holds_alternative<message::TimedOut>(next)) {
            if (std::chrono::steady_clock::now() - m_last_data >= m_stall_timeout)
                return message::Stalled{};
            continue;
        }
        m_last_data = std::chrono::steady_clock::now();
        return next;
    }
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
    Callbacks callbacks;
    callbacks.transfer = this;
    std::optional<Message> last;
    platform::http::Options options;
    options.reach = platform::http::Reach::Https;
    options.user_agent = m_agent.user_agent;
    options.connect_timeout = m_agent.connect_timeout;
    options.max_redirects = m_agent.max_redirects;
    // The no-data rule from the moment the request is sent: a server that
    // accepts the connection and never answers ends the attempt as
    // stalled, and so does a body that stops flowing.
    options.idle_timeout = m_stall_timeout;
#ifdef SORVANEL_TESTING
    options.ca_file = m_agent.ca_file;
#endif
    platform::http::Request request(m_url, std::move(options));
    if (!request.valid()) {
        last = message::RequestFailed{"cannot create an HTTP request: " + request.unavailable()};
    } else {
        const platform::CurlApi& curl = request.api();
        CURL* h = request.handle();
        callbacks.request = &request;
        if (m_range_from) request.add_header("Range: bytes=" + std::to_string(*m_range_from) + "-");
        curl.easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
        request.on_header(&Callbacks::on_header, &callbacks);
        request.on_body(&Callbacks::on_body, &callbacks);
        curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Callbacks::on_progress);
        curl.easy_setopt(h, CURLOPT_XFERINFODATA, &callbacks);
        const CURLcode result = request.perform();
        const std::string text = request.describe(result);
        curl_off_t connected = 0;
        curl.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &connected);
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

}  // namespace sorvanel::models::download

#pragma once

// Every HTTP request the program makes starts here: libcurl opened and
// initialised once for the process (see curl_api.hpp), every descriptor a request opens closed on
// exec (libcurl leaves its sockets inheritable, so a program started by GLib or WebKit while a
// download runs would otherwise hold the connection), the scheme and redirect rules, the connect,
// idle and overall time-outs and the user agent. Callers set values here and add only their own
// receivers and headers.

#include "sorvanel/platform/curl_api.hpp"
#include "sorvanel/platform/user_agent.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::platform::http {

enum class Reach {
    // HTTPS only, redirects included (a plain-text hop would let anyone on
    // the way answer), following at most `max_redirects`.
    Https,
    // Plain HTTP to the program's own loopback server: no proxy (libcurl
    // would otherwise honour http_proxy even for 127.0.0.1), no redirects.
    Loopback,
};

struct Options {
    Reach reach = Reach::Https;
    UserAgent user_agent;
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole request, connection and redirects included; none when unset.
    std::optional<std::chrono::milliseconds> overall_timeout;
    // Ends the request when no byte arrives for this long, counted from the
    // moment it is sent: a server that accepts the connection and never
    // answers, or a body that stops flowing. Whole seconds, rounded up.
    std::optional<std::chrono::milliseconds> idle_timeout;
    long max_redirects = 10;
#ifdef SORVANEL_TESTING
    // Test builds only: trust this certificate file in place of the system's
    // store, for a loopback fake. Peer and host checks stay on.
    std::string ca_file;
#endif
};

// What libcurl hands a receiver: a piece of the answer's head or body.
using Receiver = std::size_t (*)(char* data, std::size_t size, std::size_t count, void* user);

// Each owner keeps the table its pointer came from.
struct CurlDeleter {
    const CurlApi* api = nullptr;
    void operator()(CURL* handle) const noexcept { api->easy_cleanup(handle); }
};
struct MultiDeleter {
    const CurlApi* api = nullptr;
    void operator()(CURLM* multi) const noexcept { api->multi_cleanup(multi); }
};
struct ListDeleter {
    const CurlApi* api = nullptr;
    void operator()(curl_slist* list) const noexcept { api->slist_free_all(list); }
};

// One request, set up and owned. Run it once with `perform`.
class Request {
public:
    Request(std::string url, Options options);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // False when libcurl cannot be loaded or could not make a handle (out
    // of memory); `unavailable` says which.
    bool valid() const { return m_handle != nullptr; }
    // Why the request is not valid, in words for the caller's message.
    std::string unavailable() const;
    // The library the handle belongs to, for the caller's own options. Only
    // while the request is valid.
    const CurlApi& api() const { return *m_api; }
    // For the caller's own options (a body to send, progress). The answer's
    // head and body are received through `on_header` and `on_body`, never
    // through the handle's write options: the request itself follows
    // redirects, and the body of an answer it follows is not the caller's.
    CURL* handle() const { return m_handle.get(); }
    // Adds a header line ("Name: value").
    void add_header(const std::string& line);
    // Every header line of every answer, redirects included, in order.
    void on_header(Receiver receiver, void* user);
    // The body of the final answer. Without a receiver the body is dropped.
    void on_body(Receiver receiver, void* user);

    // Runs the request, following redirects for Reach::Https. A host name is
    // looked up here, before libcurl sees it, so libcurl starts no resolver
    // of its own (whose descriptors it opens inheritable).
    CURLcode perform();
    // libcurl's own account of a failed perform.
    std::string describe(CURLcode result) const;
    // The final answer's status, 0 before one came.
    long status() const;
    // Lets the connection go before the owner is done with the rest.
    void close();

private:
    struct Sink {
        Receiver receiver = nullptr;
        void* user = nullptr;
    };

    static std::size_t header_step(char* data, std::size_t size, std::size_t count,
                                   void* user) noexcept;
    static std::size_t body_step(char* data, std::size_t size, std::size_t count,
                                 void* user) noexcept;
    // Looks up the current URL's host (when it is a name) and hands libcurl
    // the addresses.
    CURLcode resolve_host();
    CURLcode add_resolved(const std::string& host, const std::string& port,
                          const std::vector<std::string>& addresses);
    CURLcode run_transfer();
    // Sets the text `describe` gives for a failure found here.
    void fail(const std::string& text);

    std::string m_url;
    Options m_options;
    const CurlApi* m_api = nullptr;  // none when the library cannot be loaded
    std::string m_unavailable;       // the reason, then
    std::unique_ptr<CURL, CurlDeleter> m_handle;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    std::unique_ptr<curl_slist, ListDeleter> m_resolved;  // "host:port:address,…" entries
    Sink m_header_sink;
    Sink m_body_sink;
    // The answer being received is a redirect the request follows.
    bool m_following = false;
    bool m_location_seen = false;  // the answer being received has a Location header
    char m_error[CURL_ERROR_SIZE] = {};
};

}  // namespace sorvanel::platform::http

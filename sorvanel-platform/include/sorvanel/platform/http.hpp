#pragma once

// Every HTTP request the program makes starts here: libcurl initialised once
// for the process, every descriptor a request opens closed on exec (libcurl
// leaves its sockets inheritable, so a program started by GLib or WebKit
// while a download runs would otherwise hold the connection), the scheme and
// redirect rules, the connect and overall time-outs and the user agent.
// Callers add only their own callbacks and headers through `handle()`.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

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
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{30'000};
    // The whole request, connection included; none when unset.
    std::optional<std::chrono::milliseconds> overall_timeout;
    long max_redirects = 10;
#ifdef SORVANEL_TESTING
    // Test builds only: trust this certificate file in place of the system's
    // store, for a loopback fake. Peer and host checks stay on.
    std::string ca_file;
#endif
};

// One request, set up and owned. Run it once with `perform`.
class Request {
public:
    Request(std::string url, Options options);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // False when libcurl could not make a handle (out of memory).
    bool valid() const { return m_handle != nullptr; }
    CURL* handle() const { return m_handle.get(); }
    // Adds a header line ("Name: value").
    void add_header(const std::string& line);

    CURLcode perform();
    // libcurl's own account of a failed perform.
    std::string describe(CURLcode result) const;
    // The final answer's status, 0 before one came.
    long status() const;
    // Lets the connection go before the owner is done with the rest.
    void close();

private:
    struct CurlDeleter {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };
    struct MultiDeleter {
        void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };

    std::string m_url;
    Options m_options;
    std::unique_ptr<CURL, CurlDeleter> m_handle;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    char m_error[CURL_ERROR_SIZE] = {};
};

}  // namespace sorvanel::platform::http

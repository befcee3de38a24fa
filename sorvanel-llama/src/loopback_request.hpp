#pragma once

// Every request the program makes to its own inference server goes through
// one libcurl set-up: plain HTTP to 127.0.0.1 only, proxy variables ignored
// (for a loopback request libcurl would otherwise still honour http_proxy,
// and the prompt and the key would go to the proxy), the program's user
// agent, a bounded connection, and the key only in the Authorization header.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvanel::llama::loopback {

// "http://127.0.0.1:PORT"
std::string base_url(std::uint16_t port);
// The Authorization value for a server key: "Bearer <key>".
std::string bearer(std::string_view api_key);

// One libcurl transfer to the loopback server, set up and owned. The caller
// adds its own callbacks and options through `handle()` and runs it once.
class LoopbackTransfer {
public:
    // `authorization` is the whole header value. Connecting (not the
    // transfer) is bounded by `connect_limit`.
    LoopbackTransfer(std::string url, const std::optional<std::string>& authorization,
                     std::chrono::milliseconds connect_limit);
    LoopbackTransfer(const LoopbackTransfer&) = delete;
    LoopbackTransfer& operator=(const LoopbackTransfer&) = delete;

    // False when libcurl could not make a handle (out of memory).
    bool valid() const { return m_handle != nullptr; }
    CURL* handle() const { return m_handle.get(); }
    void add_header(const std::string& line);

    CURLcode perform();
    // libcurl's own account of a failed perform.
    std::string describe(CURLcode result) const;
    // Lets the connection go before the owner is done with the rest.
    void close();

private:
    struct CurlDeleter {
        void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    };
    struct ListDeleter {
        void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    };

    std::string m_url;
    std::unique_ptr<CURL, CurlDeleter> m_handle;
    std::unique_ptr<curl_slist, ListDeleter> m_headers;
    char m_error[CURL_ERROR_SIZE] = {};
};

}  // namespace sorvanel::llama::loopback

namespace sorvanel::llama::server {

struct LoopbackAnswer {
    long status = 0;
    std::string body;
};

// One bounded GET. The answer, or the transport failure's description. The
// whole request, connection included, ends after `limit`; a body over
// `max_body` bytes is a failure.
std::variant<LoopbackAnswer, std::string> loopback_get(std::uint16_t port, const std::string& path,
                                                       const std::optional<std::string>& api_key,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t max_body);

// One bounded POST of a JSON body, as `loopback_get`.
std::variant<LoopbackAnswer, std::string> loopback_post(std::uint16_t port, const std::string& path,
                                                        const std::optional<std::string>& api_key,
                                                        const std::string& json_body,
                                                        std::chrono::milliseconds limit,
                                                        std::size_t max_body);

}  // namespace sorvanel::llama::server

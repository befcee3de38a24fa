#pragma once

// Every request the program makes to its own inference server goes through
// one set-up: plain HTTP to 127.0.0.1 only, proxy variables ignored (the
// prompt and the key never go to a proxy), the program's user agent, a
// bounded connection, and the key only in the Authorization header.

#include "sorvanel/platform/http.hpp"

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

// One transfer to the loopback server, set up and owned: the program's one
// HTTP client, for plain HTTP to 127.0.0.1, with the key in the
// Authorization header. The caller adds its own callbacks and options
// through `handle()` and runs it once.
class LoopbackTransfer : public platform::http::Request {
public:
    // `authorization` is the whole header value. Connecting is bounded by
    // `connect_limit`, the whole transfer by `overall_limit` when given.
    LoopbackTransfer(std::string url, const std::optional<std::string>& authorization,
                     std::chrono::milliseconds connect_limit,
                     std::optional<std::chrono::milliseconds> overall_limit = std::nullopt);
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

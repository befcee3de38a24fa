#pragma once

// One bounded GET to a server on 127.0.0.1. Proxy variables are ignored: for
// a loopback request libcurl would otherwise still honour http_proxy, and the
// prompt and the key would go to the proxy.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace sorvanel::llama::server {

struct LoopbackAnswer {
    long status = 0;
    std::string body;
};

// The answer, or the transport failure's description. The whole request,
// connection included, ends after `limit`; a body over `max_body` bytes is a
// failure.
std::variant<LoopbackAnswer, std::string> loopback_get(std::uint16_t port, const std::string& path,
                                                       const std::optional<std::string>& api_key,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t max_body);

}  // namespace sorvanel::llama::server

/*
 * Sends single, size-limited requests to the inference server on this machine. GET and POST share
 * `exchange`, which sets up a `LoopbackTransfer`, gathers the body through a libcurl callback and
 * returns either an answer or a text saying why the transfer failed. The HTTP status is passed
 * back unjudged, so callers must check it themselves.
 */
#include "loopback_request.hpp"

namespace sorvanel::llama::loopback {
namespace {

platform::http::Options loopback_options(std::chrono::milliseconds connect_limit,
                                         std::optional<std::chrono::milliseconds> overall_limit) {
    platform::http::Options options;
    options.reach = platform::http::Reach::Loopback;
    // The build passes the product's name and version; a library carries none.
    options.user_agent = {SORVANEL_LOOPBACK_PRODUCT, SORVANEL_LOOPBACK_VERSION};
    options.connect_timeout = connect_limit;
    options.overall_timeout = overall_limit;
    return options;
}

}  // namespace

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string bearer(std::string_view api_key) { return "Bearer " + std::string(api_key); }

LoopbackTransfer::LoopbackTransfer(std::string url, const std::optional<std::string>& authorization,
                                   std::chrono::milliseconds connect_limit,
                                   std::optional<std::chrono::milliseconds> overall_limit)
    : platform::http::Request(std::move(url), loopback_options(connect_limit, overall_limit)) {
    // A request that could not be set up takes no header. The constructor does not report this;
    // the caller has to ask `valid()` before using the handle, as `exchange` does.
    if (valid() && authorization) add_header("Authorization: " + *authorization);
}

}  // namespace sorvanel::llama::loopback

namespace sorvanel::llama::server {
namespace {

// Shared by `exchange` and its callback through the untyped user pointer, so it must live until
// the transfer ends.
struct Body {
    std::string text;
    std::size_t limit = 0;
};

extern "C" std::size_t collect_body(char* data, std::size_t size, std::size_t count,
                                    void* user) noexcept {
    auto* body = static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    // The limit itself is allowed: with a limit of 100 and 90 bytes held, 10 more are kept, while
    // 11 end the transfer with none of that chunk stored.
    if (body->text.size() + bytes > body->limit) return 0;  // libcurl reports a write error
    body->text.append(data, bytes);
    return bytes;
}

// One request to the server on loopback: a GET, or a POST of `json_body`.
std::variant<LoopbackAnswer, std::string> exchange(std::uint16_t port, const std::string& path,
                                                   const std::optional<std::string>& api_key,
                                                   const std::string* json_body,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t max_body) {
    std::optional<std::string> authorization;
    if (api_key) authorization = loopback::bearer(*api_key);
    // The same limit bounds connecting and the whole transfer, so the two do not add up.
    loopback::LoopbackTransfer transfer(loopback::base_url(port) + path, authorization, limit,
                                        limit);
    if (!transfer.valid()) return "cannot create an HTTP request: " + transfer.unavailable();
    const platform::CurlApi& curl = transfer.api();
    CURL* h = transfer.handle();
    if (json_body != nullptr) {
        transfer.add_header("Content-Type: application/json");
        // Setting this option turns the request into a POST. libcurl keeps the pointer and does
        // not copy the text, so the caller's string must outlive `perform()`.
        curl.easy_setopt(h, CURLOPT_POSTFIELDS, json_body->c_str());
        // With the size given, libcurl does not look for a terminating zero to find the end.
        curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(json_body->size()));
    }
    Body body{{}, max_body};
    transfer.on_body(collect_body, &body);

    const CURLcode result = transfer.perform();
    // On failure, whatever part of the body had arrived is dropped.
    if (result != CURLE_OK) return transfer.describe(result);
    LoopbackAnswer answer;
    answer.status = transfer.status();
    answer.body = std::move(body.text);
    return answer;
}

}  // namespace

std::variant<LoopbackAnswer, std::string> loopback_get(std::uint16_t port, const std::string& path,
                                                       const std::optional<std::string>& api_key,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t max_body) {
    // The null body pointer is what selects a GET.
    return exchange(port, path, api_key, nullptr, limit, max_body);
}

std::variant<LoopbackAnswer, std::string> loopback_post(std::uint16_t port, const std::string& path,
                                                        const std::optional<std::string>& api_key,
                                                        const std::string& json_body,
                                                        std::chrono::milliseconds limit,
                                                        std::size_t max_body) {
    // The pointer is never null here, so even an empty string is sent as a POST.
    return exchange(port, path, api_key, &json_body, limit, max_body);
}

}  // namespace sorvanel::llama::server

#include "loopback_request.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace sorvanel::llama::server {
namespace {

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct Body {
    std::string text;
    std::size_t limit = 0;
};

extern "C" std::size_t collect_body(char* data, std::size_t size, std::size_t count,
                                    void* user) noexcept {
    auto* body = static_cast<Body*>(user);
    const std::size_t bytes = size * count;
    if (body->text.size() + bytes > body->limit) return 0;  // libcurl reports a write error
    body->text.append(data, bytes);
    return bytes;
}

}  // namespace

std::variant<LoopbackAnswer, std::string> loopback_get(std::uint16_t port, const std::string& path,
                                                       const std::optional<std::string>& api_key,
                                                       std::chrono::milliseconds limit,
                                                       std::size_t max_body) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return std::string("cannot create an HTTP request");
    CURL* h = handle.get();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    char error_text[CURL_ERROR_SIZE] = {};
    Body body{{}, max_body};
    std::unique_ptr<curl_slist, ListDeleter> headers;
    if (api_key) {
        const std::string header = "Authorization: Bearer " + *api_key;
        headers.reset(curl_slist_append(nullptr, header.c_str()));
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Sorvanel");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK)
        return std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
    LoopbackAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(body.text);
    return answer;
}

}  // namespace sorvanel::llama::server

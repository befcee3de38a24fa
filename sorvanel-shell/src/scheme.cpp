/*
 * Answers requests under the shell's own scheme from the assets held in AppContext, with a plain
 * 404 for a path that has none. register_scheme installs serve with the context's address as
 * callback data, then marks the scheme as secure and CORS-enabled. WebKit calls serve later, for
 * each request, and serve only reads the context.
 */
#include "scheme.hpp"

#include "glib_ptr.hpp"

#include <string>

namespace sorvanel::shell {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) noexcept {
    const AppContext& context = *static_cast<const AppContext*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // An empty path or "/" stands for the window's start page.
    if (path.empty() || path == "/") path = "/" + context.window.content;
    auto asset = lookup_asset(context.assets, path);
    const bool found = asset.has_value();
    std::string body = found ? std::move(asset->bytes) : std::string("not found");
    const std::string type = found ? asset->content_type : std::string("text/plain");

    // g_bytes_new copies the body and the stream holds its own reference to the bytes, so these
    // locals may go when serve returns.
    GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), found ? 200 : 404,
                                          found ? "OK" : "Not Found");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The not-found answer is text/plain and so goes out without the policy.
    if (type == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    context.content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_scheme(WebKitWebContext* web_context, const AppContext& context) {
    const std::string scheme(kScheme);
    // Only the pointer is stored, with no destroy callback. The const_cast merely fits gpointer;
    // serve turns it back into a const reference.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &serve,
                                           const_cast<AppContext*>(&context), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace sorvanel::shell

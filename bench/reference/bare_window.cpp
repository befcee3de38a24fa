// The smallest program a user could run instead of ours to get the same kind
// of window: a GtkWindow holding a WebKitWebView that loads one page from a
// custom scheme, and the page posting one script message to the host. The
// window benchmarks measure Sorvanel against it, so their ratios say what our
// own interface, bridge and start-up add on top of WebKitGTK itself.
//
// Usage: bare-webkit-window <folder> [--stay|--paint]. WebKit keeps its data
// and caches below <folder>, as Sorvanel does below its own. Prints
// "first-invoke" when the page's message arrives, then quits, or with --stay
// keeps running until it is killed. With --paint it prints instead
// "first-paint <ms>", the wall-clock time of the page's first contentful
// paint as the page's paint timing gives it, and then quits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>bare window</p>"
    "<script>window.webkit.messageHandlers.bench.postMessage('ready');"
    "new PerformanceObserver((list, observer) => {"
    "  const found = list.getEntriesByName('first-contentful-paint');"
    "  if (found.length === 0) return;"
    "  observer.disconnect();"
    "  window.webkit.messageHandlers.paint.postMessage("
    "      String(performance.timeOrigin + found[0].startTime));"
    "}).observe({type: 'paint', buffered: true});</script>"
    "</body></html>";

bool g_stay = false;
bool g_paint = false;

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(
        kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kPage)));
    webkit_uri_scheme_response_set_content_type(response, "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    if (g_paint) return;
    std::fputs("first-invoke\n", stdout);
    std::fflush(stdout);
    if (!g_stay) gtk_main_quit();
}

void on_paint(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    if (!g_paint) return;
    gchar* stamp = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    std::printf("first-paint %s\n", stamp);
    std::fflush(stdout);
    g_free(stamp);
    gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--stay]\n", argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    g_stay = argc > 2 && std::strcmp(argv[2], "--stay") == 0;
    g_paint = argc > 2 && std::strcmp(argv[2], "--paint") == 0;
    gtk_init(nullptr, nullptr);

    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (base + "/data").c_str(),
                                        "base-cache-directory", (base + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::paint", G_CALLBACK(on_paint), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "paint");

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);  // as Sorvanel's window
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_widget_show_all(window);
    gtk_main();

    gtk_widget_destroy(window);
    g_object_unref(content);
    g_object_unref(context);
    return 0;
}

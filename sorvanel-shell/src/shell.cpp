#include "sorvanel/shell/shell.hpp"

#include "bridge_script.hpp"
#include "glib_ptr.hpp"

#include "sorvanel/core/log.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>

// Threading: GTK and WebKit are touched only on the UI thread. Replies and
// events produced elsewhere are queued under a mutex and drained by one idle
// callback, so they reach the page in the order they were produced.

namespace sorvanel::shell {

namespace json = core::json;
using json::Json;

namespace {

constexpr const char* kTarget = "sorvanel_shell";
constexpr const char* kHandlerName = "sorvanel";

std::string envelope_ok(const std::string& value_json) {
    return "{\"ok\":true,\"value\":" + value_json + "}";
}

std::string envelope_rejection(const std::string& rejection_json) {
    // An error record travels as `error`, anything else (a plain text) as `text`.
    if (!rejection_json.empty() && rejection_json.front() == '{')
        return "{\"ok\":false,\"error\":" + rejection_json + "}";
    return "{\"ok\":false,\"text\":" + rejection_json + "}";
}

std::string text_json(std::string_view text) { return json::dump_compact(Json(std::string(text))); }

bool same_origin(const char* uri) {
    if (!uri) return false;
    const std::string_view u(uri);
    return u.size() > kOrigin.size() && u.substr(0, kOrigin.size()) == kOrigin &&
           u[kOrigin.size()] == '/';
}

}  // namespace

// Tasks for the UI thread, queued from any thread and run in order by one idle
// source at a time. Once closed (on the UI thread, while the shell is torn
// down), new and pending tasks are dropped, so nothing reaches freed state.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    void post(std::function<void()> task) {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return;
            m_tasks.push_back(std::move(task));
            if (!m_scheduled) m_scheduled = schedule = true;
        }
        // Always through an idle source: invoking directly would run the task on
        // the calling thread whenever it could take the main context.
        if (schedule)
            g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain,
                            new std::shared_ptr<UiQueue>(shared_from_this()),
                            [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    }

    // UI thread.
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
    }

private:
    static gboolean drain(gpointer data) {
        UiQueue& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(self.m_mutex);
            batch.swap(self.m_tasks);
            self.m_scheduled = false;
            if (self.m_closed) return G_SOURCE_REMOVE;
        }
        for (auto& task : batch) {
            try {
                task();
            } catch (const std::exception& e) {
                core::log::error(kTarget, "a task on the window thread failed",
                                 {{"error", e.what()}});
            }
        }
        return G_SOURCE_REMOVE;
    }

    std::mutex m_mutex;  // guards the three fields below
    std::deque<std::function<void()>> m_tasks;
    bool m_scheduled = false;
    bool m_closed = false;
};

struct ShellHandle::Target {
    Shell::Impl* impl;  // used only by tasks, which run only while the queue is open
};

struct CallReply::State {
    std::shared_ptr<UiQueue> queue;
    WebKitScriptMessageReply* reply;  // owned reference, released on the UI thread
    JSCContext* js;                   // owned reference
    std::mutex mutex;
    bool answered = false;
};

struct Shell::Impl {
    AppContext context;
    ShellOptions options;
    CommandHandler handler;
    TestHooks hooks;
    std::vector<std::function<void()>> exit_callbacks;

    GtkWidget* window = nullptr;    // owned by GTK once shown
    WebKitWebView* view = nullptr;  // child of window
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<WebKitUserContentManager> content_manager;
    bool running = false;

    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    std::shared_ptr<ShellHandle::Target> target;  // what handles point at

    void post(std::function<void()> task) { queue->post(std::move(task)); }

    // ---- page → host ---------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) noexcept {
        static_cast<Impl*>(self)->handle_message(value, reply);
        return TRUE;
    }

    std::unique_ptr<CallReply> make_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto state = std::make_shared<CallReply::State>();
        state->queue = queue;
        state->reply = webkit_script_message_reply_ref(reply);
        state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        return std::make_unique<CallReply>(std::move(state));
    }

    // Every path answers through `reply`, which stays here until it is handed
    // on, so a message of the wrong shape is refused rather than fatal.
    void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) noexcept {
        std::unique_ptr<CallReply> reply = make_reply(value, raw_reply);
        try {
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            const std::string origin =
                same_origin(uri) ? std::string(kOrigin) : std::string(uri ? uri : "");
            if (!jsc_value_is_string(value))
                throw Refusal("the shell accepts only its own messages");
            GCharPtr text(jsc_value_to_string(value));
            Json message;
            try {
                message = Json::parse(text.get());
            } catch (const std::exception&) {
                throw Refusal("the shell accepts only its own messages");
            }
            if (!message.is_object()) throw Refusal("the shell accepts only its own messages");
            const std::string op = text_field(message, "op", "");
            const std::optional<ShellOp> known = op_of(op);
            if (!known || !context.capability.allows(*known, context.window.label, origin))
                throw Refusal(op + " not allowed");
            switch (*known) {
                case ShellOp::Invoke:
                    invoke(message, reply);
                    break;
                case ShellOp::DialogOpen:
                case ShellOp::DialogSave:
                case ShellOp::DialogAsk:
                    dialog(op, object_field(message, "options"), *reply);
                    break;
                case ShellOp::OpenUrl:
                    open_url(text_field(message, "url", ""), *reply);
                    break;
                case ShellOp::Listen:
                    reply->resolve("null");
                    break;
            }
        } catch (const Refusal& r) {
            if (reply) reply->reject(text_json(r.what()));
        } catch (const std::exception& e) {
            if (reply) reply->reject(text_json(e.what()));
        }
    }

    // A page message refused with a plain text.
    class Refusal : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    static std::string text_field(const Json& object, const char* key, const char* fallback) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return fallback;
        if (!it->is_string()) throw Refusal(std::string("`") + key + "` must be a text");
        return it->get<std::string>();
    }

    static Json object_field(const Json& object, const char* key) {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return Json::object();
        if (!it->is_object()) throw Refusal(std::string("`") + key + "` must be an object");
        return *it;
    }

    static std::optional<ShellOp> op_of(const std::string& op) {
        if (op == "invoke") return ShellOp::Invoke;
        if (op == "dialog.open") return ShellOp::DialogOpen;
        if (op == "dialog.save") return ShellOp::DialogSave;
        if (op == "dialog.ask") return ShellOp::DialogAsk;
        if (op == "opener.openUrl") return ShellOp::OpenUrl;
        return std::nullopt;
    }

    // Hands the reply on with the call; `reply` is empty afterwards.
    void invoke(const Json& message, std::unique_ptr<CallReply>& reply) {
        PageCall call;
        call.command = text_field(message, "command", "");
        call.window = context.window.label;
        if (auto it = message.find("bytes"); it != message.end() && !it->is_null()) {
            if (!it->is_array()) throw Refusal("`bytes` must be a list of bytes");
            std::vector<std::uint8_t> bytes;
            bytes.reserve(it->size());
            for (const Json& b : *it) {
                if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                    throw Refusal("`bytes` must be a list of bytes");
                bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
            }
            call.bytes = std::move(bytes);
            call.args = Json::object();
        } else {
            auto args = message.find("args");
            call.args = args == message.end() || args->is_null() ? Json::object() : *args;
        }
        if (!handler) throw Refusal("Command " + call.command + " not found");
        call.reply = std::move(reply);
        handler(std::move(call));
    }

    void dialog(const std::string& op, const Json& options, CallReply& reply) {
        if (hooks.dialog) {
            reply.resolve(json::dump_compact(hooks.dialog(op, options)));
            return;
        }
        if (op == "dialog.ask") return ask(options, reply);
        return choose_file(op == "dialog.save", options, reply);
    }

    void ask(const Json& options, CallReply& reply) {
        const std::string kind = text_field(options, "kind", "info");
        const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                    : kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_QUESTION;
        const std::string message = text_field(options, "message", "");
        const std::string title =
            text_field(options, "title", context.identity.product_name.c_str());
        const std::string cancel = text_field(options, "cancelLabel", "Cancel");
        const std::string ok = text_field(options, "okLabel", "OK");
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type,
                                                GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(box), title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(box), cancel.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), ok.c_str(), GTK_RESPONSE_OK);
        const int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        reply.resolve(response == GTK_RESPONSE_OK ? "true" : "false");
    }

    struct FileFilter {
        std::string name;
        std::vector<std::string> extensions;
    };

    void choose_file(bool save, const Json& options, CallReply& reply) {
        // Everything is read before the chooser exists, so a refusal leaks nothing.
        const bool folder = options.contains("directory") && options["directory"].is_boolean() &&
                            options["directory"].get<bool>();
        const std::string title = text_field(options, "title", "");
        const std::string default_name = text_field(options, "defaultPath", "");
        std::vector<FileFilter> filters;
        if (auto list = options.find("filters"); list != options.end() && !list->is_null()) {
            if (!list->is_array()) throw Refusal("`filters` must be a list");
            for (const Json& f : *list) {
                if (!f.is_object()) throw Refusal("`filters` must be a list of objects");
                FileFilter filter{text_field(f, "name", ""), {}};
                for (const Json& ext : f.value("extensions", Json::array()))
                    if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
                filters.push_back(std::move(filter));
            }
        }

        const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
        GObjectPtr<GtkFileChooserNative> chooser(gtk_file_chooser_native_new(
            title.c_str(), GTK_WINDOW(window), action, nullptr, nullptr));
        GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
            if (!default_name.empty())
                gtk_file_chooser_set_current_name(as_chooser, default_name.c_str());
        }
        for (const FileFilter& f : filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& ext : f.extensions)
                gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(as_chooser, filter);
        }
        const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
        if (response != GTK_RESPONSE_ACCEPT) {
            reply.resolve("null");
            return;
        }
        GCharPtr path(gtk_file_chooser_get_filename(as_chooser));
        if (!path) {
            reply.resolve("null");
            return;
        }
        // A path the page could only receive altered must not be given to it.
        std::string answer;
        try {
            answer = Json(std::string(path.get())).dump();
        } catch (const std::exception& e) {
            reply.reject(text_json(e.what()));
            return;
        }
        reply.resolve(answer);
    }

    void open_url(const std::string& url, CallReply& reply) {
        if (!Capability::url_allowed(url))
            throw Refusal("only http and https addresses can be opened");
        if (hooks.open_url) {
            hooks.open_url(url);
            reply.resolve("null");
            return;
        }
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) {
            GErrorPtr owned(error);
            reply.reject(text_json(std::string("cannot open the address: ") +
                                   (error ? error->message : "")));
            return;
        }
        reply.resolve("null");
    }

    // ---- serving the page ----------------------------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) noexcept {
        static_cast<Impl*>(self)->serve(request);
    }

    void serve(WebKitURISchemeRequest* request) noexcept {
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/" + context.window.content;
        auto asset = lookup_asset(context.assets, path);
        const bool found = asset.has_value();
        std::string body = found ? std::move(asset->bytes) : std::string("not found");
        const std::string type = found ? asset->content_type : std::string("text/plain");

        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_response_set_status(response, found ? 200 : 404,
                                              found ? "OK" : "Not Found");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (type == "text/html")
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        context.content_security_policy().c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_set_content_type(headers, type.c_str(), nullptr);
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- what the page may not do ----------------------------------------------------------

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) noexcept {
        auto* impl = static_cast<Impl*>(self);
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                auto* action = webkit_navigation_policy_decision_get_navigation_action(
                    WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri =
                    webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (same_origin(uri)) return FALSE;  // default handling: allowed
                core::log::debug(kTarget, "refused a navigation away from the interface");
                if (impl->hooks.navigation_refused) impl->hooks.navigation_refused(uri ? uri : "");
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
                auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                    webkit_policy_decision_ignore(decision);  // would become a download
                    return TRUE;
                }
                return FALSE;
            }
            default:
                return FALSE;
        }
    }

    static void on_download_started(WebKitWebContext*, WebKitDownload* download,
                                    gpointer) noexcept {
        webkit_download_cancel(download);
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer) noexcept {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
        auto* impl = static_cast<Impl*>(self);
        impl->run_exit_callbacks();
        return FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer self) noexcept {
        auto* impl = static_cast<Impl*>(self);
        impl->window = nullptr;
        impl->view = nullptr;
        if (impl->running) gtk_main_quit();
    }

    static gboolean on_map(GtkWidget* widget, GdkEvent*, gpointer self) noexcept {
        auto* impl = static_cast<Impl*>(self);
        if (impl->hooks.window_mapped) {
            int w = 0, h = 0;
            gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
            impl->hooks.window_mapped(w, h);
        }
        return FALSE;
    }

    bool exit_ran = false;
    void run_exit_callbacks() {
        if (exit_ran) return;
        exit_ran = true;
        for (auto& cb : exit_callbacks) {
            try {
                cb();
            } catch (const std::exception& e) {
                core::log::error(kTarget, "exit handling failed", {{"error", e.what()}});
            }
        }
    }

    void set_icon() {
        auto icon = lookup_asset(context.icon, "/icon.png");
        if (!icon) {
            core::log::warn(
                kTarget,
                "failed to load the default window icon from the application icon resource: "
                "the icon is missing");
            return;
        }
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        const bool ok =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->bytes.data()),
                                    icon->bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
        if (ok) {
            gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader));
        } else {
            GErrorPtr owned(error);
            if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
            core::log::warn(
                kTarget,
                std::string("failed to load the default window icon from the application icon "
                            "resource: ") +
                    (error ? error->message : "unknown error"));
        }
        g_object_unref(loader);
    }

    void build_window() {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", options.data_dir.c_str(), "base-cache-directory",
            options.cache_dir.c_str(), nullptr);
        web_context.reset(webkit_web_context_new_with_website_data_manager(data));
        g_object_unref(data);
        webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(web_context.get(), std::string(kScheme).c_str(),
                                               &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security =
            webkit_web_context_get_security_manager(web_context.get());
        webkit_security_manager_register_uri_scheme_as_secure(security,
                                                              std::string(kScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                    std::string(kScheme).c_str());
        g_signal_connect(web_context.get(), "download-started",
                         G_CALLBACK(&Impl::on_download_started), this);

        content_manager.reset(webkit_user_content_manager_new());
        WebKitUserScript* script =
            webkit_user_script_new(detail::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_manager.get(), script);
        webkit_user_script_unref(script);
        g_signal_connect(content_manager.get(), "script-message-with-reply-received::sorvanel",
                         G_CALLBACK(&Impl::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager.get(), kHandlerName, nullptr);

        view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                         "user-content-manager", content_manager.get(), nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        if (!options.developer_tools) {
            // No "Inspect element" in the context menu of a release build.
            g_signal_connect(
                view, "context-menu",
                G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                               gpointer) -> gboolean { return TRUE; }),
                nullptr);
        }
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request),
                         this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        const WindowEntry& entry = context.window;
        gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), entry.width, entry.height);
        GdkGeometry geometry{};
        geometry.min_width = entry.min_width;
        geometry.min_height = entry.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        if (entry.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        set_icon();
        // The page keeps its own drag events; a file dropped on it would navigate
        // to a file address, which the navigation policy refuses.
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        g_signal_connect(window, "map-event", G_CALLBACK(&Impl::on_map), this);

        const std::string start = std::string(kOrigin) + "/" + entry.content;
        webkit_web_view_load_uri(view, start.c_str());
        gtk_widget_show_all(window);
    }

    void deliver_event(const std::string& name, const std::string& payload) {
        if (!view) return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        webkit_web_view_call_async_javascript_function(view, detail::kDeliverCall, -1, args,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }
};

// ---- CallReply ------------------------------------------------------------------------------

CallReply::CallReply(std::shared_ptr<State> state) : m_state(std::move(state)) {}

CallReply::~CallReply() {
    if (m_state) reject(text_json("the command ended without an answer"));
}

namespace {

void finish(const std::shared_ptr<CallReply::State>& state, std::string envelope) {
    {
        std::lock_guard lock(state->mutex);
        if (state->answered) return;
        state->answered = true;
    }
    state->queue->post([state, envelope = std::move(envelope)] {
        JSCValue* value = jsc_value_new_from_json(state->js, envelope.c_str());
        webkit_script_message_reply_return_value(state->reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(state->reply);
        g_object_unref(state->js);
    });
}

}  // namespace

void CallReply::resolve(std::string json) {
    if (m_state) finish(std::exchange(m_state, nullptr), envelope_ok(json));
}

void CallReply::reject(std::string json) {
    if (m_state) finish(std::exchange(m_state, nullptr), envelope_rejection(json));
}

// ---- Shell ----------------------------------------------------------------------------------

Shell::Shell(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Shell::~Shell() {
    // Threads that outlive the window (workers answering late, event emitters)
    // find the queue closed and their tasks are dropped.
    m_impl->queue->close();
    if (m_impl->window) gtk_widget_destroy(m_impl->window);
    // Let queued answers and WebKit's own clean-up run before the impl goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::unique_ptr<Shell> Shell::create(AppContext context, ShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
    auto impl = std::make_unique<Impl>();
    impl->context = std::move(context);
    impl->options = std::move(options);
    impl->target = std::make_shared<ShellHandle::Target>(ShellHandle::Target{impl.get()});
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::set_command_handler(CommandHandler handler) { m_impl->handler = std::move(handler); }
void Shell::set_test_hooks(TestHooks hooks) { m_impl->hooks = std::move(hooks); }
void Shell::on_exit(std::function<void()> callback) {
    m_impl->exit_callbacks.push_back(std::move(callback));
}
void Shell::create_main_window() { m_impl->build_window(); }
const AppContext& Shell::context() const { return m_impl->context; }

void Shell::set_title(const std::string& title) {
    if (m_impl->window) gtk_window_set_title(GTK_WINDOW(m_impl->window), title.c_str());
}

void ShellHandle::present() const {
    if (!m_queue) return;
    m_queue->post([impl = m_target->impl] {
        if (!impl->window) return;
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
    });
}

void ShellHandle::emit(std::string_view event, std::string payload_json) const {
    if (!m_queue) return;
    m_queue->post([impl = m_target->impl, name = std::string(event),
                   payload = std::move(payload_json)] { impl->deliver_event(name, payload); });
}

ShellHandle Shell::handle() const {
    ShellHandle h;
    h.m_queue = m_impl->queue;
    h.m_target = m_impl->target;
    return h;
}

void Shell::present() { handle().present(); }

void Shell::emit(std::string_view event, std::string payload_json) {
    handle().emit(event, std::move(payload_json));
}

void Shell::post_to_ui(std::function<void()> task) { m_impl->post(std::move(task)); }

void Shell::run() {
    m_impl->running = true;
    // A session that ends, or ^C in a terminal, closes the window the same
    // way the user would, so the exit handling runs.
    const auto on_signal = +[](gpointer self) -> gboolean {
        static_cast<Shell*>(self)->quit();
        return G_SOURCE_CONTINUE;
    };
    const guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, this),
                             g_unix_signal_add(SIGINT, on_signal, this),
                             g_unix_signal_add(SIGHUP, on_signal, this)};
    gtk_main();
    for (guint id : sources) g_source_remove(id);
    m_impl->running = false;
    m_impl->run_exit_callbacks();
}

void Shell::quit() {
    Impl* impl = m_impl.get();
    impl->post([impl] {
        if (impl->window) {
            impl->run_exit_callbacks();
            gtk_widget_destroy(impl->window);
        } else if (impl->running) {
            gtk_main_quit();
        }
    });
}

void Shell::show_error_box(const std::string& caption, const std::string& text) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace sorvanel::shell

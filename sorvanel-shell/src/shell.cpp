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

struct CallReply::State {
    Shell::Impl* impl;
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

    std::mutex queue_mutex;  // guards `queue` and `drain_scheduled`
    std::deque<std::function<void()>> queue;
    bool drain_scheduled = false;

    void post(std::function<void()> task) {
        bool schedule = false;
        {
            std::lock_guard lock(queue_mutex);
            queue.push_back(std::move(task));
            if (!drain_scheduled) drain_scheduled = schedule = true;
        }
        if (schedule)
            g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }

    static gboolean drain(gpointer self) {
        auto* impl = static_cast<Impl*>(self);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard lock(impl->queue_mutex);
            batch.swap(impl->queue);
            impl->drain_scheduled = false;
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

    // ---- page → host ---------------------------------------------------------------------

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) noexcept {
        static_cast<Impl*>(self)->handle_message(value, reply);
        return TRUE;
    }

    std::unique_ptr<CallReply> make_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto state = std::make_shared<CallReply::State>();
        state->impl = this;
        state->reply = webkit_script_message_reply_ref(reply);
        state->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
        return std::make_unique<CallReply>(std::move(state));
    }

    void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) noexcept {
        auto reply = make_reply(value, raw_reply);
        try {
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            const std::string origin =
                same_origin(uri) ? std::string(kOrigin) : std::string(uri ? uri : "");
            if (!jsc_value_is_string(value)) {
                reply->reject(text_json("the shell accepts only its own messages"));
                return;
            }
            GCharPtr text(jsc_value_to_string(value));
            Json message;
            try {
                message = Json::parse(text.get());
            } catch (const std::exception&) {
                reply->reject(text_json("the shell accepts only its own messages"));
                return;
            }
            const std::string op = message.value("op", std::string());
            const std::optional<ShellOp> known = op_of(op);
            if (!known || !context.capability.allows(*known, context.window.label, origin)) {
                reply->reject(text_json(op + " not allowed"));
                return;
            }
            switch (*known) {
                case ShellOp::Invoke:
                    return invoke(message, std::move(reply));
                case ShellOp::DialogOpen:
                case ShellOp::DialogSave:
                case ShellOp::DialogAsk:
                    return dialog(op, message.value("options", Json::object()), std::move(reply));
                case ShellOp::OpenUrl:
                    return open_url(message.value("url", std::string()), std::move(reply));
                case ShellOp::Listen:
                    return reply->resolve("null");
            }
        } catch (const std::exception& e) {
            reply->reject(text_json(e.what()));
        }
    }

    static std::optional<ShellOp> op_of(const std::string& op) {
        if (op == "invoke") return ShellOp::Invoke;
        if (op == "dialog.open") return ShellOp::DialogOpen;
        if (op == "dialog.save") return ShellOp::DialogSave;
        if (op == "dialog.ask") return ShellOp::DialogAsk;
        if (op == "opener.openUrl") return ShellOp::OpenUrl;
        return std::nullopt;
    }

    void invoke(const Json& message, std::unique_ptr<CallReply> reply) {
        PageCall call;
        call.command = message.value("command", std::string());
        call.window = context.window.label;
        if (auto it = message.find("bytes"); it != message.end() && it->is_array()) {
            std::vector<std::uint8_t> bytes;
            bytes.reserve(it->size());
            for (const Json& b : *it)
                bytes.push_back(static_cast<std::uint8_t>(b.get<unsigned>() & 0xFF));
            call.bytes = std::move(bytes);
            call.args = Json::object();
        } else {
            call.args = message.value("args", Json::object());
        }
        call.reply = std::move(reply);
        if (!handler) {
            call.reply->reject(text_json("Command " + call.command + " not found"));
            return;
        }
        handler(std::move(call));
    }

    void dialog(const std::string& op, const Json& options, std::unique_ptr<CallReply> reply) {
        if (hooks.dialog) {
            reply->resolve(json::dump_compact(hooks.dialog(op, options)));
            return;
        }
        if (op == "dialog.ask") return ask(options, std::move(reply));
        return choose_file(op == "dialog.save", options, std::move(reply));
    }

    void ask(const Json& options, std::unique_ptr<CallReply> reply) {
        const std::string kind = options.value("kind", std::string("info"));
        const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                    : kind == "error" ? GTK_MESSAGE_ERROR
                                                      : GTK_MESSAGE_QUESTION;
        GtkWidget* box =
            gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                   "%s", options.value("message", std::string()).c_str());
        gtk_window_set_title(GTK_WINDOW(box),
                             options.value("title", context.identity.product_name).c_str());
        gtk_dialog_add_button(GTK_DIALOG(box),
                              options.value("cancelLabel", std::string("Cancel")).c_str(),
                              GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), options.value("okLabel", std::string("OK")).c_str(),
                              GTK_RESPONSE_OK);
        const int response = gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        reply->resolve(response == GTK_RESPONSE_OK ? "true" : "false");
    }

    void choose_file(bool save, const Json& options, std::unique_ptr<CallReply> reply) {
        const bool folder = options.value("directory", false);
        const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(options.value("title", std::string()).c_str(),
                                        GTK_WINDOW(window), action, nullptr, nullptr);
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            const std::string name = options.value("defaultPath", std::string());
            if (!name.empty())
                gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
        }
        if (auto filters = options.find("filters");
            filters != options.end() && filters->is_array()) {
            for (const Json& f : *filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
                for (const Json& ext : f.value("extensions", Json::array()))
                    if (ext.is_string())
                        gtk_file_filter_add_pattern(filter,
                                                    ("*." + ext.get<std::string>()).c_str());
                gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
            }
        }
        const int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
        std::string answer = "null";
        if (response == GTK_RESPONSE_ACCEPT) {
            GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
            if (path) answer = text_json(path.get());
        }
        g_object_unref(chooser);
        reply->resolve(answer);
    }

    void open_url(const std::string& url, std::unique_ptr<CallReply> reply) {
        if (!Capability::url_allowed(url)) {
            reply->reject(text_json("only http and https addresses can be opened"));
            return;
        }
        if (hooks.open_url) {
            hooks.open_url(url);
            reply->resolve("null");
            return;
        }
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) {
            GErrorPtr owned(error);
            reply->reject(text_json(std::string("cannot open the address: ") +
                                    (error ? error->message : "")));
            return;
        }
        reply->resolve("null");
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
        // The page is not a drop target: a dropped file would otherwise be opened.
        gtk_drag_dest_unset(GTK_WIDGET(view));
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
    state->impl->post([state, envelope = std::move(envelope)] {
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

void Shell::present() {
    Impl* impl = m_impl.get();
    impl->post([impl] {
        if (!impl->window) return;
        gtk_window_deiconify(GTK_WINDOW(impl->window));
        gtk_window_present(GTK_WINDOW(impl->window));
    });
}

void Shell::emit(std::string_view event, std::string payload_json) {
    Impl* impl = m_impl.get();
    impl->post([impl, name = std::string(event), payload = std::move(payload_json)] {
        impl->deliver_event(name, payload);
    });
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
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace sorvanel::shell

#include "sorvanel/shell/shell.hpp"

#include "bridge_script.hpp"
#include "clipboard.hpp"
#include "dialogs.hpp"
#include "event_call.hpp"
#include "navigation.hpp"
#include "page_message.hpp"
#ifdef SORVANEL_TESTING
#include "page_driver.hpp"
#endif
#include "scheme.hpp"
#include "webkit_ptr.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/overloaded.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <variant>

// Threading: GTK and WebKit are touched only on the UI thread. Replies and
// events produced elsewhere are queued under a mutex and drained by one idle
// callback, so they reach the page in the order they were produced.

namespace sorvanel::shell {

namespace json = core::json;
using core::Overloaded;
using json::Json;

namespace {

constexpr const char* kTarget = "sorvanel_shell";
constexpr const char* kHandlerName = "sorvanel";

}  // namespace

// Tasks for the UI thread, queued from any thread and run in order by one idle
// source at a time. Once closed (on the UI thread, while the shell is torn
// down), new and pending tasks are dropped, so nothing reaches freed state.
//
// Events are gathered rather than posted one by one: a streamed answer emits
// hundreds of pieces a second, and each call into the page costs it a task
// and a render. They wait for the next frame interval and then reach the page
// in one call. A task posted while events wait goes behind them, so events
// and answers still reach the page in the order they were produced.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    using Events = std::vector<std::pair<std::string, std::string>>;  // name, payload
    static constexpr std::chrono::milliseconds kEventInterval{16};

    // Set once, before anything is posted: hands a batch of events to the
    // page. UI thread.
    void set_event_delivery(std::function<void(const Events&)> deliver) {
        m_deliver_events = std::move(deliver);
    }

    // Any thread. False when the queue is closed and `task` was dropped.
    bool post(std::function<void()> task) {
        bool schedule = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            take_events_locked();
            m_tasks.push_back(std::move(task));
            if (!m_scheduled) m_scheduled = schedule = true;
        }
        // Always through an idle source: invoking directly would run the task on
        // the calling thread whenever it could take the main context.
        if (schedule) schedule_drain();
        return true;
    }

    // Any thread. The event waits at most one frame interval.
    bool post_event(std::string name, std::string payload) {
        guint delay_ms = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_events.emplace_back(std::move(name), std::move(payload));
            if (m_event_timer_armed) return true;
            m_event_timer_armed = true;
            const auto since = std::chrono::steady_clock::now() - m_events_handed_at;
            if (since < kEventInterval)
                delay_ms = static_cast<guint>(
                    std::chrono::ceil<std::chrono::milliseconds>(kEventInterval - since).count());
        }
        g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, &UiQueue::on_event_timer,
                           new std::shared_ptr<UiQueue>(shared_from_this()),
                           [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
        return true;
    }

    // UI thread.
    void close() {
        std::deque<std::function<void()>> dropped;
        Events dropped_events;
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_tasks);
        dropped_events.swap(m_events);
    }

private:
    void schedule_drain() {
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain,
                        new std::shared_ptr<UiQueue>(shared_from_this()),
                        [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    }

    // Moves the waiting events into one task at the end of the queue.
    // Called with m_mutex held.
    void take_events_locked() {
        if (m_events.empty()) return;
        // Tasks run only from drain(), which holds the queue.
        m_tasks.push_back([this, events = std::move(m_events)] {
            if (m_deliver_events) m_deliver_events(events);
        });
        m_events.clear();
        m_events_handed_at = std::chrono::steady_clock::now();
    }

    static gboolean on_event_timer(gpointer data) {
        UiQueue& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
        bool schedule = false;
        {
            std::lock_guard lock(self.m_mutex);
            self.m_event_timer_armed = false;
            if (self.m_closed || self.m_events.empty()) return G_SOURCE_REMOVE;
            self.take_events_locked();
            if (!self.m_scheduled) self.m_scheduled = schedule = true;
        }
        if (schedule) self.schedule_drain();
        return G_SOURCE_REMOVE;
    }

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

    std::function<void(const Events&)> m_deliver_events;  // set before the first post

    std::mutex m_mutex;  // guards the fields below
    std::deque<std::function<void()>> m_tasks;
    Events m_events;  // waiting for the next frame interval
    std::chrono::steady_clock::time_point m_events_handed_at;
    bool m_event_timer_armed = false;
    bool m_scheduled = false;
    bool m_closed = false;
};

struct ShellHandle::Target {
    Shell::Impl* impl;  // used only by tasks, which run only while the queue is open
};

struct CallReply::State {
    std::shared_ptr<UiQueue> queue;
    // Released on the UI thread by the task that answers.
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> js;
    std::mutex mutex;
    bool answered = false;  // guarded by mutex
};

std::string event_batch_json(const std::vector<std::pair<std::string, std::string>>& events) {
    Json batch = Json::array();
    for (const auto& [name, payload] : events) batch.push_back(Json::array({name, payload}));
    return json::dump_compact(batch);
}

GVariantPtr event_arguments(const std::string& batch_json) {
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "batch", "s", batch_json.c_str());
    return GVariantPtr(g_variant_ref_sink(g_variant_dict_end(&dict)));
}

struct Shell::Impl {
    AppContext context;
    ShellOptions options;
    CommandHandler handler;
    TestHooks hooks;
    std::vector<std::function<void()>> exit_callbacks;

    GtkWidget* window = nullptr;    // observer: GTK owns toplevels until they are destroyed
    WebKitWebView* view = nullptr;  // observer: a child of window
    GObjectPtr<WebKitWebContext> web_context;
    GObjectPtr<WebKitUserContentManager> content_manager;
    bool running = false;

    std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
    std::shared_ptr<ShellHandle::Target> target;  // what handles point at

    Impl() {
        queue->set_event_delivery(
            [this](const UiQueue::Events& events) { deliver_events(events); });
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        // WebKit may keep the content manager beyond us; it must not call back.
        if (content_manager) g_signal_handlers_disconnect_by_data(content_manager.get(), this);
    }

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
        state->reply.reset(webkit_script_message_reply_ref(reply));
        state->js = GObjectPtr<JSCContext>::ref(jsc_value_get_context(value));
        return std::make_unique<CallReply>(std::move(state));
    }

    // Every path answers through `reply`, which stays here until it is handed
    // on, so a message of the wrong shape is refused rather than fatal.
    void handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) noexcept {
        std::unique_ptr<CallReply> reply;
        try {
            reply = make_reply(value, raw_reply);
            if (!jsc_value_is_string(value)) {
                reply->reject(text_json(kNotOurMessage));
                return;
            }
            // As bytes, so that a NUL inside the text cannot cut it short.
            GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
            const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
            PageRequest request =
                read_page_message(std::string_view(data ? data : "", size), uri ? uri : "",
                                  context.window.label, context.capability);
            bytes.reset();
            std::visit(Overloaded{
                           [&](PageRefusal& r) { reply->reject(text_json(r.text)); },
                           [&](InvokeRequest& r) { invoke(std::move(r), std::move(reply)); },
                           [&](DialogRequest& r) { dialog(r, *reply); },
                           [&](OpenUrlRequest& r) { open_url(r.url, *reply); },
                       },
                       request);
        } catch (const std::exception& e) {
            if (reply) reply->reject(text_json(e.what()));
        }
    }

    void invoke(InvokeRequest request, std::unique_ptr<CallReply> reply) {
        if (!handler) {
            reply->reject(text_json("Command " + request.command + " not found"));
            return;
        }
        PageCall call;
        call.command = std::move(request.command);
        call.args = std::move(request.args);
        call.bytes = std::move(request.bytes);
        call.window = context.window.label;
        call.reply = std::move(reply);
        handler(std::move(call));
    }

    void dialog(const DialogRequest& request, CallReply& reply) {
        if (hooks.dialog) {
            reply.resolve(json::dump_compact(hooks.dialog(op_name(request.op), request.options)));
            return;
        }
        if (const auto* ask = std::get_if<AskRequest>(&request.form)) {
            const bool ok = run_ask_dialog(GTK_WINDOW(window), *ask, context.identity.product_name);
            reply.resolve(ok ? "true" : "false");
            return;
        }
        const std::optional<std::string> path =
            run_file_dialog(GTK_WINDOW(window), std::get<FileRequest>(request.form));
        if (!path) {
            reply.resolve("null");
            return;
        }
        // A path the page could only receive altered must not be given to it.
        std::string answer;
        try {
            answer = Json(*path).dump();
        } catch (const std::exception& e) {
            reply.reject(text_json(e.what()));
            return;
        }
        reply.resolve(answer);
    }

    void open_url(const std::string& url, CallReply& reply) {
        if (hooks.open_url) {
            hooks.open_url(url);
            reply.resolve("null");
            return;
        }
        GError* error = nullptr;
        if (!gtk_show_uri_on_window(GTK_WINDOW(window), url.c_str(), GDK_CURRENT_TIME, &error)) {
            GErrorPtr owned(error);
            reply.reject(text_json(std::string("cannot open the address: ") +
                                   (owned ? owned->message : "")));
            return;
        }
        reply.resolve("null");
    }

    // ---- the window ------------------------------------------------------------------------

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

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
        auto* impl = static_cast<Impl*>(self);
        if (event != WEBKIT_LOAD_FINISHED || !impl->hooks.page_loaded) return;
        try {
            impl->hooks.page_loaded();
        } catch (const std::exception& e) {
            core::log::error(kTarget, "a page-loaded hook failed", {{"error", e.what()}});
        }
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
        constexpr const char* kIconFailure =
            "failed to load the default window icon from the application icon resource: ";
        auto icon = lookup_asset(context.icon, "/icon.png");
        if (!icon) {
            core::log::warn(kTarget, std::string(kIconFailure) + "the icon is missing");
            return;
        }
        GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
        GError* error = nullptr;
        const bool written = gdk_pixbuf_loader_write(
            loader.get(), reinterpret_cast<const guchar*>(icon->bytes.data()), icon->bytes.size(),
            &error);
        // A loader must be closed whether or not the write worked.
        const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
        GErrorPtr owned(error);
        if (written && closed) {
            gtk_window_set_icon(GTK_WINDOW(window), gdk_pixbuf_loader_get_pixbuf(loader.get()));
            return;
        }
        core::log::warn(kTarget,
                        std::string(kIconFailure) + (owned ? owned->message : "unknown error"));
    }

    void build_window() {
        // Without folders the web view keeps everything in memory: its network
        // process writes lazily, even after the window has gone, so no folder
        // made for one run could be cleaned up reliably.
        GObjectPtr<WebKitWebsiteDataManager> data(
            options.data_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", options.data_dir.c_str(),
                                                  "base-cache-directory", options.cache_dir.c_str(),
                                                  nullptr));
        web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
        webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        register_scheme(web_context.get(), context);
        refuse_downloads(web_context.get());

        content_manager.reset(webkit_user_content_manager_new());
        UserScriptPtr script(
            webkit_user_script_new(detail::kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content_manager.get(), script.get());
        g_signal_connect(content_manager.get(), "script-message-with-reply-received::sorvanel",
                         G_CALLBACK(&Impl::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content_manager.get(), kHandlerName, nullptr);

        view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                         "user-content-manager", content_manager.get(), nullptr));
        apply_page_policy(view, options.developer_tools ? DeveloperTools::On : DeveloperTools::Off,
                          &hooks.navigation_refused);
        // The interface is a flat page that software painting draws as well;
        // accelerated compositing, which this engine otherwise holds for the
        // whole run even where the page asks for none, costs the web process
        // some 100 MiB of GL surfaces and tiles (measured idle under Xvfb).
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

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
        if (hooks.page_loaded)
            g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);

        const std::string start = std::string(kOrigin) + "/" + entry.content;
        webkit_web_view_load_uri(view, start.c_str());
        gtk_widget_show_all(window);
    }

    void deliver_events(const UiQueue::Events& events) {
        if (!view || events.empty()) return;
        const GVariantPtr args = event_arguments(event_batch_json(events));
        webkit_web_view_call_async_javascript_function(view, detail::kDeliverCall, -1, args.get(),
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
    const bool posted = state->queue->post([state, envelope = std::move(envelope)] {
        GObjectPtr<JSCValue> value(jsc_value_new_from_json(state->js.get(), envelope.c_str()));
        webkit_script_message_reply_return_value(state->reply.get(), value.get());
        // Released here, on the UI thread, whichever thread drops the state last.
        state->reply.reset();
        state->js.reset();
    });
    if (!posted) {
        // The window is gone and this may be a worker thread, where the page's
        // objects must not be released; the process is ending, so they are
        // left to it.
        (void)state->reply.release();
        (void)state->js.release();
    }
}

}  // namespace

void CallReply::resolve(const std::string& json) {
    if (m_state) finish(std::exchange(m_state, nullptr), envelope_ok(json));
}

void CallReply::reject(const std::string& json) {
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
    // The web view paints in software (see build_window). Said through the
    // policy alone, the engine still probes the display's GPU stack when its
    // context is made, to choose a renderer it will not use: some 150 ms
    // before the page can even be asked for under Xvfb's software GL. The
    // engine's own switch skips the probe; a value the user set is kept. It
    // is set before the toolkit starts, while the program runs no other
    // thread that could read the environment meanwhile.
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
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

#ifdef SORVANEL_TESTING
void Shell::run_page_script(const std::string& body, std::function<void(PageScriptResult)> done) {
    shell::run_page_script(m_impl->view, body, std::move(done));
}

void Shell::save_snapshot(const std::string& png_path,
                          std::function<void(std::optional<std::string> error)> done) {
    shell::save_snapshot(m_impl->view, png_path, std::move(done));
}

void Shell::press_keys(const std::vector<std::string>& chords,
                       std::function<void(std::optional<std::string> error)> done) {
    shell::press_keys(m_impl->view, chords, std::move(done));
}

void Shell::resize_window(int width, int height) {
    if (m_impl->window) gtk_window_resize(GTK_WINDOW(m_impl->window), width, height);
}
#endif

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
    m_queue->post_event(std::string(event), std::move(payload_json));
}

void ShellHandle::read_clipboard(std::function<void(std::string text)> done) const {
    if (!m_queue) return;
    m_queue->post([done = std::move(done)]() mutable { clipboard::request_text(std::move(done)); });
}

void ShellHandle::write_clipboard(std::string text, std::function<void()> done) const {
    if (!m_queue) return;
    m_queue->post([text = std::move(text), done = std::move(done)] {
        clipboard::set_text(text);
        done();
    });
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
    run_error_box(caption, text);
}

}  // namespace sorvanel::shell

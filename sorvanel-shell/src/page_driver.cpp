/*
 * Drives the page from outside: runs scripts in it, writes pictures of it and types keys into it.
 * Each operation moves its state to the heap and passes it to WebKit or a GLib timer as user data,
 * and the last callback takes it back and frees it. Results and failures reach the caller through
 * the done function. A null view is answered at once, before the call returns, while other
 * operations answer later from the main loop.
 */
#include "page_driver.hpp"

#include "glib_ptr.hpp"

#include "sorvanel/core/log.hpp"

#include <cairo.h>
#include <gtk/gtk.h>

#include <exception>
#include <memory>
#include <string_view>
#include <utility>

// Both operations are asynchronous in WebKit: the callback owns the `done`
// function through the user data, so it is released exactly once, also when
// the view goes away first (WebKit then finishes the call with an error).

namespace sorvanel::shell {

namespace {

constexpr const char* kTarget = "sorvanel_shell";

template <class Result>
using Done = std::function<void(Result)>;

// Carries the path along with the callback, because the file is written only when WebKit has the
// picture ready.
struct SnapshotRequest {
    std::string path;
    Done<std::optional<std::string>> done;
};

// Hands `result` over; a throwing test callback must not unwind into WebKit.
template <class Result>
void deliver(const Done<Result>& done, Result result) noexcept {
    try {
        done(std::move(result));
    } catch (const std::exception& e) {
        core::log::error(kTarget, "a page driver callback failed", {{"error", e.what()}});
    }
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Done<PageScriptResult>> done(static_cast<Done<PageScriptResult>*>(data));
    // The C call needs a plain pointer to fill; GErrorPtr takes it over right after, so every
    // return below frees it.
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    PageScriptResult answer;
    if (!value) {
        // A null value means the call failed, for instance because the script threw; the fixed
        // text stands in when no error was set.
        answer.error = error ? error->message : "the script ended without a value";
    } else if (jsc_value_is_undefined(value.get())) {
        // Undefined has no JSON form, so a script without a return statement answers "null", while
        // "return 1 + 1" answers "2".
        answer.json = "null";
    } else {
        GCharPtr text(jsc_value_to_json(value.get(), 0));
        if (text)
            answer.json = text.get();
        else
            answer.error = "the script's value cannot be written as JSON";
    }
    deliver(*done, std::move(answer));
}

void on_snapshot_done(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
    GError* raw_error = nullptr;
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
    GErrorPtr error(raw_error);
    if (!surface) {
        // The type is spelled out because the template could not deduce an optional from a plain
        // string or from nullopt.
        deliver<std::optional<std::string>>(
            request->done, std::string(error ? error->message : "no snapshot was taken"));
        return;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface, request->path.c_str());
    // Released before the status is looked at, so both the failing and the successful path give
    // the surface back.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        deliver<std::optional<std::string>>(
            request->done, "cannot write " + request->path + ": " + cairo_status_to_string(status));
        return;
    }
    deliver<std::optional<std::string>>(request->done, std::nullopt);
}

}  // namespace

// The body runs as an async function in the page's default script world, with no arguments and no
// way to cancel it.
void run_page_script(WebKitWebView* view, const std::string& body,
                     std::function<void(PageScriptResult)> done) {
    if (!view) {
        deliver(done, PageScriptResult{std::nullopt, "the window is gone"});
        return;
    }
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        &on_script_done, new Done<PageScriptResult>(std::move(done)));
}

void save_snapshot(WebKitWebView* view, const std::string& png_path,
                   std::function<void(std::optional<std::string> error)> done) {
    if (!view) {
        deliver<std::optional<std::string>>(done, std::string("the window is gone"));
        return;
    }
    // Takes only the part now visible in the view, not the full length of a page that scrolls.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &on_snapshot_done,
                                 new SnapshotRequest{png_path, std::move(done)});
}

namespace {

// Long enough for the web process to take in one key before the next.
constexpr guint kKeyPauseMs = 60;

// The key value starts as the void symbol, which parse_chord also treats as no key at all.
struct KeyChord {
    guint keyval = GDK_KEY_VoidSymbol;
    GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// "Tab", "shift+Tab", "ctrl+n", "Return", "space", "a": modifiers first,
// then a key's X name.
std::optional<KeyChord> parse_chord(std::string_view text) {
    KeyChord chord;
    // Takes one modifier off the front in each round. "ctrl+shift+n" first leaves "shift+n", then
    // "n", with both masks set. A plus at the very end does not count as a separator and stays in
    // the key name.
    for (std::size_t plus = text.find('+');
         plus != std::string_view::npos && plus + 1 < text.size(); plus = text.find('+')) {
        const std::string_view modifier = text.substr(0, plus);
        if (modifier == "ctrl")
            chord.modifiers = static_cast<GdkModifierType>(chord.modifiers | GDK_CONTROL_MASK);
        else if (modifier == "shift")
            chord.modifiers = static_cast<GdkModifierType>(chord.modifiers | GDK_SHIFT_MASK);
        else if (modifier == "alt")
            chord.modifiers = static_cast<GdkModifierType>(chord.modifiers | GDK_MOD1_MASK);
        else
            return std::nullopt;
        text.remove_prefix(plus + 1);
    }
    // Key names are case-sensitive: "Tab" is known, "tab" is not. The copy is needed because GDK
    // wants a terminated string and a view has no such end.
    chord.keyval = gdk_keyval_from_name(std::string(text).c_str());
    if (chord.keyval == GDK_KEY_VoidSymbol || chord.keyval == 0) return std::nullopt;
    return chord;
}

// Through the display's own queue, so the window takes the key as it takes
// one typed: the toplevel hands it to the focused view, and the view to the
// page.
void put_key(GtkWidget* widget, const KeyChord& chord) {
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gtk_widget_get_display(widget);
    // A widget that is not realized has no window, so the key is dropped without an error.
    if (!window || !display) return;
    guint16 code = 0;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    // Looks up a physical key that produces this value and takes the first match. If there is none
    // the code stays 0 and the event still carries the key value.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), chord.keyval, &keys,
                                          &count) &&
        count > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    // Press and release are both sent, so the key does not seem held down. Modifiers travel only
    // as state bits in these two events and get no key events of their own.
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // The event owns this reference, and gdk_event_free gives it back.
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = static_cast<guint>(chord.modifiers);
        event->key.keyval = chord.keyval;
        event->key.hardware_keycode = code;
        if (keyboard) gdk_event_set_device(event, keyboard);
        // The queue keeps its own copy, so this event can be freed right after.
        gdk_event_put(event);
        gdk_event_free(event);
    }
}

// Holds the view until the last key, so a window closed meanwhile leaves
// the keys nowhere rather than freed.
struct KeyPresses {
    // Takes a reference that the destructor drops; a copy would drop it twice, which is why
    // copying is deleted.
    explicit KeyPresses(GtkWidget* widget) : view(GTK_WIDGET(g_object_ref(widget))) {}
    ~KeyPresses() { g_object_unref(view); }
    KeyPresses(const KeyPresses&) = delete;
    KeyPresses& operator=(const KeyPresses&) = delete;

    GtkWidget* view;
    std::vector<KeyChord> chords;
    // Index of the chord to press on the next tick; when it equals the number of chords, all have
    // been sent.
    std::size_t next = 0;
    Done<std::optional<std::string>> done;
};

// Timer callback that sends one chord per tick. With two chords, the ticks at about 60 and 120 ms
// press them and the one at about 180 ms reports success, so the last key also gets its pause.
gboolean press_next(gpointer data) {
    auto* presses = static_cast<KeyPresses*>(data);
    if (presses->next == presses->chords.size()) {
        // Frees the state on leaving this block, so the timer must be removed here: another tick
        // would read freed memory.
        std::unique_ptr<KeyPresses> owned(presses);
        deliver<std::optional<std::string>>(owned->done, std::nullopt);
        return G_SOURCE_REMOVE;
    }
    put_key(presses->view, presses->chords[presses->next++]);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// Parses the whole list before any key is sent, so a bad chord at the end means that none is
// pressed. An empty list still succeeds, after one pause.
void press_keys(WebKitWebView* view, const std::vector<std::string>& chords,
                std::function<void(std::optional<std::string> error)> done) {
    if (!view) {
        deliver<std::optional<std::string>>(done, std::string("the window is gone"));
        return;
    }
    auto presses = std::make_unique<KeyPresses>(GTK_WIDGET(view));
    for (const auto& text : chords) {
        const auto chord = parse_chord(text);
        if (!chord) {
            deliver<std::optional<std::string>>(done, "no such key: " + text);
            return;
        }
        presses->chords.push_back(*chord);
    }
    // Moved only now, because the refusal in the loop above still needs the callback.
    presses->done = std::move(done);
    // A key goes to the widget that holds the window's focus.
    gtk_widget_grab_focus(presses->view);
    // From here the timer owns the state, and press_next frees it after the last chord.
    g_timeout_add(kKeyPauseMs, &press_next, presses.release());
}

}  // namespace sorvanel::shell

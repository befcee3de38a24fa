#include "page_driver.hpp"

#include "glib_ptr.hpp"

#include "sorvanel/core/log.hpp"

#include <cairo.h>

#include <exception>
#include <memory>
#include <utility>

// Both operations are asynchronous in WebKit: the callback owns the `done`
// function through the user data, so it is released exactly once, also when
// the view goes away first (WebKit then finishes the call with an error).

namespace sorvanel::shell {

namespace {

constexpr const char* kTarget = "sorvanel_shell";

template <class Result>
using Done = std::function<void(Result)>;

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
    GError* raw_error = nullptr;
    GObjectPtr<JSCValue> value(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), result, &raw_error));
    GErrorPtr error(raw_error);
    PageScriptResult answer;
    if (!value) {
        answer.error = error ? error->message : "the script ended without a value";
    } else if (jsc_value_is_undefined(value.get())) {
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
        deliver<std::optional<std::string>>(
            request->done, std::string(error ? error->message : "no snapshot was taken"));
        return;
    }
    const cairo_status_t status = cairo_surface_write_to_png(surface, request->path.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        deliver<std::optional<std::string>>(
            request->done, "cannot write " + request->path + ": " + cairo_status_to_string(status));
        return;
    }
    deliver<std::optional<std::string>>(request->done, std::nullopt);
}

}  // namespace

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
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &on_snapshot_done,
                                 new SnapshotRequest{png_path, std::move(done)});
}

}  // namespace sorvanel::shell

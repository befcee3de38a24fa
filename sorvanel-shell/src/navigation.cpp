/*
 * Keeps the web view on the interface's own pages through WebKit settings and signal handlers.
 * Navigations, new windows and responses all pass through one policy handler, which either settles
 * the decision itself or leaves it to WebKit. Permission requests and context menus have small
 * handlers of their own on the view, while downloads are caught on the web context. A handler that
 * returns TRUE has dealt with the signal, and FALSE lets the default handling go on.
 */
#include "navigation.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/shell/context.hpp"

namespace sorvanel::shell {

namespace {

constexpr const char* kTarget = "sorvanel_shell";

using RefusedHook = std::function<void(const std::string&)>;

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) noexcept {
    // Null when the caller gave no hook; the function it points to may also be empty, so both are
    // tested before the call.
    const auto* refused = static_cast<const RefusedHook*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // A request without an address fails this test as well and is refused, with an empty
            // string passed to the hook.
            if (uri && is_own_address(uri)) return FALSE;  // default handling: allowed
            core::log::debug(kTarget, "refused a navigation away from the interface");
            if (refused && *refused) {
                try {
                    (*refused)(uri ? uri : "");
                } catch (const std::exception& e) {
                    core::log::error(kTarget, "a navigation hook failed", {{"error", e.what()}});
                }
            }
            // Returning TRUE without settling the decision would leave the navigation pending, so
            // the refusal is stated first.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // Refused whatever the address, even one of our own, and without telling the hook.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);  // would become a download
                return TRUE;
            }
            // WebKit can show this type itself, so its default handling loads it.
            return FALSE;
        }
        default:
            return FALSE;
    }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                               gpointer) noexcept {
    // The answer is given at once and does not depend on the kind of permission, so no prompt
    // appears.
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) noexcept {
    return TRUE;  // no menu at all, so no "Inspect element"
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) noexcept {
    webkit_download_cancel(download);
}

}  // namespace

// Connect once for each view: a second call would add every handler again, and the hook would then
// hear each refusal twice.
void apply_page_policy(WebKitWebView* view, DeveloperTools tools,
                       const std::function<void(const std::string&)>* navigation_refused) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, tools == DeveloperTools::On);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // With developer tools on, the normal menu stays, since it is the way to the inspector.
    if (tools == DeveloperTools::Off)
        g_signal_connect(view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);
    // The cast only removes const to fit the untyped user data; the handler casts it back to const
    // before use.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy),
                     const_cast<std::function<void(const std::string&)>*>(navigation_refused));
    g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
}

// The signal belongs to the context, so one connection covers the views that share it.
void refuse_downloads(WebKitWebContext* web_context) {
    g_signal_connect(web_context, "download-started", G_CALLBACK(&on_download_started), nullptr);
}

}  // namespace sorvanel::shell

#pragma once

// What the page may not do: leave our own origin, open windows, start
// downloads, or be granted any permission (camera, location, notifications…).

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace sorvanel::shell {

enum class DeveloperTools { Off, On };

// UI thread. `navigation_refused`, when set, hears each refused address; it
// must outlive `view`.
void apply_page_policy(WebKitWebView* view, DeveloperTools tools,
                       const std::function<void(const std::string&)>* navigation_refused);

// UI thread. Downloads are cancelled as they start.
void refuse_downloads(WebKitWebContext* web_context);

}  // namespace sorvanel::shell

#pragma once

// Test builds only: what a test program needs to drive the real page the way
// a person would, and to keep pictures of it. The shipped window never runs a
// script of its own choosing in the page; only the test interface reaches
// these.

#include "sorvanel/shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::shell {

// UI thread. `body` runs in the page's own world as an async function body.
void run_page_script(WebKitWebView* view, const std::string& body,
                     std::function<void(PageScriptResult)> done);

// UI thread. The visible part of the view, written as PNG to `png_path`.
void save_snapshot(WebKitWebView* view, const std::string& png_path,
                   std::function<void(std::optional<std::string> error)> done);

// UI thread. Presses and releases each key of `chords` in the view as the
// keyboard would, one after the other with a pause between, then calls
// `done` (with why, when a name is no key).
void press_keys(WebKitWebView* view, const std::vector<std::string>& chords,
                std::function<void(std::optional<std::string> error)> done);

}  // namespace sorvanel::shell

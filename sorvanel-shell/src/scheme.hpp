#pragma once

// Serves the embedded interface under our own scheme. Every page answer
// carries the content-security policy; nothing is read from disk.

#include "sorvanel/shell/context.hpp"

#include <webkit2/webkit2.h>

namespace sorvanel::shell {

// UI thread. `context` must outlive `web_context`'s requests (the shell's own
// context does: it outlives the web view).
void register_scheme(WebKitWebContext* web_context, const AppContext& context);

}  // namespace sorvanel::shell

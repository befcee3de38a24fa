#pragma once

// Owners for the GTK and WebKit resources that are not plain GObjects.

#include "glib_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace sorvanel::shell {

using ScriptReplyPtr = GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = GOwned<WebKitUserScript, webkit_user_script_unref>;
// A toplevel widget (a dialog) that ends with its owner: GTK keeps
// toplevels alive until they are destroyed, so the owner destroys it.
using ToplevelPtr = GOwned<GtkWidget, gtk_widget_destroy>;

}  // namespace sorvanel::shell

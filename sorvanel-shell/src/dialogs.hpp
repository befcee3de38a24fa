#pragma once

// The dialogs the page may ask for, and the error box shown before any
// window exists. Each blocks in its own main loop until answered.

#include "glib_ptr.hpp"
#include "page_message.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <string_view>

namespace sorvanel::shell {

// UI thread. True when the person chose the OK button.
bool run_ask_dialog(GtkWindow* parent, const AskRequest& ask, std::string_view default_title);

// UI thread. The chosen path, or nothing when the dialog was cancelled.
std::optional<std::string> run_file_dialog(GtkWindow* parent, const FileRequest& request);

// A chooser filter from the page's filter.
GObjectPtr<GtkFileFilter> make_file_filter(const FileFilter& filter);

// UI thread, GTK initialised. A modal error box with one OK button.
void run_error_box(const std::string& caption, const std::string& text);

}  // namespace sorvanel::shell

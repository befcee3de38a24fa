#include "clipboard.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace sorvanel::shell::clipboard {

namespace {

using Done = std::function<void(std::string)>;

void on_text(GtkClipboard*, const gchar* text, gpointer data) noexcept {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    try {
        (*done)(text ? std::string(text) : std::string());
    } catch (...) {
        // The waiting side times out; nothing here may unwind into GTK.
    }
}

}  // namespace

void request_text(std::function<void(std::string text)> done) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The request answers through the loop instead of a nested one, so tasks
    // queued behind it keep their order.
    gtk_clipboard_request_text(board, &on_text, new Done(std::move(done)));
}

void set_text(const std::string& text) {
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
}

}  // namespace sorvanel::shell::clipboard

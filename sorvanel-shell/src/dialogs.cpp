/*
 * Turns the page's dialog requests into GTK dialogs and their responses into plain values. Each
 * run function builds its dialog, waits in a nested loop and destroys or releases it through its
 * owner on return. Other main loop work can therefore run while a caller is still waiting here.
 * File filters are built separately and handed to the chooser before it is shown.
 */
#include "dialogs.hpp"

#include "webkit_ptr.hpp"

namespace sorvanel::shell {

bool run_ask_dialog(GtkWindow* parent, const AskRequest& ask, std::string_view default_title) {
    const GtkMessageType type = ask.kind == AskKind::Warning ? GTK_MESSAGE_WARNING
                                : ask.kind == AskKind::Error ? GTK_MESSAGE_ERROR
                                                             : GTK_MESSAGE_QUESTION;
    // Only a missing title falls back to the default; one that is present but empty is used as it
    // is.
    const std::string title = ask.title ? *ask.title : std::string(default_title);
    // The message goes in as an argument to "%s", so a percent sign in the page's text is shown
    // and not read as a format.
    ToplevelPtr box(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                           ask.message.c_str()));
    gtk_window_set_title(GTK_WINDOW(box.get()), title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box.get()), ask.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box.get()), ask.ok_label.c_str(), GTK_RESPONSE_OK);
    // Closing the box by its frame or with Escape gives another response than OK, so it counts as
    // a no.
    return gtk_dialog_run(GTK_DIALOG(box.get())) == GTK_RESPONSE_OK;
}

GObjectPtr<GtkFileFilter> make_file_filter(const FileFilter& filter) {
    // A new filter is floating; the owner sinks it so that it holds the one
    // reference, and the chooser takes a reference of its own.
    GObjectPtr<GtkFileFilter> out(GTK_FILE_FILTER(g_object_ref_sink(gtk_file_filter_new())));
    gtk_file_filter_set_name(out.get(), filter.name.c_str());
    for (const std::string& pattern : filter.patterns)
        gtk_file_filter_add_pattern(out.get(), pattern.c_str());
    return out;
}

std::optional<std::string> run_file_dialog(GtkWindow* parent, const FileRequest& request) {
    const GtkFileChooserAction action =
        request.mode == FileDialogMode::Save         ? GTK_FILE_CHOOSER_ACTION_SAVE
        : request.mode == FileDialogMode::OpenFolder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                     : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The null labels leave the platform's own wording on the accept and cancel buttons.
    GObjectPtr<GtkFileChooserNative> chooser(
        gtk_file_chooser_native_new(request.title.c_str(), parent, action, nullptr, nullptr));
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
    if (request.mode == FileDialogMode::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
        // Only a save dialog can propose a name for a file that does not exist yet; an empty one
        // leaves the field alone.
        if (!request.default_name.empty())
            gtk_file_chooser_set_current_name(as_chooser, request.default_name.c_str());
    }
    for (const FileFilter& f : request.filters)
        gtk_file_chooser_add_filter(as_chooser, make_file_filter(f).get());
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    GCharPtr path(gtk_file_chooser_get_filename(as_chooser));
    // A choice without a local path has no file name, and the caller sees it as a cancelled
    // dialog.
    if (!path) return std::nullopt;
    return std::string(path.get());
}

// With a single button the response carries no information, so it is dropped. The null parent lets
// the box appear without a main window.
void run_error_box(const std::string& caption, const std::string& text) {
    ToplevelPtr box(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                           GTK_BUTTONS_OK, "%s", text.c_str()));
    gtk_window_set_title(GTK_WINDOW(box.get()), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box.get()));
}

}  // namespace sorvanel::shell

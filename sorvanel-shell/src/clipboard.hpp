#pragma once

// The system clipboard's text, through GTK. UI thread only: the shell's
// handle posts these onto the UI queue.

#include <functional>
#include <optional>
#include <string>

namespace sorvanel::shell::clipboard {

// Asks for the text without blocking the loop: `done` runs later on the UI
// thread with the text, empty when the clipboard holds none.
void request_text(std::function<void(std::string text)> done);

// Takes the clipboard with `text`; it stays offered while the program runs.
void set_text(const std::string& text);

}  // namespace sorvanel::shell::clipboard

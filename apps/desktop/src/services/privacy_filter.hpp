#pragma once

// Small filters that keep private data out of what the program writes for
// others to read: log lines built from outside text and paths shown with the
// home folder as ~.

#include <string>
#include <string_view>

namespace sorvanel::desktop::support {

// One short log line from outside text: quoted spans are replaced by a quoted
// ellipsis (an unclosed quote drops the rest), tabs and line breaks become
// blanks, the ends are trimmed, the home folder becomes ~ wherever it appears
// and anything past 400 characters is cut and marked with "…".
std::string log_safe_text(std::string_view text);

// The text with a leading home folder (`HOME`, else `USERPROFILE`; at least
// two bytes, byte-exact prefix) replaced by ~.
std::string display_path(std::string_view path);

// The text with the home folder (as display_path finds it) replaced by ~
// wherever it appears: an error text names a path in its middle.
std::string hide_home(std::string_view text);

}  // namespace sorvanel::desktop::support

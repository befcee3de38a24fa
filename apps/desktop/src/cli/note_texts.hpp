#pragma once

// The English sentences for the keys a load plan, a memory budget, a model
// assessment, a recommendation and a switch plan carry as notes
// ("runtime.note.kv_cache_quantised", "hardware.budget.from_available",
// "models.reason.model_unknown", "runtime.switch.will_stop_current"), so the
// console prints what the window shows instead of the keys.

#include "sorvanel/llama/switch.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace sorvanel::desktop::cli {

// One sentence under the key the window's English table files it under.
using NoteText = std::pair<std::string_view, std::string_view>;

// Every sentence the console borrows from the window, placeholders
// ("{{size}}") left in.
std::span<const NoteText> note_texts();

// The sentence for `key`, or the key itself when it has none.
std::string_view note_text(std::string_view key);

// The sentences for `keys`, one a line, each line after the first indented
// by `indent` spaces so it stands under the first; `when_empty` for none.
std::string note_lines(std::span<const std::string> keys, std::size_t indent,
                       std::string_view when_empty = "none");

// The sentence for one of `plan`'s notes ("runtime.switch.…"), its figures
// filled in as the window's switch dialog fills them; the key itself when it
// has none.
std::string switch_note_text(const llama::runtime::SwitchPlan& plan, std::string_view note);

}  // namespace sorvanel::desktop::cli

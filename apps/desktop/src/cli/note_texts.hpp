#pragma once

// The English sentences for the keys a load plan and a memory budget carry
// as notes ("runtime.note.kv_cache_quantised", "hardware.budget.from_available"),
// so the console prints what the window shows instead of the keys.

#include <string>
#include <string_view>

namespace sorvanel::desktop::cli {

// The sentence for `key`, or the key itself when it has none.
std::string_view note_text(std::string_view key);

}  // namespace sorvanel::desktop::cli

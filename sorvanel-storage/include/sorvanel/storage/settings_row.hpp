#pragma once

// The settings record in its row of the `settings` table. The row holds the
// whole record as one compact JSON text and is only ever replaced as a whole.
//
// A stored text that no longer decodes (damaged by hand, written by a newer
// build) loads as the default record, but it is first copied to the row
// `app_settings.unreadable` and reported, so the next save does not destroy
// the user's only copy of it.

#include "sorvanel/core/settings.hpp"
#include "sorvanel/storage/storage.hpp"

#include <string>
#include <string_view>

namespace sorvanel::storage {

inline constexpr std::string_view kSettingsKey = "app_settings";
inline constexpr std::string_view kUnreadableSettingsKey = "app_settings.unreadable";

// The stored form: one line, all 18 keys in declared order.
std::string serialize_settings(const core::AppSettings& settings);

// Any thread. The normalised record; the defaults when there is no row or
// its text does not decode. Storage error when the row cannot be read.
core::AppSettings load_settings(Storage& storage);

// Any thread. As load_settings, but a row that cannot be read gives the
// defaults after a warning in the log naming `purpose`: for callers that
// only tune what they do by a setting and must go on without it.
core::AppSettings try_load_settings(Storage& storage, std::string_view purpose);

// Any thread. Stores a normalised copy of `settings` over the whole row.
void save_settings(Storage& storage, const core::AppSettings& settings);

}  // namespace sorvanel::storage

#pragma once

// The stored side of the file agent's folder grants (table `agent_grants`).
// Deciding what may be granted, and enforcing the grants, is the agent's.

#include "sorvanel/core/folder_grant.hpp"
#include "sorvanel/storage/storage.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace sorvanel::storage {

// Any thread. Every grant, oldest first, each with `available` freshly
// checked (an existing folder; a missing path, a file or an unreadable entry
// give false). Nothing partial on failure. The folders are looked at after
// the database is released, so a hung network mount holds up only this call.
std::vector<core::FolderGrant> list_agent_grants(Storage& storage);

// Any thread. A new path becomes a new, enabled row with the grant's id,
// label and created_at. A path already granted keeps its id and created_at,
// is enabled again and takes the new label. `enabled` and `available` of the
// argument are not used.
void upsert_agent_grant(Storage& storage, const core::FolderGrant& grant);

// Any thread. Removing an id that has no row is not an error.
void delete_agent_grant(Storage& storage, std::string_view id);

// Any thread. Sets `enabled` of the grant with that id; the number of rows
// changed (0 for an unknown id).
std::int64_t set_agent_grant_enabled(Storage& storage, std::string_view id, bool enabled);

}  // namespace sorvanel::storage

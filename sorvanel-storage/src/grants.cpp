/*
 * Keeps the folder grants in the agent_grants table, each call holding the storage lock while its
 * statement runs. Whether a folder still exists is not stored but worked out on every listing.
 * Paths are unique, so granting one again revives its row.
 */
#include "sorvanel/storage/grants.hpp"

#include <filesystem>
#include <system_error>

namespace sorvanel::storage {
namespace {

bool is_existing_folder(const std::string& path) {
    std::error_code ec;
    // With the error code overload, a missing or unreadable path gives false instead of throwing,
    // so one bad grant cannot fail the listing.
    return std::filesystem::is_directory(path, ec);
}

}  // namespace

std::vector<core::FolderGrant> list_agent_grants(Storage& storage) {
    std::vector<core::FolderGrant> grants;
    {
        // Held for this block only, so the disk checks below don't keep other database users
        // waiting.
        auto db = lock(storage);
        Statement select(db.connection(),
                         "SELECT id, path, label, enabled, created_at FROM agent_grants ORDER BY "
                         "created_at ASC");
        while (select.step()) {
            core::FolderGrant grant;
            grant.id = select.text(0);
            grant.path = select.text(1);
            grant.label = select.text(2);
            grant.enabled = select.flag(3);
            grant.created_at = select.integer(4);
            grants.push_back(std::move(grant));
        }
    }
    for (auto& grant : grants) grant.available = is_existing_folder(grant.path);
    return grants;
}

void upsert_agent_grant(Storage& storage, const core::FolderGrant& grant) {
    auto db = lock(storage);
    // A repeated path keeps its old id and created_at: granting /a as id 2 over id 1 leaves id 1.
    // The caller's enabled flag is ignored.
    Statement upsert(db.connection(),
                     "INSERT INTO agent_grants (id, path, label, enabled, created_at) "
                     "VALUES (?1, ?2, ?3, 1, ?4) "
                     "ON CONFLICT(path) DO UPDATE SET enabled = 1, label = excluded.label");
    upsert.bind_text(1, grant.id)
        .bind_text(2, grant.path)
        .bind_text(3, grant.label)
        .bind_int(4, grant.created_at);
    upsert.execute();
}

void delete_agent_grant(Storage& storage, std::string_view id) {
    auto db = lock(storage);
    Statement remove(db.connection(), "DELETE FROM agent_grants WHERE id = ?1");
    remove.bind_text(1, id);
    remove.execute();
}

std::int64_t set_agent_grant_enabled(Storage& storage, std::string_view id, bool enabled) {
    auto db = lock(storage);
    Statement update(db.connection(), "UPDATE agent_grants SET enabled = ?1 WHERE id = ?2");
    update.bind_int(1, enabled ? 1 : 0).bind_text(2, id);
    update.execute();
    // Read before the lock is released; 0 means no grant has this id.
    return db.connection().changes();
}

}  // namespace sorvanel::storage

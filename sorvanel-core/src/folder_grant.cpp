/*
 * Turns a folder grant into JSON; its creation key is camel-case createdAt, unlike the created_at
 * of conversations and messages.
 */
#include "sorvanel/core/folder_grant.hpp"

namespace sorvanel::core {

json::Json to_json(const FolderGrant& grant) {
    json::Json out = json::Json::object();
    out["id"] = grant.id;
    out["path"] = grant.path;
    out["label"] = grant.label;
    out["enabled"] = grant.enabled;
    out["createdAt"] = grant.created_at;
    out["available"] = grant.available;
    return out;
}

}  // namespace sorvanel::core

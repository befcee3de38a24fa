#pragma once

// A folder the user granted to the file agent for reading. The database keeps
// the grant; whether its folder still exists is worked out again each time the
// grants are read, so a folder that comes back is usable again at once.

#include "sorvanel/core/json.hpp"

#include <cstdint>
#include <string>

namespace sorvanel::core {

struct FolderGrant {
    std::string id;     // random UUID v4 of the first grant of this path
    std::string path;   // canonical path as text; unique among grants
    std::string label;  // shown name, the folder's last component
    bool enabled = true;
    std::int64_t created_at = 0;  // Unix seconds of the first grant
    bool available = false;       // an existing folder when read; never stored

    bool operator==(const FolderGrant&) const = default;
};

// {"id", "path", "label", "enabled", "createdAt", "available"}
json::Json to_json(const FolderGrant& grant);

}  // namespace sorvanel::core

#pragma once

// A database that SQLite reports as damaged once it reads the messages: one
// conversation with enough messages to fill a few pages, closed, then the
// first page of the messages table overwritten with garbage, as a bad sector
// would leave it. The schema page stays sound, so the file still opens.

#include "sorvanel/core/chat.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/database.hpp"
#include "sorvanel/storage/storage.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace sorvanel::desktop::testing {

inline void write_damaged_database(const std::filesystem::path& file) {
    {
        auto db = storage::open(file);
        const std::string id = storage::create_conversation(*db, "Damaged below").id;
        for (int i = 0; i < 20; ++i)
            storage::append_message(*db, id, core::Role::User,
                                    "hello number " + std::to_string(i) + std::string(300, 'z'));
    }
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    {
        auto db = storage::open(file, std::chrono::milliseconds{0});
        auto locked = storage::lock(*db);
        auto query = locked->prepare(
            "SELECT rootpage, (SELECT page_size FROM pragma_page_size()) FROM sqlite_master "
            "WHERE name = 'messages'");
        ASSERT_TRUE(query.step());
        page = query.integer(0);
        page_size = query.integer(1);
    }
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<std::size_t>(page_size), '\xa5');
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

}  // namespace sorvanel::desktop::testing

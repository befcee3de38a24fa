// Opening, listing and closing documents, and the library's two limits.

#include "sorvanel/documents/library.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace sorvanel::documents::library {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Each test gets its own empty library and folder, so the limits on count and characters start
// from zero.
class LibraryTest : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& text) {
        fs::path path = m_folder.path() / name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path is returned. Binary mode writes the text byte for
        // byte, which the size checks rely on.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Json open(const fs::path& path) { return open_document(m_library, path.string()); }
    // Gives the error message, or "opened" when the library accepted the file. In that second case
    // the document stays in the library.
    std::string refusal(std::string_view path) {
        try {
            open_document(m_library, path);
        } catch (const core::CoreError& error) {
            return error.message();
        }
        return "opened";
    }

    test_support::ScratchFolder m_folder{"library"};
    Library m_library;
};

TEST_F(LibraryTest, RefusesPathsThatNameNoReadableFile) {
    EXPECT_EQ(refusal(""), "no file was chosen");
    EXPECT_EQ(refusal("  \t"), "no file was chosen");
    EXPECT_EQ(refusal("docs"), "a document is opened by its full path");
    const std::string missing = (m_folder.path() / "missing.txt").string();
    // The leading blank is not trimmed away: the path then no longer starts at the root and is
    // refused as relative.
    EXPECT_EQ(refusal(" " + missing), "a document is opened by its full path");
    EXPECT_EQ(refusal(missing), missing + " cannot be opened: No such file or directory");
    // For a folder the message shows the canonical path, with symbolic links resolved, so the
    // expected text is resolved in the same way.
    EXPECT_EQ(refusal(m_folder.path().string()),
              fs::canonical(m_folder.path()).string() + " is not a file");
    EXPECT_TRUE(m_library.documents.empty());
}

TEST_F(LibraryTest, OpensSummarisesAndClosesADocument) {
    const Json summary = open(write("notes.md", "# Title\n\nHello w\u00f6rld"));
    const std::string id = summary["id"];
    // The prefix "doc-" takes 4 of the 36 characters and leaves 32 for the rest.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(id.starts_with("doc-"));
    summary.at("opened_at").get<std::int64_t>();
    Json expected = summary;
    expected["opened_at"] = 0;
    EXPECT_EQ(expected.dump(),
              R"({"id":")" + id +
                  R"(","name":"notes.md","format":"markdown","size_bytes":21,"characters":20,)"
                  R"("words":4,"estimated_tokens":6,"state":{"kind":"ready"},"opened_at":0})");
    EXPECT_EQ(document_text(m_library.documents, id), "# Title\n\nHello w\u00f6rld");

    // The same file twice is two documents.
    const std::string second = open(write("notes.md", "other"))["id"];
    EXPECT_NE(second, id);
    close_document(m_library, id);
    EXPECT_EQ(list_documents(m_library).size(), 1u);
    // An id that was already closed is reported just like one that never existed.
    for (const std::string& gone : {id, std::string("doc-never")}) {
        try {
            close_document(m_library, gone);
            ADD_FAILURE();
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::NotFound);
            EXPECT_EQ(error.message(), "document " + gone);
        }
    }
}

TEST_F(LibraryTest, KeepsAtMostTwentyDocuments) {
    const fs::path path = write("a.txt", "a");
    std::string first;
    // The same path is opened twenty times, as each opening counts separately. The variable ends
    // up with the id of the last one, and closing a single document is enough to free a place.
    for (int i = 0; i < 20; ++i) first = open(path)["id"];
    // Refused before the file is read: the reader would refuse an empty file.
    EXPECT_EQ(refusal(write("empty.txt", "").string()),
              "Sorvanel keeps 20 documents open at once. Close one first.");
    close_document(m_library, first);
    EXPECT_NO_THROW(open(path));
}

TEST_F(LibraryTest, KeepsAtMostFourMillionCharacters) {
    // Two million characters is the most a single text keeps, so two such files reach the total
    // exactly. One further character would make 4,000,001.
    const fs::path big = write("big.txt", std::string(2'000'000, 'x'));
    open(big);
    open(big);  // exactly 4,000,000 in all
    EXPECT_EQ(refusal(write("one.txt", "y").string()),
              "one.txt does not fit alongside the documents already open. Close one first.");
}

TEST_F(LibraryTest, MarksACutTextAsTruncated) {
    // One character over the limit is cut off, and the summary counts what was kept, not what the
    // file held.
    const Json summary = open(write("long.txt", std::string(2'000'001, 'z')));
    EXPECT_EQ(summary["state"]["kind"], "truncated");
    EXPECT_EQ(summary["characters"], 2'000'000u);
}

TEST_F(LibraryTest, ListsNewestFirstAndTheSameSecondById) {
    // Entries are put into the map directly because the test needs chosen ids and times. The
    // newest, at 9, comes first, and the two at 5 follow in id order, a before b, although b was
    // inserted first.
    for (const auto& [id, opened] : std::vector<std::pair<std::string, std::int64_t>>{
             {"doc-b", 5}, {"doc-a", 5}, {"doc-c", 9}}) {
        OpenDocument document;
        document.id = id;
        document.opened_at = opened;
        m_library.documents.emplace(id, document);
    }
    const Json listed = list_documents(m_library);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], "doc-c");
    EXPECT_EQ(listed[1]["id"], "doc-a");
    EXPECT_EQ(listed[2]["id"], "doc-b");
    EXPECT_EQ(list_documents(*std::make_unique<Library>()).dump(), "[]");
}

}  // namespace
}  // namespace sorvanel::documents::library

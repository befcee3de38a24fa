/*
 * Checks how support for a model architecture is read out of the bytes of a llama library, from
 * the search in one file up to the choice of file beside a server. A name that stands whole
 * between zeros is Supported, one that only ends a longer string is Unknown, and one found in
 * neither way is NotSupported. A library that is missing or can't be read also gives Unknown. The
 * tests write small files into a scratch folder of their own, so no real library is needed.
 */
#include "sorvanel/llama/architectures.hpp"

#include "sorvanel/test_support/fake_llama_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace sorvanel::llama::architectures {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;
using enum ArchitectureSupport;

// The stream is a temporary that closes at the end of the statement, so the bytes are on file
// before a search opens it. The view carries its length, so zeros inside are written too.
void put(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

using namespace std::string_literals;

// The string table of a current libllama, as its linker leaves it: the
// shorter names that end a longer one are not stored on their own.
const std::string kStrings =
    "\x7f"
    "ELF\0\0llama\0llama4\0rwkv6qwen2\0deepseek-r1-qwen\0"
    "chatglm4\0nomic-bert\0arwkv7\0gemma3\0"s;

// The name qwen2 occurs only as the end of rwkv6qwen2, so it may be a shared tail and stays
// Unknown. The name lla begins llama but ends no string, so it is NotSupported, as are the empty
// name and one of 65 characters.
TEST(LibrarySearch, WholeStringsTailsAndAbsentNames) {
    ScratchFolder scratch;
    const fs::path library = scratch.path() / "libllama.so";
    put(library, kStrings);
    const struct {
        std::string name;
        ArchitectureSupport answer;
    } cases[] = {
        {"llama", Supported},  {"llama4", Supported}, {"gemma3", Supported},
        {"qwen2", Unknown},    {"bert", Unknown},     {"glm4", Unknown},
        {"rwkv7", Unknown},    {"qwen", Unknown},     {"falcon", NotSupported},
        {"lla", NotSupported}, {"", NotSupported},    {std::string(65, 'a'), NotSupported},
    };
    for (const auto& c : cases) EXPECT_EQ(library_supports(library, c.name), c.answer) << c.name;
}

TEST(LibrarySearch, AMatchAcrossTheBoundaryOfTwoReadsIsFound) {
    ScratchFolder scratch;
    const fs::path library = scratch.path() / "libllama.so";
    // Reads are 256 KiB long; put the name across the first boundary, and the
    // zero before it exactly at the end of the first read.
    for (const std::size_t zero_at : {262'143u, 262'141u, 262'140u}) {
        // The replacement is as long as the eight bytes it covers, so the file keeps its size. The
        // first read ends with offset 262143: a zero at 262141 leaves q and w in the first read
        // and en2 in the second.
        std::string bytes(600'000, 'x');
        bytes.replace(zero_at, 8, "\0qwen2\0\0"s);
        put(library, bytes);
        EXPECT_EQ(library_supports(library, "qwen2"), Supported) << zero_at;
        // The byte before the tail is q, not zero, and the search has to know that even when the
        // two lie in different reads.
        EXPECT_EQ(library_supports(library, "wen2"), Unknown) << zero_at;
    }
}

// NotSupported is the answer of a file that was read and lacks the name, so it must not be given
// here.
TEST(LibrarySearch, WhatCannotBeReadIsUnknown) {
    ScratchFolder scratch;
    EXPECT_EQ(library_supports(scratch.path() / "missing.so", "llama"), Unknown);
    EXPECT_EQ(library_supports(scratch.path(), "llama"), Unknown);  // a folder
}

TEST(LibraryFiles, NamesThatCount) {
    const std::vector<fs::path> listing{
        "/x/libllama.so",    "/x/libllama.so.0",    "/x/LLAMA.DLL",   "/x/llama.dll",
        "/x/libllama.dylib", "/x/libllama.0.dylib", "/x/libllama.a",  "/x/libggml.so",
        "/x/libllama.",      "/x/libllama-x.so",    "/x/libllama.sox"};
    // The matches keep the order of the listing and the case of letters counts. Text after .so is
    // not examined, which is why libllama.sox is in the result.
    EXPECT_EQ(
        find_backend_library(listing),
        (std::vector<fs::path>{"/x/libllama.so", "/x/libllama.so.0", "/x/llama.dll",
                               "/x/libllama.dylib", "/x/libllama.0.dylib", "/x/libllama.sox"}));
}

TEST(ServerFolder, TheRegularLibraryIsReadBeforeItsLinks) {
    ScratchFolder scratch;
    const binary::BackendInfo server{(scratch.path() / "llama-server").string(), "v"};
    // The links say "falcon", the file does not: only the file may be read.
    put(scratch.path() / "decoy.so", "\0falcon\0"s);
    fs::create_symlink(scratch.path() / "decoy.so", scratch.path() / "libllama.so");
    fs::create_symlink(scratch.path() / "decoy.so", scratch.path() / "libllama.so.0");
    put(scratch.path() / "libllama.so.0.0.1", kStrings);
    // Reading either link first would turn both answers round, since the decoy holds falcon and
    // not llama.
    EXPECT_EQ(architecture_supported(server, "llama"), Supported);
    EXPECT_EQ(architecture_supported(server, "falcon"), NotSupported);
}

TEST(ServerFolder, NoServerNoLibraryOrTheWrongCaseIsUnknown) {
    ScratchFolder scratch;
    const binary::BackendInfo server{(scratch.path() / "llama-server").string(), "v"};
    EXPECT_EQ(architecture_supported(std::nullopt, "llama"), Unknown);
    EXPECT_EQ(architecture_supported(server, "llama"), Unknown);
    put(scratch.path() / "LLAMA.DLL", kStrings);
    EXPECT_EQ(architecture_supported(server, "llama"), Unknown);
    EXPECT_EQ(
        architecture_supported(binary::BackendInfo{"/nonexistent/dir/llama-server", "v"}, "llama"),
        Unknown);
    // No library counts in this folder, yet the answer is not Unknown: the empty name is turned
    // down before any file matters.
    EXPECT_EQ(architecture_supported(server, ""), NotSupported);
}

}  // namespace
}  // namespace sorvanel::llama::architectures

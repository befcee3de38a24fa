/*
 * Checks how a CoreError is turned into the short codes and texts shown to users and logs. A table
 * drives error_code through message phrases and kinds, and the remaining tests follow an error
 * through context wrapping, its display text, its conversion to a command error and the hints for
 * a program that failed to start. The expected system texts are those of Linux.
 */
#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;

namespace {

// The name becomes part of the generated test name, so it must be unique in the table and consist
// of letters, digits and underscores.
struct CodeCase {
    const char* name;
    ErrorKind kind;
    const char* message;
    const char* code;
};

class ErrorCode : public testing::TestWithParam<CodeCase> {};

TEST_P(ErrorCode, FollowsPhrasesThenKind) {
    const auto& c = GetParam();
    // No command code of its own is given here, so the result rests on message and kind alone.
    EXPECT_EQ(sorvanel::core::error_code(CoreError(c.kind, c.message)), c.code);
}

// Phrases for a full disk are looked for first, in upper or lower case, and win for Storage,
// InvalidInput and Io alike. Network phrases come next and count for Io, not for Runtime.
// Otherwise the kind gives the code. Error number 28 must match as a whole, so 280 stays "io", and
// so do 39 and 112, which have other meanings on Linux.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorCode,
    testing::Values(
        CodeCase{"storage_full", ErrorKind::Storage, "database or disk is full", "disk_full"},
        CodeCase{"capitals", ErrorKind::InvalidInput, "write failed: NOT ENOUGH SPACE ON THE DISK",
                 "disk_full"},
        CodeCase{"enospc", ErrorKind::Io, "No space left on device (os error 28)", "disk_full"},
        CodeCase{"edquot", ErrorKind::Io, "Disk quota exceeded (os error 122)", "disk_full"},
        CodeCase{"error_280", ErrorKind::Io, "strange failure (os error 280)", "io"},
        CodeCase{"linux_39_is_not_full", ErrorKind::Io, "Directory not empty (os error 39)", "io"},
        CodeCase{"linux_112_is_not_full", ErrorKind::Io, "Host is down (os error 112)", "io"},
        CodeCase{"full_beats_network", ErrorKind::Io, "cannot reach host: No space left on device",
                 "disk_full"},
        CodeCase{"network", ErrorKind::Io, "cannot reach huggingface.co", "network"},
        CodeCase{"stalled", ErrorKind::Io, "the connection stalled", "network"},
        CodeCase{"ended", ErrorKind::Io, "the download ended unexpectedly", "network"},
        CodeCase{"access_denied", ErrorKind::Io, "Permission denied (os error 13)", "io"},
        CodeCase{"runtime_not_network", ErrorKind::Runtime, "the connection stalled", "runtime"},
        CodeCase{"not_found", ErrorKind::NotFound, "x", "not_found"},
        CodeCase{"permission", ErrorKind::PermissionDenied, "x", "permission_denied"},
        CodeCase{"unsupported", ErrorKind::Unsupported, "x", "unsupported"},
        CodeCase{"memory", ErrorKind::InsufficientMemory, "x", "insufficient_memory"},
        CodeCase{"plugin", ErrorKind::Plugin, "x", "plugin"},
        CodeCase{"storage", ErrorKind::Storage, "locked", "storage"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoreError, DisplayAndCommandErrorCarryThePrefix) {
    const CoreError e = CoreError::not_found("conversation abc");
    EXPECT_EQ(e.display(), "not found: conversation abc");
    EXPECT_STREQ(e.what(), "not found: conversation abc");
    const auto ce = sorvanel::core::to_command_error(e);
    // Without an own code the command error takes the code from error_code and the full display
    // text, prefix included.
    EXPECT_EQ(ce.code, "not_found");
    EXPECT_EQ(ce.message, "not found: conversation abc");
    EXPECT_EQ(CoreError::insufficient_memory("x").display(), "not enough memory: x");
}

TEST(CoreError, ContextWrapsTheMessage) {
    // The context goes in front of the message and the kind stays, so the display text has its
    // prefix once, at the very start.
    const CoreError e = sorvanel::core::error_from_io(ENOENT).with_context("cannot open log");
    EXPECT_EQ(e.kind(), ErrorKind::Io);
    EXPECT_EQ(e.display(), "io error: cannot open log: No such file or directory (os error 2)");
}

// The interface gets the error's own code and bare message; the console and
// the logs, reading the kind, keep its code and prefix, also through a
// context wrap. A full disk in the message does not replace the own code.
TEST(CoreError, AnOwnCommandCodeReachesTheInterfaceOnly) {
    const CoreError e(ErrorKind::Runtime, "cannot write the clip: No space left on device",
                      "voice.audio");
    EXPECT_EQ(sorvanel::core::to_command_error(e),
              (sorvanel::core::CommandError{"voice.audio",
                                            "cannot write the clip: No space left on device"}));
    // The own code is ignored here: the phrase in the message still decides, as it does for an
    // error without one.
    EXPECT_EQ(sorvanel::core::error_code(e), "disk_full");
    EXPECT_EQ(e.display(), "runtime error: cannot write the clip: No space left on device");

    const CoreError wrapped = e.with_context("recording");
    // Wrapping has to carry the own code along, or the interface would fall back to "disk_full"
    // and a prefixed message.
    EXPECT_EQ(sorvanel::core::to_command_error(wrapped),
              (sorvanel::core::CommandError{
                  "voice.audio", "recording: cannot write the clip: No space left on device"}));
    // An empty own code counts as none, so the code comes from the kind.
    EXPECT_EQ(sorvanel::core::to_command_error(CoreError(ErrorKind::NotFound, "x", "")).code,
              "not_found");
}

TEST(ExplainSpawnFailure, PicksTheHintByErrorKind) {
    const std::string missing = sorvanel::core::explain_spawn_failure("llama-server", ENOENT);
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for a prefix. More text may follow the hint.
    EXPECT_EQ(missing.rfind("cannot start llama-server: No such file or directory (os error 2). "
                            "The executable or a required dependency is missing.",
                            0),
              0u)
        << missing;
    EXPECT_NE(sorvanel::core::explain_spawn_failure("x", EACCES)
                  .find(". The operating system denied access."),
              std::string::npos);
    // ENOMEM stands for the error numbers without a hint of their own, which get the general
    // advice.
    EXPECT_NE(
        sorvanel::core::explain_spawn_failure("x", ENOMEM).find(". Check the runtime dependencies"),
        std::string::npos);
}

}  // namespace

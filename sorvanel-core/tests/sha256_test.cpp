/*
 * Checks the SHA-256 digest against fixed lowercase hex results, taken in one call and fed byte by
 * byte, and checks that a finished object refuses further use.
 */
#include "sorvanel/core/sha256.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sorvanel::core {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sha256::of(c.input), c.digest) << c.input;
        Sha256 pieces;
        // The empty input makes no update, so finish alone must give its digest. The 56-byte input
        // leaves no room for the length in its first 64-byte block, so padding spills into a
        // second.
        for (char byte : c.input) pieces.update(&byte, 1);
        EXPECT_EQ(pieces.finish(), c.digest) << c.input;
    }
}

TEST(Sha256, UseAfterFinishIsAMisuse) {
    Sha256 digest;
    digest.update("abc");
    (void)digest.finish();
    EXPECT_THROW(digest.update("more"), std::logic_error);
    EXPECT_THROW((void)digest.finish(), std::logic_error);
}

}  // namespace
}  // namespace sorvanel::core

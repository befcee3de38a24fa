/*
 * Pins how a relative path is joined to a plug-in's root folder, and the exact message for each
 * form that is refused. Both tests turn a thrown CoreError into its display text, so one
 * comparison checks the refusal and its reason together. The first drives the whole join, the
 * second the check of a single component.
 */
#include "sorvanel/plugins/paths.hpp"

#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

namespace {

using sorvanel::core::CoreError;
using namespace sorvanel::plugins::registry;

// An accepted path gives a plain word instead of throwing, so a missing refusal shows up as a text
// mismatch.
std::string refusal(std::string_view relative) {
    try {
        (void)safe_join("/data/plugins/x", relative);
        return "accepted";
    } catch (const CoreError& e) {
        return e.display();
    }
}

TEST(SafeJoin, JoinsNamesAndRefusesEveryWayOut) {
    const std::filesystem::path root = "/data/plugins/x";
    EXPECT_EQ(safe_join(root, "bin/plugin.wasm"), root / "bin" / "plugin.wasm");
    EXPECT_EQ(safe_join(root, "bin\\plugin.wasm"), root / "bin" / "plugin.wasm");
    EXPECT_EQ(safe_join(root, "./plugin.wasm"), root / "plugin.wasm");
    // Empty components drop out, so doubled and trailing slashes do not change the result.
    EXPECT_EQ(safe_join(root, "a//b/"), root / "a" / "b");
    EXPECT_EQ(safe_join(root, ""), root);
    EXPECT_EQ(safe_join("/data/plugins/x/", "a"), std::filesystem::path("/data/plugins/x/a"));

    EXPECT_EQ(refusal("../x.wasm"), "permission denied: path traversal rejected: ../x.wasm");
    EXPECT_EQ(refusal("a/../../x"), "permission denied: path traversal rejected: a/../../x");
    EXPECT_EQ(refusal("/etc/passwd"), "permission denied: rooted path rejected: /etc/passwd");
    EXPECT_EQ(refusal("\\x"), "permission denied: rooted path rejected: \\x");
    EXPECT_EQ(refusal("C:\\x"), "permission denied: absolute path is not allowed: C:\\x");
    EXPECT_EQ(refusal("//server/share"),
              "permission denied: absolute path is not allowed: //server/share");
    // A drive letter without a slash after it counts as rooted, while "C:\x" above counts as
    // absolute.
    EXPECT_EQ(refusal("C:x"), "permission denied: rooted path rejected: C:x");
    EXPECT_EQ(refusal("bin/.cache/x.wasm"), "invalid input: unsafe path component: .cache");
    EXPECT_EQ(refusal("a\xff"), "invalid input: non-utf8 path");
    EXPECT_EQ(refusal(std::string(129, 'a')), "invalid input: path component too long");
}

TEST(PathComponent, ChecksInOrder) {
    EXPECT_EQ(check_path_component(std::string(128, 'a')), std::string(128, 'a'));
    const auto text = [](std::string_view c) {
        try {
            (void)check_path_component(c);
            return std::string("accepted");
        } catch (const CoreError& e) {
            return e.display();
        }
    };
    EXPECT_EQ(text(""), "invalid input: empty path component");
    // These 129 dots break both the length rule and the leading-dot rule; the message shows that
    // length is checked first.
    EXPECT_EQ(text(std::string(129, '.')), "invalid input: path component too long");
    EXPECT_EQ(text("."), "invalid input: unsafe path component: .");
    EXPECT_EQ(text(".a/b"), "invalid input: unsafe path component: .a/b");
    // The explicit length keeps the NUL inside the view, and the NUL is reported as a separator.
    EXPECT_EQ(text(std::string_view("a\0b", 3)),
              std::string("invalid input: path separator in component: a") + '\0' + "b");
}

}  // namespace

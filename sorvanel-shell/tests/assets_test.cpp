#include "sorvanel/shell/assets.hpp"
#include "sorvanel/shell/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace sorvanel::shell;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe)) out += buf.data();
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

}  // namespace

TEST(PackedAssets, DecompressToTheSourceFolderByteForByte) {
    const AssetTable table = generated::interface_assets();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(SORVANEL_TEST_PAGE)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string key =
            "/" + fs::relative(entry.path(), SORVANEL_TEST_PAGE).generic_string();
        SCOPED_TRACE(key);
        const auto served = lookup_asset(table, key);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->bytes, read_file(entry.path()));
    }
    EXPECT_EQ(table.assets.size(), files);
    EXPECT_EQ(lookup_asset(table, "/index.html")->content_type, "text/html");
    EXPECT_EQ(lookup_asset(table, "/app.js")->content_type, "text/javascript");
    EXPECT_FALSE(lookup_asset(table, "/missing.js").has_value());
    EXPECT_FALSE(lookup_asset(table, "index.html").has_value());
}

TEST(PackedAssets, ScriptHashesMatchOpenssl) {
    const auto hashes = generated::interface_assets().hashes();
    ASSERT_EQ(hashes.size(), 1u);
    const std::string expected =
        run("openssl dgst -sha256 -binary '" SORVANEL_TEST_PAGE "/app.js' | base64 -w0");
    EXPECT_EQ(hashes[0], "'sha256-" + expected + "'");
    EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(ContentSecurityPolicy, DirectivesInOrderWithScriptHashes) {
    AppContext ctx;
    ctx.assets = generated::interface_assets();
    const std::string policy = ctx.content_security_policy();
    const std::string hash = ctx.assets.hashes().at(0);
    EXPECT_EQ(policy,
              "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self' " +
                  hash +
                  "; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
                  "frame-ancestors 'none'");
}

TEST(Capability, OnlyTheMainPageMayCallAndOnlyWebAddressesOpen) {
    const Capability cap;
    EXPECT_TRUE(cap.allows(ShellOp::Invoke, "main", kOrigin));
    EXPECT_FALSE(cap.allows(ShellOp::Invoke, "other", kOrigin));
    EXPECT_FALSE(cap.allows(ShellOp::Invoke, "main", "https://example.org"));
    struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/x?y#z", true}, {"HTTP://EXAMPLE.ORG", true}, {"http://", false},
        {"file:///etc/passwd", false},       {"mailto:a@b.c", false},      {"tel:123", false},
        {"javascript:alert(1)", false},      {"https://a b", false},       {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(Capability::url_allowed(c.url), c.allowed);
    }
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    const AppContext ctx = create_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_context();
    });
    EXPECT_GE(stack, 8u * 1024u * 1024u);
    EXPECT_EQ(ctx.window.width, 1180);
    EXPECT_EQ(ctx.identity.product_name, "Sorvanel");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWith101) {
    EXPECT_EXIT(create_context_on_thread([]() -> AppContext { throw std::runtime_error("boom"); }),
                testing::ExitedWithCode(101),
                "the generated application context failed during its creation");
}

/*
 * Checks the packed page assets against the folder they came from, then the policy and permission
 * rules, the packer program as a build step, and the thread that creates the application context.
 * SORVANEL_TEST_PAGE names the source folder and SORVANEL_PACKER the program; both must be defined
 * when this is compiled. Expected contents and digests come from a second source, the file on disk
 * or the openssl command, so that the packed table is not compared with itself. The tests share no
 * state and need no order among themselves.
 */
#include "sorvanel/shell/assets.hpp"

#include "test_page.hpp"

#include "sorvanel/shell/context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace sorvanel::shell;
using sorvanel::shell::test_page::test_context;
using sorvanel::shell::test_page::test_page_assets;

namespace {

// A file that cannot be opened reads as an empty string, so a missing output fails the text
// comparison instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns what the command printed, without trailing newlines. The exit status is not looked at: a
// command that fails gives empty or short text, and the caller's comparison shows it.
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
    const AssetTable table = test_page_assets();
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(SORVANEL_TEST_PAGE)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        // Keys are the path below the folder with a leading slash and forward slashes, so app.js
        // at its top becomes "/app.js".
        const std::string key =
            "/" + fs::relative(entry.path(), SORVANEL_TEST_PAGE).generic_string();
        SCOPED_TRACE(key);
        const auto served = lookup_asset(table, key);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->bytes, read_file(entry.path()));
    }
    // The loop proves that each file has an asset; equal counts prove that the table holds nothing
    // beyond those files.
    EXPECT_EQ(table.assets.size(), files);
    EXPECT_EQ(lookup_asset(table, "/index.html")->content_type, "text/html");
    EXPECT_EQ(lookup_asset(table, "/app.js")->content_type, "text/javascript");
    EXPECT_FALSE(lookup_asset(table, "/missing.js").has_value());
    EXPECT_FALSE(lookup_asset(table, "index.html").has_value());
}

TEST(PackedAssets, ScriptHashesMatchOpenssl) {
    const auto hashes = test_page_assets().hashes();
    ASSERT_EQ(hashes.size(), 1u);
    // The macro must be a string literal, because it is joined to its neighbours at compile time.
    // -w0 keeps the base64 text on one line.
    const std::string expected =
        run("openssl dgst -sha256 -binary '" SORVANEL_TEST_PAGE "/app.js' | base64 -w0");
    EXPECT_EQ(hashes[0], "'sha256-" + expected + "'");
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters; with "sha256-" (7) and two
    // quotes that makes 53.
    EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(ContentSecurityPolicy, DirectivesInOrderWithScriptHashes) {
    AppContext ctx;
    ctx.assets = test_page_assets();
    const std::string policy = ctx.content_security_policy();
    // The digest itself is checked by the test above; here only its place in the policy matters.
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
    EXPECT_TRUE(is_own_address("sorvanel://localhost/index.html"));
    // The slash after the host is required, which is also what keeps "localhostile" from passing
    // as a longer form of the same host.
    EXPECT_FALSE(is_own_address("sorvanel://localhost"));
    EXPECT_FALSE(is_own_address("sorvanel://localhostile/"));
    EXPECT_FALSE(is_own_address("https://localhost/"));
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

TEST(Packer, ListsEveryFileAndFolderItReadSoThatChangesRepack) {
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("sorvanel-pack-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in" / "assets");
    std::ofstream(dir / "in" / "index.html") << "<html></html>";
    std::ofstream(dir / "in" / "assets" / "a b.js") << "1";
    const std::string packer = SORVANEL_PACKER;
    const std::string out = (dir / "out.cpp").string();
    const std::string depfile = (dir / "out.d").string();
    // The shared start of the command: packer, input folder, output file. Each use adds the
    // function name and, where wanted, the depfile.
    const std::string command = "'" + packer + "' '" + (dir / "in").string() + "' '" + out + "' ";
    EXPECT_EQ(std::system((command + "ns::fn '" + depfile + "'").c_str()), 0);
    const std::string deps = read_file(depfile);
    EXPECT_EQ(deps.rfind(out + ":", 0), 0u) << deps;
    // One input a line, a blank in a name escaped.
    const auto listed = [&](const std::string& path) {
        // Entries end in a backslash that continues the rule, except the last one, so both endings
        // count.
        return deps.find("  " + path + " \\\n") != std::string::npos ||
               deps.find("  " + path + "\n") != std::string::npos;
    };
    // Folders must be listed as well, since adding or removing a file changes the folder and none
    // of the files already listed.
    for (const fs::path& p : {dir / "in", dir / "in" / "assets", dir / "in" / "index.html"})
        EXPECT_TRUE(listed(p.string())) << p << "\n" << deps;
    EXPECT_TRUE(listed((dir / "in" / "assets").string() + "/a\\ b.js")) << deps;
    EXPECT_NE(read_file(out).find("namespace ns {\nsorvanel::shell::AssetTable fn()"),
              std::string::npos);

    // A name without its namespace, and a folder that is not there, fail the build.
    EXPECT_NE(std::system((command + "fn 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system(("'" + packer + "' '" + (dir / "none").string() + "' '" + out +
                           "' ns::fn 2>/dev/null")
                              .c_str()),
              0);
    fs::remove_all(dir);
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // The callable runs on the new thread, so it measures that thread's stack. Writing to a local
    // by reference works because the context is only returned after the callable has finished.
    const AppContext ctx = create_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return test_context();
    });
    EXPECT_GE(stack, 8u * 1024u * 1024u);
    EXPECT_EQ(ctx.window.width, 1180);
    EXPECT_EQ(ctx.identity.product_name, "Shell Test");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWith101) {
    // The statement runs in a child process, so the exit ends only that child; the text is matched
    // against its error output.
    EXPECT_EXIT(create_context_on_thread([]() -> AppContext { throw std::runtime_error("boom"); }),
                testing::ExitedWithCode(101),
                "the generated application context failed during its creation");
}

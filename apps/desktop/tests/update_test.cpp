/*
 * Checks the update check in two layers. The first feeds manifest texts straight to the parser and
 * the version comparison, so the rules are tested without a connection. The second runs the whole
 * fetch against an HTTPS server on the loopback address, which each test fills with its own
 * answers before asking. Both start from the feed made by `feed_at`, whose version is the one
 * compared against. Failures are told apart by kind: a text that is no version is invalid input,
 * while an unreachable feed or unreadable answer is an input/output error.
 */
#include "services/update.hpp"

#include "command_harness.hpp"
#include "fake_hub.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/curl_api.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace sorvanel::desktop {
namespace {

namespace fs = std::filesystem;
using core::json::Json;

// ---- the manifest rules, without a network ----

update::Feed feed_at(std::string current = "1.1.0-beta.5") {
    // The addresses use the reserved .test domain, so they cannot resolve to a real host. The
    // network tests replace the manifest address and keep the download page.
    update::Feed feed;
    feed.manifest_url = "https://updates.example.test/latest.json";
    feed.download_page = "https://updates.example.test/download";
    feed.current_version = std::move(current);
    return feed;
}

// Takes the same two steps on a body that a fetch would have to take: read the manifest, then
// compare. Errors from either step reach the caller.
update::UpdateCheck judge_body(const std::string& body) {
    return update::judge(update::read_manifest(body), feed_at());
}

struct VersionCase {
    const char* name;
    const char* manifest;
    const char* latest;
    bool newer;
};
// GoogleTest finds this overload through the type's namespace and prints the case by name instead
// of dumping the bytes of its pointers.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class ChosenVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ChosenVersion, IsComparedWithTheBuiltInOne) {
    const auto check = judge_body(GetParam().manifest);
    EXPECT_EQ(check.latest, GetParam().latest);
    EXPECT_EQ(check.newer_available, GetParam().newer);
    EXPECT_EQ(check.current, "1.1.0-beta.5");
    EXPECT_EQ(check.download_page, "https://updates.example.test/download");
}

// Beta numbers compare as numbers, so beta.10 is above beta.5 although it sorts lower as text.
// Build metadata counts here: "+2" ranks above the same version without it. An entry for the
// running platform replaces the general version even when it is lower, so 9.0.0 with linux-x64 at
// 1.0.0 gives 1.0.0 and no update. Blanks around a version are removed, but a leading "v" stays in
// the reported text.
INSTANTIATE_TEST_SUITE_P(
    Manifests, ChosenVersion,
    ::testing::Values(
        VersionCase{"ReleaseRanksAboveItsBeta", R"({"version":"1.1.0"})", "1.1.0", true},
        VersionCase{"SameVersion", R"({"version":"1.1.0-beta.5"})", "1.1.0-beta.5", false},
        VersionCase{"NumericIdentifiersByValue", R"({"version":"1.1.0-beta.10"})", "1.1.0-beta.10",
                    true},
        VersionCase{"OlderBeta", R"({"version":"1.1.0-beta.4"})", "1.1.0-beta.4", false},
        VersionCase{"BuildMetadataRanksAboveNone", R"({"version":"1.1.0-beta.5+2"})",
                    "1.1.0-beta.5+2", true},
        VersionCase{"LeadingVsAndBlanksIgnoredButVKept", R"({"version":" \u00a0vv1.2.0\n"})",
                    "vv1.2.0", true},
        VersionCase{"OwnPlatformWinsEvenWhenLower",
                    R"({"version":"9.0.0","platforms":{"linux-x64":"1.0.0"}})", "1.0.0", false},
        VersionCase{"OtherPlatformIgnored",
                    R"({"version":"1.0.0","platforms":{"windows-x64":"9.0.0"}})", "1.0.0", false},
        VersionCase{"RepeatedPlatformKeepsTheLastEntry",
                    R"({"version":"1.0.0","platforms":{"linux-x64":"9.0.0","linux-x64":"1.2.0"}})",
                    "1.2.0", true},
        VersionCase{"ExtraKeysIgnored", R"({"notes":[1,2],"version":"2.0.0","version_2":null})",
                    "2.0.0", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a lowercase "v" is skipped, three numbers are required, and a number may not start with a
// needless zero. The offending text is repeated in the message, followed by a reason whose wording
// is left open.
TEST(UpdateManifest, ATextThatIsNoVersionIsInvalidInput) {
    for (const char* text : {"V1.2.0", "1.2", "", "01.2.0", "1.2.0 beta"}) {
        try {
            judge_body(Json{{"version", text}}.dump());
            // Reached only when no exception was thrown, so a text that is wrongly accepted fails
            // the test instead of passing unseen.
            ADD_FAILURE() << text;
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
            EXPECT_TRUE(error.message().starts_with(std::string("not a version: ") + text + ": "))
                << error.message();
        }
    }
}

TEST(UpdateManifest, UnreadableShapesNameTheirFault) {
    // Fifty thousand nested lists would exhaust the stack of a parser that recurses without a
    // limit. The text before the first bracket is 27 characters long, so the error at column 155
    // falls on the 128th opening bracket. The nesting sits in a key that is otherwise ignored,
    // which shows that ignored values are held to the limit too.
    const std::string deep = "{\"version\":\"1.0.0\",\"notes\":" + std::string(50'000, '[') +
                             std::string(50'000, ']') + "}";
    // The first body is given with its length, 22, because a plain C string would end at the zero
    // byte. The object takes 19 characters, so the zero byte is column 20 and is reported as
    // trailing text. A repeated top-level key is an error, unlike a repeated platform, and a byte
    // order mark is not skipped.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("{\"version\":\"1.0.0\"}\0 x", 22), "trailing characters at line 1 column 20"},
        {deep, "recursion limit exceeded at line 1 column 155"},
        {R"({"platforms":{"linux-x64":"2.0.0"}})", "missing field `version`"},
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"({"version":2})", "invalid type: integer `2`, expected a string"},
        {R"({"version":"1.0.0","platforms":{"linux-x64":2}})",
         "invalid type: integer `2`, expected a string"},
        {R"({"version":"1.0.0","platforms":null})", "invalid type: null, expected a map"},
        {R"({"version":"1.0.0","version":"2.0.0"})", "duplicate field `version`"},
        {R"({"version":"1.0.0","platforms":{},"platforms":{}})", "duplicate field `platforms`"},
        {R"(["1.0.0"])", "invalid type: sequence, expected struct LatestManifest"},
        {R"({"version":"1.0.0"} x)", "trailing characters at line 1 column"},
        {"", "EOF while parsing a value"},
        {"\xEF\xBB\xBF{\"version\":\"1.0.0\"}", "expected value at line 1 column 1"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            update::read_manifest(body);
            // Only the first 80 characters are shown, since the deeply nested body is over 100,000
            // characters long.
            ADD_FAILURE() << body.substr(0, 80);
        } catch (const core::json::JsonError& error) {
            // Comparing the beginning lets a case leave out the position where it does not matter.
            EXPECT_TRUE(std::string(error.what()).starts_with(reason))
                << body.substr(0, 80) << " → " << error.what();
        }
    }
}

TEST(UpdateFeed, TheBuildsFeedIsUnsetOrHttpsAndTheResultKeepsItsKeyOrder) {
    // A packager sets the feed; a build without one has no host to name.
    const auto feed = update::build_feed();
    // Either kind of build passes: without a feed the host must be empty too, and with one both
    // addresses must have the expected form.
    if (feed.manifest_url.empty()) {
        EXPECT_EQ(update::feed_host(), "");
    } else {
        EXPECT_TRUE(feed.manifest_url.starts_with("https://")) << feed.manifest_url;
        EXPECT_TRUE(feed.manifest_url.ends_with("/latest.json")) << feed.manifest_url;
        EXPECT_TRUE(feed.download_page.ends_with("/download")) << feed.download_page;
    }
    // This version must match the default of `feed_at`, and it has to be changed along with it
    // when the build's version changes.
    EXPECT_EQ(feed.current_version, "1.1.0-beta.5");

    // The dumped text is compared, not the JSON value, because comparing values might not notice a
    // changed key order.
    const Json json = update::to_json({"1.1.0-beta.5", "v1.2.0", true, "https://x.test/download"});
    EXPECT_EQ(
        json.dump(),
        R"({"current":"1.1.0-beta.5","latest":"v1.2.0","newer_available":true,"download_page":"https://x.test/download"})");
}

// The help text names the feed's host without opening the HTTP library; the
// reading agrees with libcurl's, which the check itself uses.
TEST(UpdateFeed, TheHostIsReadWithoutTheHttpLibraryAsLibcurlReadsIt) {
    const platform::CurlApi& curl = platform::curl_api();
    // Port, user name and query are dropped from the host, including a query that follows the host
    // without a slash. The brackets around an IPv6 address stay.
    const std::pair<const char*, const char*> cases[] = {
        {"https://updates.example.org/latest.json", "updates.example.org"},
        {"https://updates.example.org:8443/feed/latest.json", "updates.example.org"},
        {"https://reader@updates.example.org/latest.json", "updates.example.org"},
        {"https://updates.example.org?channel=beta", "updates.example.org"},
        {"https://[2001:db8::1]:8443/latest.json", "[2001:db8::1]"},
        {"https://127.0.0.1/latest.json", "127.0.0.1"},
    };
    for (const auto& [address, host] : cases) {
        // Both readers are held to the same expected host, so a difference between them fails on
        // the side that is wrong.
        EXPECT_EQ(update::host_in(address), host) << address;
        CURLU* url = curl.url();
        ASSERT_NE(url, nullptr);
        char* read = nullptr;
        ASSERT_EQ(curl.url_set(url, CURLUPART_URL, address, 0), CURLUE_OK) << address;
        ASSERT_EQ(curl.url_get(url, CURLUPART_HOST, &read, 0), CURLUE_OK) << address;
        EXPECT_EQ(std::string(read), host) << address;
        // libcurl allocated this string, so it has to be released with libcurl's own free
        // function, and only after it has been compared.
        curl.free(read);
        curl.url_cleanup(url);
    }
}

// ---- the exchange, against a loopback HTTPS fake ----

class FakeFeed : public ::testing::Test {
protected:
    // When this returns, the server is accepting connections and its port is known. Tests add
    // their routes afterwards and before their first request.
    void SetUp() override {
        // Loopback never goes through a proxy, whatever the environment says.
        setenv("NO_PROXY", "127.0.0.1", 1);
        // Both spellings are set because programs differ in which one they read.
        setenv("no_proxy", "127.0.0.1", 1);
        m_cert = m_folder.path() / "feed.pem";
        const fs::path key = m_folder.path() / "feed.key";
        // The files must be written before the server is constructed, because its constructor
        // loads them.
        test_support::make_test_certificate(m_cert, key);
        m_server = std::make_unique<httplib::SSLServer>(m_cert.c_str(), key.c_str());
        ASSERT_TRUE(m_server->is_valid());
        // The system picks a free port, so parallel runs do not collide. Binding happens here and
        // not in the thread, so the port is known before anything asks for `base()`.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        ASSERT_GT(m_port, 0);
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // stop() only ends a server that is already running.
        while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void TearDown() override {
        // Stopping makes the listening call return, and only then can the join finish. The thread
        // uses `m_server`, so it has to end before the members are destroyed.
        m_server->stop();
        m_thread.join();
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(m_port); }

    update::Feed feed(const std::string& path) const {
        update::Feed feed = feed_at();
        feed.manifest_url = base() + path;
        // The fake's certificate signs itself, so it is handed over as the authority to accept.
        // Without it the connection is refused.
        feed.ca_file = m_cert.string();
        return feed;
    }

    void serve(const std::string& path, std::string body, int status = 200) {
        // The handler keeps its own copy of the body and status, because it runs after `serve` has
        // returned and may answer several requests.
        m_server->Get(path, [this, body = std::move(body), status](const httplib::Request& request,
                                                                   httplib::Response& response) {
            {
                // Handlers run on the server's threads while the test reads these fields from its
                // own. The lock covers just the two assignments, and each request overwrites the
                // values of the one before.
                std::lock_guard lock(m_mutex);
                m_user_agent = request.get_header_value("User-Agent");
                m_accept_encoding = request.get_header_value("Accept-Encoding");
            }
            response.status = status;
            response.set_content(body, "application/json");
        });
    }

    // /hop/N redirects to /hop/N-1; /hop/0 is the manifest.
    void serve_hops(const std::string& manifest) {
        m_server->Get(R"(/hop/(\d+))",
                      [manifest](const httplib::Request& request, httplib::Response& response) {
                          // The number in the path is how many redirects are still to come: /hop/2
                          // leads to /hop/1, then to /hop/0, which answers with the manifest.
                          const int left = std::stoi(request.matches[1]);
                          if (left == 0)
                              response.set_content(manifest, "application/json");
                          else
                              response.set_redirect("/hop/" + std::to_string(left - 1));
                      });
    }

    // Returns the message of a fetch that is expected to fail and checks its kind on the way. It
    // does not suit a manifest with a bad version, which fails with a different kind and needs its
    // own try block.
    std::string failure(const update::Feed& feed) {
        try {
            update::fetch_latest(feed);
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::Io);
            return error.message();
        }
        ADD_FAILURE() << "the check succeeded";
        return {};
    }

    // Declared first so that it is destroyed last, after the server that was set up from the
    // certificate files in it.
    testing::ScratchDataFolder m_folder;
    fs::path m_cert;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::string m_user_agent;       // guarded by m_mutex
    std::string m_accept_encoding;  // guarded by m_mutex
};

TEST_F(FakeFeed, ANewerVersionIsReportedWithTheDownloadPage) {
    serve("/latest.json", R"({"version":"v1.2.0"})");
    const auto check = update::fetch_latest(feed("/latest.json"));
    EXPECT_EQ(check, (update::UpdateCheck{"1.1.0-beta.5", "v1.2.0", true,
                                          "https://updates.example.test/download"}));
    // Taken only after the fetch has returned, since the handler needs the same lock in order to
    // answer.
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_user_agent, "Sorvanel/1.1.0-beta.5");
    // The fake compresses JSON for a client that accepts gzip, so this
    // answer also came back compressed and was decoded.
    EXPECT_EQ(m_accept_encoding, "gzip");
}

TEST_F(FakeFeed, ManifestRulesHoldOverTheNetwork) {
    // The text has two faults, a capital "V" and a missing third number, and it must come back
    // unchanged in the message.
    serve("/upper.json", R"({"version":"V1.2"})");
    serve("/platform.json",
          R"({"version":"9.0.0","platforms":{"linux-x64":"1.0.0","windows-x64":"9.9.9"}})");

    try {
        update::fetch_latest(feed("/upper.json"));
        ADD_FAILURE() << "V1.2 was read as a version";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::ErrorKind::InvalidInput);
        EXPECT_TRUE(error.message().starts_with("not a version: V1.2: ")) << error.message();
    }
    const auto check = update::fetch_latest(feed("/platform.json"));
    EXPECT_EQ(check.latest, "1.0.0");
    EXPECT_FALSE(check.newer_available);
}

// The body is a valid manifest with a newer version, so only the status can be the reason for the
// failure. The status number must appear in the message.
TEST_F(FakeFeed, AnErrorStatusMeansTheFeedCouldNotBeReached) {
    serve("/latest.json", R"({"version":"9.0.0"})", 404);
    const std::string message = failure(feed("/latest.json"));
    EXPECT_TRUE(message.starts_with("could not reach 127.0.0.1: ")) << message;
    EXPECT_NE(message.find("404"), std::string::npos) << message;
}

TEST_F(FakeFeed, TheBodyIsReadUpTo65536Bytes) {
    const std::string manifest = R"({"version":"2.0.0"})";
    // Blanks after the object are legal JSON, so the padding changes only the size. The manifest
    // has 19 characters, and 65,517 blanks bring the body to exactly the limit, which is still
    // accepted.
    serve("/full.json", manifest + std::string(update::kMaxManifestBytes - manifest.size(), ' '));
    serve("/long.json", manifest + std::string(70'000 - manifest.size(), ' '));
    serve("/garbled.json", "<html>not json</html>");

    EXPECT_TRUE(update::fetch_latest(feed("/full.json")).newer_available);
    // The 70,000-byte body would also parse if it were cut at the limit, so the explicit error
    // shows that a long answer is refused and not shortened.
    EXPECT_EQ(failure(feed("/long.json")),
              "127.0.0.1 gave an unreadable answer: the answer is longer than 65536 bytes");
    EXPECT_TRUE(failure(feed("/garbled.json"))
                    .starts_with("127.0.0.1 gave an unreadable answer: expected value"));
}

TEST_F(FakeFeed, RedirectsAreFollowedUpToTen) {
    serve_hops(R"({"version":"2.0.0"})");
    // /hop/10 takes exactly ten redirects before the manifest and is the last that works; /hop/11
    // needs one more.
    EXPECT_TRUE(update::fetch_latest(feed("/hop/10")).newer_available);
    const std::string message = failure(feed("/hop/11"));
    EXPECT_TRUE(message.starts_with("could not reach 127.0.0.1: ")) << message;
}

TEST_F(FakeFeed, ARedirectToPlainHttpIsRefused) {
    serve("/latest.json", R"({"version":"2.0.0"})");
    m_server->Get("/downgrade", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("http://127.0.0.1:" + std::to_string(m_port) + "/latest.json");
    });
    const std::string message = failure(feed("/downgrade"));
    EXPECT_TRUE(message.starts_with("could not reach 127.0.0.1: ")) << message;
}

TEST_F(FakeFeed, AnUntrustedCertificateIsRefused) {
    serve("/latest.json", R"({"version":"2.0.0"})");
    // Address and server are the same as in the tests that succeed, so the certificate is the only
    // thing that can make this fetch fail.
    update::Feed untrusted = feed("/latest.json");
    untrusted.ca_file.clear();  // the system's store does not know the fake
    const std::string message = failure(untrusted);
    EXPECT_TRUE(message.starts_with("could not reach 127.0.0.1: ")) << message;
}

// Without the HTTP library the check names the library and the loader's
// reason, asks nothing, and works again once the library is there.
TEST_F(FakeFeed, AMissingHttpLibraryIsNamedInTheFailure) {
    serve("/latest.json", R"({"version":"2.0.0"})");
    const update::Feed latest = feed("/latest.json");
    platform::set_curl_library_for_testing("libsorvanel-no-such-curl.so.4");
    const std::string message = failure(latest);
    platform::set_curl_library_for_testing("");
    // This failure happens before a connection is tried and names the full manifest address, where
    // the other failures name only the host.
    EXPECT_TRUE(message.starts_with("could not reach " + latest.manifest_url +
                                    ": cannot start an HTTP client: the HTTP library "
                                    "libsorvanel-no-such-curl.so.4 cannot be loaded: "))
        << message;
    EXPECT_NE(message.find("cannot open shared object file"), std::string::npos) << message;
    {
        // The lock has its own block because the fetch below makes the handler take the same
        // mutex. Held any longer, it would keep the server from answering.
        const std::lock_guard lock(m_mutex);
        // The handler stores this header on every request it serves, so an empty value means that
        // none arrived.
        EXPECT_EQ(m_user_agent, "");
    }
    // The failed load must not be remembered: the same feed works within the same process once the
    // library can be loaded again.
    EXPECT_TRUE(update::fetch_latest(latest).newer_available);
}

TEST_F(FakeFeed, NoListenerMeansTheFeedCouldNotBeReached) {
    update::Feed closed = feed("/latest.json");
    // The fixture's server is running but is not asked. The address names port 1 instead, where a
    // listener is not expected, so the connection itself fails.
    closed.manifest_url = "https://127.0.0.1:1/latest.json";
    EXPECT_TRUE(failure(closed).starts_with("could not reach 127.0.0.1: "));
}

}  // namespace
}  // namespace sorvanel::desktop

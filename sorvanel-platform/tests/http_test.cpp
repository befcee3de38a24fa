#include "sorvanel/platform/http.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/curl_api.hpp"
#include "sorvanel/test_support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
std::atomic<bool> g_counting{false};
std::atomic<int> g_inheritable_pairs{0};
}  // namespace

// Every socket pair this test program makes comes here first (a definition
// in the executable takes precedence over the C library's for libcurl too),
// so the test sees the ones made without close-on-exec, which a child
// started before they are marked would keep.
extern "C" int socketpair(int domain, int type, int protocol, int pair[2]) noexcept {
    using Real = int (*)(int, int, int, int*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "socketpair"));
    if (g_counting && (type & SOCK_CLOEXEC) == 0) ++g_inheritable_pairs;
    return real(domain, type, protocol, pair);
}

namespace sorvanel::platform::http {
namespace {

// The sockets a freshly started shell holds, as "socket:[inode]" texts.
std::set<std::string> sockets_a_child_inherits() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {"/bin/sh", "-c", "ls -l /proc/$$/fd", nullptr};
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
    ::close(out[0]);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::set<std::string> sockets;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("socket:");
        if (at != std::string::npos) sockets.insert(line.substr(at));
    }
    return sockets;
}

// A name other than "localhost" (which libcurl answers itself) that the
// system resolves to a loopback address: on Debian, the machine's own name.
std::optional<std::pair<std::string, in_addr>> loopback_name() {
    std::vector<std::string> names;
    char own[256] = {};
    if (::gethostname(own, sizeof own - 1) == 0) names.emplace_back(own);
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream words(line);
        std::string address;
        if (!(words >> address) || !address.starts_with("127.")) continue;
        for (std::string name; words >> name && !name.starts_with('#');) names.push_back(name);
    }
    for (const std::string& name : names) {
        if (name.empty() || name == "localhost" || name.ends_with(".localhost")) continue;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
        if ((ntohl(address.s_addr) >> 24) == 127) return std::pair{name, address};
    }
    return std::nullopt;
}

struct Observed {
    std::vector<std::string> inherited;  // sockets the child held that it did not hold before
    int inheritable_pairs = 0;           // socket pairs made without close-on-exec meanwhile
};

// Starts a child while a request to `host` is open on a server listening at
// `address`, and reports what the child inherited. With `through_proxy`, the
// server is the proxy the environment names for an HTTPS request to a name
// that does not exist.
Observed observe_request(const std::string& host, in_addr address, bool through_proxy = false) {
    Observed observed;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr = address;
    socklen_t length = sizeof bound;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::string served = host + ":" + std::to_string(ntohs(bound.sin_port));
    const std::string url =
        through_proxy ? "https://sorvanel-test.invalid/" : "http://" + served + "/";
    std::optional<test_support::ScopedEnv> proxy;
    if (through_proxy) proxy.emplace("https_proxy", "http://" + served);

    const std::set<std::string> before = sockets_a_child_inherits();
    g_inheritable_pairs = 0;
    g_counting = true;
    std::thread client([&] {
        Options options;
        options.reach = through_proxy ? Reach::Https : Reach::Loopback;
        options.overall_timeout = std::chrono::seconds(20);
        Request request(url, std::move(options));
        (void)request.perform();
    });
    // The request is open once the connection is accepted; it waits for an
    // answer that only comes when the check is done.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(connection, 0);
    const std::set<std::string> during = sockets_a_child_inherits();
    if (connection >= 0) ::close(connection);
    client.join();
    g_counting = false;
    ::close(listener);
    for (const auto& socket : during)
        if (!before.contains(socket)) observed.inherited.push_back(socket);
    observed.inheritable_pairs = g_inheritable_pairs;
    return observed;
}

TEST(HttpRequest, AChildStartedWhileARequestIsOpenInheritsNoSocket) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    const Observed by_address = observe_request("127.0.0.1", loopback);
    EXPECT_TRUE(by_address.inherited.empty()) << by_address.inherited.front();

    const auto name = loopback_name();
    if (!name) GTEST_SKIP() << "no name of this machine resolves to a loopback address";
    const Observed by_name = observe_request(name->first, name->second);
    EXPECT_TRUE(by_name.inherited.empty()) << name->first << ": " << by_name.inherited.front();
    // A name is looked up before libcurl sees it: libcurl's own resolver
    // would make a socket pair that a child started during the lookup keeps.
    EXPECT_EQ(by_name.inheritable_pairs, by_address.inheritable_pairs) << name->first;

    // The same for the name of a proxy the environment names.
    const Observed by_proxy = observe_request(name->first, name->second, true);
    EXPECT_TRUE(by_proxy.inherited.empty()) << name->first << ": " << by_proxy.inherited.front();
    EXPECT_EQ(by_proxy.inheritable_pairs, by_address.inheritable_pairs) << name->first;
}

TEST(HttpRequest, AnHttpsRequestRefusesAPlainAddressWithoutConnecting) {
    Request request("http://127.0.0.1:9/", Options{});
    ASSERT_TRUE(request.valid());
    EXPECT_EQ(request.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(request.status(), 0);
}

// Opens another file in place of libcurl for the test's length.
class LibraryInPlace {
public:
    explicit LibraryInPlace(std::string file) { set_curl_library_for_testing(std::move(file)); }
    ~LibraryInPlace() { set_curl_library_for_testing(""); }
    LibraryInPlace(const LibraryInPlace&) = delete;
    LibraryInPlace& operator=(const LibraryInPlace&) = delete;
};

Options loopback_options() {
    Options options;
    options.reach = Reach::Loopback;
    return options;
}

struct UnusableLibrary {
    const char* file;
    std::vector<std::string> reason;  // each text is in the message
};

// A library that cannot be used fails each request before it is made, and
// the request's own account names the library and what went wrong, so a
// caller's message says it; the real library serves again once it is back.
TEST(HttpRequest, AnUnusableLibraryFailsTheRequestWithItsNameAndTheReason) {
    const UnusableLibrary cases[] = {
        {"libsorvanel-no-such-curl.so.4",
         {"the HTTP library libsorvanel-no-such-curl.so.4 cannot be loaded: ",
          "cannot open shared object file"}},
        // A library that loads but is not libcurl: every missing function is named.
        {"libc.so.6",
         {"the HTTP library libc.so.6 lacks curl_global_init, curl_easy_init, ",
          ", curl_multi_strerror"}},
    };
    for (const UnusableLibrary& unusable : cases) {
        SCOPED_TRACE(unusable.file);
        const LibraryInPlace in_place(unusable.file);
        for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is kept, not retried
            Request request("http://127.0.0.1:9/", loopback_options());
            EXPECT_FALSE(request.valid());
            request.add_header("Accept: */*");  // harmless on a request that cannot be made
            const std::string reason = request.unavailable();
            for (const std::string& text : unusable.reason)
                EXPECT_NE(reason.find(text), std::string::npos) << reason;
            const CURLcode result = request.perform();
            EXPECT_EQ(result, CURLE_FAILED_INIT);
            EXPECT_EQ(request.describe(result), reason);
            EXPECT_EQ(request.status(), 0);
        }
        try {
            (void)curl_api();
            ADD_FAILURE() << "the table was made";
        } catch (const core::CoreError& error) {
            EXPECT_EQ(error.kind(), core::ErrorKind::Io);
            EXPECT_NE(error.message().find(unusable.reason.front()), std::string::npos)
                << error.message();
        }
    }
    const Request request("http://127.0.0.1:9/", loopback_options());
    EXPECT_TRUE(request.valid()) << request.unavailable();
}

}  // namespace
}  // namespace sorvanel::platform::http

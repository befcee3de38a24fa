#include "sorvanel/platform/http.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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

TEST(HttpRequest, AChildStartedWhileARequestIsOpenInheritsNoSocket) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    const std::set<std::string> before = sockets_a_child_inherits();
    std::thread client([&] {
        Options options;
        options.reach = Reach::Loopback;
        options.overall_timeout = std::chrono::seconds(20);
        Request request(url, std::move(options));
        (void)request.perform();
    });
    // The request is open once the connection is accepted; it waits for an
    // answer that only comes when the check is done.
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    const std::set<std::string> during = sockets_a_child_inherits();
    ::close(connection);
    client.join();
    ::close(listener);

    for (const auto& socket : during) EXPECT_TRUE(before.contains(socket)) << socket;
}

TEST(HttpRequest, AnHttpsRequestRefusesAPlainAddressWithoutConnecting) {
    Request request("http://127.0.0.1:9/", Options{});
    ASSERT_TRUE(request.valid());
    EXPECT_EQ(request.perform(), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(request.status(), 0);
}

}  // namespace
}  // namespace sorvanel::platform::http

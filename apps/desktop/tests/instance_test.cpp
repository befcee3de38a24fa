/*
 * Checks how a program finds out that another copy already uses its data folder, and how it asks
 * that copy to come forward. The first check_single_copy returns a guard with a listener and a
 * token, and instance.port holds a port and that token. A later check on the same folder reads the
 * file and sends "show" with the token; serve_connection answers "ok" and runs a callback. The
 * protocol tests feed serve_connection through socket pairs, while the SingleCopy tests use real
 * folders and keep the first result alive, because its claim ends with it.
 */
#include "app/instance.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace sorvanel::desktop::instance;

namespace {

using TempDir = sorvanel::test_support::ScratchFolder;

// Sends `request` on a fresh socketpair served by serve_connection; returns
// what the server answered and whether it matched.
std::pair<std::string, bool> exchange(const std::string& request, const std::string& token,
                                      int* shows) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // The request is small enough to wait in the socket's buffer, so client and server can take
    // turns on one thread.
    send(sv[0], request.data(), request.size(), 0);
    // Ends the request without closing the socket: the server sees the end of input even without a
    // line feed, and the answer can still come back.
    shutdown(sv[0], SHUT_WR);
    const bool matched = serve_connection(sv[1], token, [&] { ++*shows; });
    // Closing the server's end is what finishes the reading loop below; with it open, recv would
    // wait for more after the answer.
    close(sv[1]);
    std::string answer;
    char buf[64];
    ssize_t n;
    while ((n = recv(sv[0], buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<std::size_t>(n));
    close(sv[0]);
    return {answer, matched};
}

}  // namespace

TEST(InstanceToken, IsThirtyTwoHexDigitsAndFreshEachTime) {
    const std::regex shape("[0-9a-f]{32}");
    const std::string a = make_token(), b = make_token();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
    // The hash is keyed: the same input under other keys differs, under the same keys repeats.
    const char data[] = "0123456789abcdefXYZW";
    // Twenty bytes are two full 8-byte words and a tail of four, so the tail handling is covered
    // too. Swapping the two keys must change the result, and so must leaving off the last byte.
    EXPECT_EQ(siphash13(1, 2, data, 20), siphash13(1, 2, data, 20));
    EXPECT_NE(siphash13(1, 2, data, 20), siphash13(2, 1, data, 20));
    EXPECT_NE(siphash13(1, 2, data, 19), siphash13(1, 2, data, 20));
}

// Blanks and line ends around the request are dropped, but the rest has to match exactly: lower
// case, one blank in the middle, the right token and nothing after it. The bytes ff fe are not
// blanks, so they spoil a request that is otherwise good. A refused peer receives nothing at all,
// not even an error text.
TEST(InstanceProtocol, AnswersOnlyTheExactTrimmedRequest) {
    const std::string token(32, 'a');
    struct Case {
        std::string request;
        bool matches;
    } cases[] = {
        {"show " + token + "\n", true},
        {"  show " + token + " \r\n", true},
        {"show " + token, true},  // the peer closed without a line feed
        {"SHOW " + token + "\n", false},
        {"show " + std::string(32, 'b') + "\n", false},
        {"show  " + token + "\n", false},
        {"show " + token + " x\n", false},
        {"\xff\xfe show " + token + "\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        int shows = 0;
        const auto [answer, matched] = exchange(c.request, token, &shows);
        EXPECT_EQ(matched, c.matches);
        EXPECT_EQ(answer, c.matches ? "ok\n" : "");
        EXPECT_EQ(shows, c.matches ? 1 : 0);
    }
}

TEST(InstanceProtocol, RequestIsCutAt256Bytes) {
    // A matching request pushed past the limit by leading blanks no longer matches.
    const std::string token(32, 'c');
    int shows = 0;
    // 251 blanks and the five bytes of "show " fill the 256 exactly, so the token falls entirely
    // behind the cut.
    const std::string padded = std::string(256 - 5, ' ') + "show " + token + "\n";
    EXPECT_FALSE(exchange(padded, token, &shows).second);
    // "show ", the 32-digit token and the line feed make 38 bytes; with 218 blanks in front the
    // request is exactly 256 and still matches.
    const std::string fits = std::string(256 - 38, ' ') + "show " + token + "\n";
    ASSERT_EQ(fits.size(), 256u);
    EXPECT_TRUE(exchange(fits, token, &shows).second);
}

TEST(SingleCopy, SecondCheckAsksTheFirstCopyToShowItself) {
    TempDir dir;
    sorvanel::core::log::Capture logs;
    auto first = check_single_copy(dir.path());
    ASSERT_EQ(first.outcome, CheckResult::Outcome::FirstCopy);
    ASSERT_TRUE(first.guard && first.guard->has_listener());
    std::ifstream port_file(dir.path() / "instance.port");
    std::string port, token;
    port_file >> port >> token;
    EXPECT_EQ(token, first.guard->token());
    // A leftover temporary file would mean that the port file was not completely put in place.
    EXPECT_FALSE(fs::exists(dir.path() / "instance.port.tmp"));

    std::atomic<int> shows{0};
    // The descriptor now belongs to the test, which closes it after the server thread has ended.
    const int listener = first.guard->take_listener();
    // Runs on its own thread because the second check waits for the answer while it is being
    // served. The token is copied into the thread.
    std::thread server([listener, token = first.guard->token(), &shows] {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
        serve_connection(fd, token, [&] { ++shows; });
        close(fd);
    });
    // flock is per open file description, so a second open in this process contends like another
    // copy.
    const auto second = check_single_copy(dir.path());
    server.join();
    close(listener);
    EXPECT_EQ(second.outcome, CheckResult::Outcome::AnotherCopy);
    EXPECT_TRUE(second.shown);
    EXPECT_EQ(shows.load(), 1);
    const auto lines =
        logs.find("Sorvanel is already running with this data folder; not opening a second window");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].fields.at(0).value, "true");
}

TEST(SingleCopy, UnusablePortFileMeansNotShownButStillSecond) {
    TempDir dir;
    auto first = check_single_copy(dir.path());
    ASSERT_EQ(first.outcome, CheckResult::Outcome::FirstCopy);
    // In turn: no token, a port above 65535, an empty file, and a port that is not a number. The
    // lock alone decides that this is a second copy; the file only decides whether the first can
    // be reached.
    for (const char* text : {"12345", "70000 abc", "", "x y"}) {
        SCOPED_TRACE(text);
        // The temporary stream is destroyed at the end of this statement, so the text is on file
        // before the check reads it.
        std::ofstream(dir.path() / "instance.port") << text;
        const auto second = check_single_copy(dir.path());
        EXPECT_EQ(second.outcome, CheckResult::Outcome::AnotherCopy);
        EXPECT_FALSE(second.shown);
    }
}

TEST(InstanceProtocol, AClientTricklingBytesIsCutOffAfterTwoSecondsInAll) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<bool> stop{false};
    // One byte every 300 ms, never a line feed: each read alone is quick.
    std::thread client([&] {
        // MSG_NOSIGNAL makes a send to a closed peer return an error; the SIGPIPE it would
        // otherwise raise ends the process.
        while (!stop && send(sv[0], "s", 1, MSG_NOSIGNAL) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    const auto started = std::chrono::steady_clock::now();
    int shows = 0;
    EXPECT_FALSE(serve_connection(sv[1], std::string(32, 'a'), [&] { ++shows; }));
    const auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    // Joined before the sockets are closed, so the client cannot send on a descriptor that is no
    // longer its own.
    client.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(shows, 0);
    // 256 bytes at this pace would hold the listener for over a minute.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SingleCopy, AFifoInPlaceOfThePortFileDoesNotHoldUpASecondCopy) {
    TempDir dir;
    auto first = check_single_copy(dir.path());
    ASSERT_EQ(first.outcome, CheckResult::Outcome::FirstCopy);
    fs::remove(dir.path() / "instance.port");
    ASSERT_EQ(mkfifo((dir.path() / "instance.port").c_str(), 0600), 0);

    // Opening a FIFO for reading normally waits for a writer, so the check runs on another thread
    // where the wait can be given a limit.
    auto second = std::async(std::launch::async, [&] { return check_single_copy(dir.path()); });
    if (second.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the stuck reader go before failing.
        const int unblock = open((dir.path() / "instance.port").c_str(), O_WRONLY | O_NONBLOCK);
        if (unblock >= 0) close(unblock);
        FAIL() << "the second copy waited on the FIFO";
    }
    const auto result = second.get();
    EXPECT_EQ(result.outcome, CheckResult::Outcome::AnotherCopy);
    EXPECT_FALSE(result.shown);
    // The second copy must also leave the file as it found it, since the port file is the first
    // copy's to write.
    EXPECT_TRUE(fs::is_fifo(dir.path() / "instance.port"));
}

TEST(SingleCopy, AStaleLockFileDoesNotBlock) {
    TempDir dir;
    { auto first = check_single_copy(dir.path()); }  // the copy ends; its files stay
    ASSERT_TRUE(fs::exists(dir.path() / "instance.port"));
    // The claim is the lock held by a living guard, not the presence of the files, so the folder
    // is free again once the guard is gone.
    const auto next = check_single_copy(dir.path());
    EXPECT_EQ(next.outcome, CheckResult::Outcome::FirstCopy);
}

TEST(SingleCopy, AFileInPlaceOfTheDataFolderStartsUnchecked) {
    TempDir dir;
    std::ofstream(dir.path() / "blocked") << "x";
    sorvanel::core::log::Capture logs;
    const auto result = check_single_copy(dir.path() / "blocked");
    // Being unable to check is neither "first" nor "another copy": it has its own outcome and one
    // warning, and does not throw.
    EXPECT_EQ(result.outcome, CheckResult::Outcome::Unchecked);
    EXPECT_EQ(logs.count(sorvanel::core::log::Level::Warn,
                         "could not check for another copy on this data folder"),
              1u);
}

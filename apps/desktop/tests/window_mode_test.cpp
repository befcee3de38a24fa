// The window way of running, end to end through the real binary: the data
// folders and database appear, a second copy hands over and ends, a closed
// window runs the exit handling, and a fatal setup failure reaches the user.

#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The shared scratch folder, named by its root as these tests use it.
struct Scratch {
    // Members are initialised in the order they are declared and root is taken from folder, so
    // folder must stay first. It also owns the directory, which root merely names.
    sorvanel::test_support::ScratchFolder folder{"window"};
    const fs::path root = folder.path();
};

// `env` entries "NAME=value" are set, a bare "NAME" is removed.
pid_t start_program(const std::vector<std::string>& env,
                    const std::vector<std::string>& args = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        // One descriptor opened for reading and writing serves all three standard streams. The
        // program's output stays out of the test's own, and the tests read its log file instead.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // These are cleared before the entries of env are applied, so values from the tester's
        // environment do not leak in, yet a test can still set them itself.
        unsetenv("APPDATA");
        unsetenv("LOCALAPPDATA");
        for (const auto& e : env) {
            // putenv keeps the pointer it is given instead of copying the text, so the strings
            // must live until execv. They do, because the child never returns from this function.
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv{const_cast<char*>(SORVANEL_BINARY)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SORVANEL_BINARY, argv.data());
        // Reached only when execv failed. _exit ends the child without running the exit handlers
        // or flushing the buffers it inherited from the test process, and 127 matches neither 0
        // nor 1, the statuses expected below.
        _exit(127);
    }
    return pid;
}

// A file that does not exist yet gives an empty string, so the tests can poll the log before the
// program has created it.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and means that a limit of zero still checks once.
    return ready();
}

// Returns the exit code, or 128 plus the signal number when a signal ended the process, so an
// unhandled SIGTERM (15) gives 143. -1 means the limit passed.
int wait_status(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    // A process that overran is killed and then reaped by the blocking waitpid, so a failed test
    // leaves neither a running program nor a zombie behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

}  // namespace

TEST(WindowMode, StartsHandsOverToNoSecondCopyAndExitsCleanly) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Scratch scratch;
    const std::vector<std::string> env{"XDG_DATA_HOME=" + scratch.root.string(),
                                       "SORVANEL_LOG=debug"};
    const fs::path data = scratch.root / "com.sorvanel.desktop";
    const fs::path log_file = data / "logs" / "sorvanel.log";

    const pid_t first = start_program(env);
    // The database file appears before its migrations are logged: wait for the last one.
    ASSERT_TRUE(wait_for(
        [&] {
            const std::string log = read_file(log_file);
            return log.find("starting Sorvanel") != std::string::npos &&
                   log.find("applied database migration version=3") != std::string::npos;
        },
        30s))
        << read_file(log_file);
    EXPECT_TRUE(fs::exists(data / "sorvanel.db"));
    for (const char* folder : {"plugins", "models", "speech", "voice"})
        EXPECT_TRUE(fs::is_directory(data / folder)) << folder;

    // The second copy gets the same environment and so the same data folder, which is what makes
    // it hand over. Status 0 shows that it ended by itself.
    const pid_t second = start_program(env);
    EXPECT_EQ(wait_status(second, 15s), 0);
    EXPECT_TRUE(wait_for(
        [&] {
            return read_file(log_file).find("another copy was started on this data folder") !=
                   std::string::npos;
        },
        5s));

    kill(first, SIGTERM);
    // Zero shows that the program dealt with the signal and left normally; had the signal simply
    // ended it, this would be 143.
    EXPECT_EQ(wait_status(first, 15s), 0);
    std::string log = read_file(log_file);
    while (!log.empty() && log.back() == '\n') log.pop_back();
    // The phrase must stand in the last line. With the trailing newlines gone, the text after the
    // last remaining one is that line; in a log of a single line rfind gives npos, and adding 1
    // wraps to 0, so the whole text is searched.
    EXPECT_NE(log.substr(log.rfind('\n') + 1).find("exiting with no model loaded"),
              std::string::npos)
        << log;
}

TEST(WindowMode, AFatalSetupFailureIsShownAndEndsTheProgram) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Scratch scratch;
    // A regular file stands where the data home should be, so no folder can be created below it.
    std::ofstream(scratch.root / "not-a-folder") << "x";
    const fs::path box = scratch.root / "box.txt";
    const pid_t pid =
        start_program({"XDG_DATA_HOME=" + (scratch.root / "not-a-folder").string(),
                       "SORVANEL_TEST_MESSAGE_BOX=" + box.string(), "SORVANEL_LOG=off"});
    EXPECT_EQ(wait_status(pid, 30s), 1);
    const std::string text = read_file(box);
    // Matched as a prefix: what follows the colon depends on the path and the system's error text.
    EXPECT_EQ(text.rfind("Sorvanel could not start.\n\ncannot create the data directories: ", 0),
              0u)
        << text;
}

TEST(WindowMode, AStartWithoutADataFolderLeavesNoTemporaryFolderBehind) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Scratch scratch;
    const fs::path tmp = scratch.root / "tmp";
    fs::create_directories(tmp);
    const fs::path box = scratch.root / "box.txt";
    const pid_t pid =
        start_program({"HOME", "XDG_DATA_HOME", "TMPDIR=" + tmp.string(),
                       "SORVANEL_TEST_MESSAGE_BOX=" + box.string(), "SORVANEL_LOG=off"});
    EXPECT_EQ(wait_status(pid, 30s), 1);
    const std::string text = read_file(box);
    EXPECT_EQ(text.rfind("Sorvanel could not start.\n\ncannot resolve the application data "
                         "directory",
                         0),
              0u)
        << text;
    for (const auto& entry : fs::directory_iterator(tmp))
        EXPECT_NE(entry.path().filename().string().rfind("sorvanel-", 0), 0u) << entry.path();
}

TEST(WindowMode, TheFrameBootsAndItsStatusPollRaisesNoError) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    Scratch scratch;
    const fs::path log_file = scratch.root / "com.sorvanel.desktop" / "logs" / "sorvanel.log";
    const pid_t pid =
        start_program({"XDG_DATA_HOME=" + scratch.root.string(), "SORVANEL_LOG=info"});
    // The page reports every command it cannot explain; the boot asks for the
    // runtime status once and then polls it every 4 seconds.
    ASSERT_TRUE(wait_for(
        [&] { return read_file(log_file).find("the interface is ready") != std::string::npos; },
        30s))
        << read_file(log_file);
    // Five seconds is longer than the 4-second interval, so at least one poll after the boot falls
    // within the wait.
    std::this_thread::sleep_for(5s);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_status(pid, 15s), 0);
    // The log is read again after the exit, so errors raised while closing count as well.
    const std::string log = read_file(log_file);
    EXPECT_EQ(log.find("a command failed in a way the interface could not explain"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
    // The runtime found the server the build placed beside the program.
    EXPECT_NE(log.find("inference backend found version=\"llama.cpp b0\" path=\"" +
                       sorvanel::test_support::llama_server().string() + "\""),
              std::string::npos)
        << log;
}

/*
 * Exercises the launching of child processes, the capture of their output, the reading of facts
 * about processes and the choice of a loopback port, all against the real system. Most tests fill
 * a SpawnOptions, often through shell() or sleeper(), and hand it to spawn for a Child they wait
 * on, poll or kill, or to run_captured for both output streams, the exit status and the reason the
 * run ended. Where a test has to interrupt or kill the launcher itself, it forks a middle process
 * and gets the findings back through a pipe. The checks lean on /proc, /bin/sh and small standard
 * tools, so they need Linux.
 */
#include "sorvanel/platform/process.hpp"

#include "sorvanel/core/companion.hpp"
#include "sorvanel/platform/loopback.hpp"
#include "sorvanel/platform/process_facts.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorvanel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script runs under sh -c, so a test can use $$ for the pid of the direct child and builtins
// such as ulimit, which act on that same process.
SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    return options;
}

// Runs far longer than a test should, so when this child is found dead, the action under test is
// what ended it.
SpawnOptions sleeper() {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"1000"};
    return options;
}

// Polls `done` until it holds; gives up after a generous bound so a broken
// build fails instead of hanging.
template <class F>
bool eventually(F done) {
    // 2000 rounds of 5 ms give at least 10 seconds of waiting, and more on a loaded machine.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, so that a condition which came true during the final sleep still counts.
    return done();
}

using TempDir = sorvanel::test_support::ScratchFolder;

TEST(Spawn, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        ExitStatus status;
        const char* text;
    };
    // The shell signals itself through $$, so the process that spawn started is the one that dies.
    // Had a grandchild died instead, sh would report it as a plain exit code of 128 plus the
    // signal number. The ulimit keeps the deliberate crash from leaving a core file.
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0), "exit code: 0"},
        {"exit 3", ExitStatus::exited(3), "exit code: 3"},
        {"ulimit -c 0; kill -SEGV $$", ExitStatus::signaled(SIGSEGV), "signal: 11"},
        {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Child child = spawn(shell(c.script));
        const ExitStatus status = child.wait();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(status.describe(), c.text);
        // Only exit code 0 is success; a nonzero code and a death by signal both count as failure.
        EXPECT_EQ(status.success(), c.status == ExitStatus::exited(0));
        // The status is kept once reaped.
        EXPECT_EQ(child.try_wait(), c.status);
    }
}

// The failed exec has to surface as an exception from spawn itself, not later as an exit code of a
// child that never ran the program.
TEST(Spawn, MissingProgramFailsAtOnceWithTheNotFoundHint) {
    SpawnOptions options;
    options.program = "/nonexistent/llama-server";
    try {
        spawn(options);
        FAIL() << "spawn succeeded";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.stage(), SpawnStage::Start);
        EXPECT_EQ(e.os_error(), ENOENT);
        EXPECT_EQ(e.kind(), core::ErrorKind::Io);
        // The whole message must equal what the core helper builds from the same path and errno.
        // The phrase looked up next is spelled out, so a helper that returned nothing useful would
        // not pass unnoticed.
        EXPECT_EQ(e.message(), core::explain_spawn_failure("/nonexistent/llama-server", ENOENT));
        EXPECT_NE(e.message().find("The executable or a required dependency is missing"),
                  std::string::npos);
    }
}

TEST(Spawn, FileWithoutExecutePermissionFailsWithTheAccessHint) {
    TempDir dir;
    const auto file = dir.path() / "not-a-program";
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    // The file exists and has a valid script header, so the missing execute bit is the only
    // obstacle left.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    SpawnOptions options;
    options.program = file.string();
    // Even root needs at least one execute bit for execve.
    try {
        spawn(options);
        FAIL() << "spawn succeeded";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.os_error(), EACCES);
        EXPECT_NE(e.message().find("The operating system denied access"), std::string::npos);
    }
}

// Covers two steps that come before the program runs, opening the input file and entering the
// working folder. Both fail with ENOENT, so the stage and the message have to tell the caller
// which path was at fault.
TEST(Spawn, FailuresBeforeExecAreReportedByStage) {
    TempDir dir;
    SpawnOptions input = shell("cat");
    input.stdin_file = (dir.path() / "missing.wav").string();
    try {
        spawn(input);
        FAIL() << "spawn succeeded";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.stage(), SpawnStage::Input);
        EXPECT_EQ(e.os_error(), ENOENT);
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        // What follows the colon is left open.
        EXPECT_EQ(e.message().rfind("cannot open " + *input.stdin_file + ": ", 0), 0u)
            << e.message();
    }

    // /bin/sh exists, so ENOENT can only come from the folder. Stage and errno are the same as for
    // a missing program, which is why the message must name the folder.
    SpawnOptions folder = shell("exit 0");
    folder.working_dir = (dir.path() / "gone").string();
    try {
        spawn(folder);
        FAIL() << "spawn succeeded";
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.stage(), SpawnStage::Start);
        EXPECT_EQ(e.os_error(), ENOENT);
        EXPECT_NE(e.message().find("cannot enter " + *folder.working_dir), std::string::npos)
            << e.message();
    }
}

TEST(Spawn, ChildSeesOnlyTheThreeStandardDescriptors) {
    // A descriptor opened without close-on-exec, as a careless library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // If 0, 1 or 2 had been free here, the leaked descriptor would hide behind a standard number
    // and the listing could not expose it.
    ASSERT_GE(leaked, 3);
    // A plain pipe() sets no close-on-exec flag either, so two more descriptors would pass through
    // exec unless spawn closes them.
    int leaked_pipe[2];
    ASSERT_EQ(::pipe(leaked_pipe), 0);

    // "; true" keeps the shell from replacing itself with ls.
    const auto result = run_captured(shell("ls /proc/$$/fd; true"));
    ::close(leaked);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
    // The shell expands $$ to its own pid, so ls lists the descriptors of the waiting shell. Its
    // own would include the one it opens to read the folder.
    EXPECT_EQ(result.out, "0\n1\n2\n");
    EXPECT_TRUE(result.status.success()) << result.err;
}

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
    // The program ignores SIGPIPE; a child must not inherit that, nor the
    // launcher's blocked mask.
    struct sigaction ignore {
    }, previous{};
    // An ignored signal stays ignored across execve, while one with a handler goes back to its
    // default, so SIG_IGN is the setting that could leak into the child.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    SpawnOptions options;
    // cat is started without a shell, so nothing between spawn and the printed status can change
    // the signal settings.
    options.program = "/bin/cat";
    options.args = {"/proc/self/status"};
    const auto status = run_captured(options).out;
    ::sigaction(SIGPIPE, &previous, nullptr);
    // Each mask is printed as 16 hex digits with one bit per signal. An inherited SIGPIPE, signal
    // 13, would show as 0000000000001000.
    EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
}

TEST(Spawn, EnvironmentChangesReachOnlyThatChild) {
    // The variable must be absent at the start, or the checks after the run would say nothing
    // about a leak.
    ASSERT_EQ(std::getenv("SORVANEL_TEST_KEY"), nullptr);
    // ${HOME-unset} prints the word only if HOME is truly unset, not if it is empty. ${PATH:+path}
    // prints path if PATH has a value, which shows that variables not mentioned in env are still
    // inherited.
    SpawnOptions options = shell("echo \"$SORVANEL_TEST_KEY|${HOME-unset}|${PATH:+path}\"");
    // The same key appears twice and the later value must win; a nullopt removes the variable from
    // the child.
    options.env = {
        {"SORVANEL_TEST_KEY", "first"}, {"SORVANEL_TEST_KEY", "0123abcd"}, {"HOME", std::nullopt}};
    EXPECT_EQ(run_captured(options).out, "0123abcd|unset|path\n");
    EXPECT_EQ(std::getenv("SORVANEL_TEST_KEY"), nullptr);
    EXPECT_EQ(run_captured(shell("echo \"${SORVANEL_TEST_KEY-unset}\"")).out, "unset\n");
}

TEST(Spawn, StandardInputComesFromTheFileOrIsEmpty) {
    TempDir dir;
    const auto clip = dir.path() / "clip.wav";
    // The explicit length of 7 carries the zero byte and what follows it; built from the bare
    // literal, the string would stop after RIFF.
    std::ofstream(clip, std::ios::binary) << std::string("RIFF\0\x01\x02", 7);

    SpawnOptions from_file = shell("cat");
    from_file.stdin_file = clip.string();
    EXPECT_EQ(run_captured(from_file).out, std::string("RIFF\0\x01\x02", 7));

    // With no input given, cat meets the end of its input at once. If it inherited the input of
    // the test program, it could wait for a terminal.
    EXPECT_EQ(run_captured(shell("cat")).out, "");

    // An open descriptor is passed as it is: the name is not looked up again.
    const Fd opened = open_fd(clip, O_RDONLY);
    fs::remove(clip);
    SpawnOptions from_fd = shell("cat");
    // Only the address of the descriptor is handed over, so opened has to stay alive until the
    // spawn is done.
    from_fd.stdin_from = &opened;
    EXPECT_EQ(run_captured(from_fd).out, std::string("RIFF\0\x01\x02", 7));
}

TEST(Spawn, KernelLimitsApplyToTheChildAlone) {
    SpawnOptions limited = shell("ulimit -v; ulimit -t");
    limited.address_space_limit = 512ULL << 20;
    limited.cpu_time_limit = 3;
    // ulimit -v reports units of 1024 bytes: 512 << 20 is 536870912 bytes, which prints as 524288.
    // The processor limit prints in seconds.
    EXPECT_EQ(run_captured(limited).out, std::to_string(512 * 1024) + "\n3\n");
    // A child that spins past its processor time is ended by the kernel.
    SpawnOptions spinner = shell("while :; do :; done");
    spinner.cpu_time_limit = 1;
    const auto ended = run_captured(spinner, CaptureLimits{10s, {}, 50ms, SIZE_MAX});
    // Exited means the child ended without the capture stepping in. The loop cannot end by itself,
    // so a signal must be present; which one is left open.
    EXPECT_EQ(ended.end, CaptureEnd::Exited);
    EXPECT_TRUE(ended.status.signal().has_value());
}

TEST(Spawn, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    SpawnOptions options = shell("pwd");
    options.working_dir = dir.path().string();
    // The scratch folder may sit behind a symbolic link, so the expected path is resolved before
    // it is compared with what the shell prints.
    EXPECT_EQ(run_captured(options).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(Spawn, OutputsNotPipedGoToTheNullDevice) {
    SpawnOptions options = shell("echo out; echo err >&2; exit 4");
    Child child = spawn(options);
    // Nothing is piped unless asked for, so there is no stream to take. The child can write all
    // the same and still reaches its own exit code.
    EXPECT_FALSE(child.take_stdout().has_value());
    EXPECT_FALSE(child.take_stderr().has_value());
    EXPECT_EQ(child.wait(), ExitStatus::exited(4));

    options.stdout_mode = Output::Pipe;
    Child piped = spawn(options);
    auto out = piped.take_stdout();
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(piped.take_stdout().has_value());  // taken once
    // Reads to the end of the stream before waiting. In the opposite order, a child that wrote
    // more than the pipe holds would block, and the wait with it.
    EXPECT_EQ(out->read_all(), "out\n");
    EXPECT_EQ(piped.wait(), ExitStatus::exited(4));
}

TEST(Capture, BothStreamsAreDrainedTogether) {
    // Far more than a pipe holds, standard error first: a reader that waited
    // for standard output to end first would deadlock here.
    const auto result = run_captured(
        shell("head -c 102400 /dev/zero | tr '\\0' e >&2; head -c 102400 /dev/zero | tr '\\0' o"));
    // Each stream carries 100 KiB, while a Linux pipe usually holds 64 KiB, so neither side can
    // finish without being read.
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.end, CaptureEnd::Exited);
    EXPECT_EQ(result.out, std::string(102400, 'o'));
    EXPECT_EQ(result.err, std::string(102400, 'e'));
}

TEST(Capture, KeepsOnlyTheFirstBytesOfEachStreamButDrainsTheRest) {
    // The child writes far past the cap on both streams and must still end
    // by itself: the excess is read and dropped, never left in the pipe.
    CaptureLimits limits;
    // The cap counts for each stream on its own: of 300000 bytes written to each, 1000 are kept
    // and 299000 are dropped.
    limits.keep_bytes = 1000;
    const auto result = run_captured(
        shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; "
              "exit 3"),
        limits);
    EXPECT_EQ(result.end, CaptureEnd::Exited);
    // The shell reaches exit 3 only after both pipelines have finished, so this code proves that
    // the excess was really drained.
    EXPECT_EQ(result.status, ExitStatus::exited(3));
    EXPECT_EQ(result.out, std::string(1000, 'o'));
    EXPECT_EQ(result.err, std::string(1000, 'e'));
}

TEST(Capture, TimeLimitKillsTheChildAndKeepsWhatWasRead) {
    CaptureLimits limits;
    limits.time_limit = 200ms;
    // exec turns the shell into sleep, so the status that comes back belongs to the very process
    // that was still running at the limit.
    const auto result = run_captured(shell("echo started; exec sleep 1000"), limits);
    EXPECT_EQ(result.end, CaptureEnd::TimedOut);
    EXPECT_EQ(result.status, ExitStatus::signaled(SIGKILL));
    EXPECT_EQ(result.out, "started\n");
}

TEST(Capture, StopRequestKillsTheChild) {
    std::atomic<int> asked{0};
    CaptureLimits limits;
    // The first three calls answer no and the fourth answers yes, so the test passes only if the
    // capture keeps asking while the child runs.
    limits.stop_requested = [&] { return ++asked > 3; };
    limits.check_interval = 10ms;
    const auto result = run_captured(sleeper(), limits);
    EXPECT_EQ(result.end, CaptureEnd::Stopped);
    EXPECT_EQ(result.status, ExitStatus::signaled(SIGKILL));
}

TEST(Capture, TimeLimitAlsoCoversAChildThatClosedItsOutput) {
    CaptureLimits limits;
    limits.time_limit = 200ms;
    // The first exec closes both outputs, so the readers see the end of the stream at once while
    // the child lives on. A capture that dropped its deadline at that point would wait 1000
    // seconds.
    const auto result = run_captured(shell("exec >&- 2>&-; exec sleep 1000"), limits);
    EXPECT_EQ(result.end, CaptureEnd::TimedOut);
    EXPECT_EQ(result.status, ExitStatus::signaled(SIGKILL));
}

TEST(Child, RunsInAProcessGroupOfItsOwn) {
    Child child = spawn(sleeper());
    const auto pid = static_cast<pid_t>(child.pid());
    // A group id equal to the child's own pid means that the child leads a new group.
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    EXPECT_TRUE(child.kill());
    EXPECT_EQ(child.wait(), ExitStatus::signaled(SIGKILL));
    EXPECT_FALSE(child.kill());  // reaped: the id is no longer ours to signal
}

// An empty handler lets the middle process survive its own interrupt. Unlike SIG_IGN, a handler
// does not carry over into a program started by exec, so the child has no other protection from
// the signal.
void on_sigint(int) {}

TEST(Child, InterruptAimedAtOurProcessGroupDoesNotReachTheChild) {
    int report[2];
    // Close-on-exec keeps the sleeping child from holding the write end, which would keep the
    // reading loop below from ever seeing the end.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    // The interrupt goes to a whole process group, so it is sent from a forked process and not
    // from the one that runs the tests.
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // A group of our own, so the interrupt stays inside this test.
        ::setpgid(0, 0);
        ::signal(SIGINT, on_sigint);
        // Stays as the report unless the status or the text of an exception replaces it, so a
        // failure inside the fork shows up in the final comparison.
        std::string text = "spawn failed";
        try {
            Child child = spawn(sleeper());
            ::kill(0, SIGINT);
            // Had the interrupt reached the child, it would be pending before
            // this terminate and end the child first.
            child.terminate();
            // A child that ignored the terminate must not hang the test.
            if (!eventually([&] { return child.try_wait().has_value(); })) child.kill();
            text = child.wait().describe();
        } catch (const std::exception& e) {
            text = e.what();
        }
        // The result goes back through the pipe because a failed expectation in the fork would not
        // reach the test runner. _exit then skips the exit handlers and buffered output that fork
        // copied.
        [[maybe_unused]] auto n = ::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    // The loop ends when no write end is left open, which is why the parent had to close its own
    // copy first. A read may return part of the text, so the pieces are joined.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);
    // 15 is SIGTERM. A 2 would mean that the interrupt got through, and a 9 that the terminate had
    // no effect and the fallback kill was used.
    EXPECT_EQ(text, "signal: 15");
}

TEST(Child, DiesWithTheProcessThatStartedIt) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        // Zero stands for a failed spawn. It is written in the catch block too, so the parent gets
        // a full answer either way.
        std::uint32_t pid = 0;
        try {
            Child child = spawn(sleeper());
            pid = child.pid();
            [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
            // The process stays here until SIGKILL ends it, so the destructor of child does not
            // run and cannot be what ends the sleeper.
            for (;;) ::pause();
        } catch (const std::exception&) {
            [[maybe_unused]] auto n = ::write(report[1], &pid, sizeof pid);
        }
        ::_exit(1);
    }
    ::close(report[1]);
    std::uint32_t pid = 0;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    ASSERT_NE(pid, 0u);
    // Taken while the sleeper is alive, this ties the pid to one process. Should the number be
    // given to another process later, the start time would differ.
    const auto started = process_start_time(pid);
    ASSERT_TRUE(started.has_value());

    ::kill(middle, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(middle, &status, 0), middle);

    // The sleeper is a child of the middle process, so waitpid cannot be used on it here. A
    // missing start time and a changed one both mean that it is gone.
    const bool gone = eventually([&] { return process_start_time(pid) != started; });
    if (!gone) kill_process(pid, *started);  // leave nothing behind
    EXPECT_TRUE(gone);
}

TEST(Child, DestroyingARunningChildKillsAndReapsIt) {
    // Kept outside the inner scope, so the pid can still be looked up after the Child is
    // destroyed.
    std::uint32_t pid;
    {
        Child child = spawn(sleeper());
        pid = child.pid();
        ASSERT_TRUE(process_alive(pid));
    }
    // There is no polling here: the process must be gone by the time the destructor returns.
    EXPECT_FALSE(process_alive(pid));
    errno = 0;
    // A zombie left behind would be collected by this call and its pid returned. ECHILD shows that
    // it had been reaped already.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Child, WaitOnOneThreadAndPollOnAnother) {
    // The short sleep gives both threads time to start watching before the child ends.
    Child child = spawn(shell("sleep 0.2; exit 7"));
    std::optional<ExitStatus> waited;
    std::thread waiter([&] { waited = child.wait(); });
    std::optional<ExitStatus> polled;
    // The kernel hands out an exit status only once, yet both threads must get it, whichever of
    // them does the reaping.
    ASSERT_TRUE(eventually([&] { return (polled = child.try_wait()).has_value(); }));
    waiter.join();
    EXPECT_EQ(polled, ExitStatus::exited(7));
    EXPECT_EQ(waited, ExitStatus::exited(7));
}

TEST(Child, SpawnsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    threads.reserve(4);
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each run gets a code of its own, from 0 to 34; thread 3 in round 4 uses 34. A
                // status mixed up between threads would therefore not match.
                const int code = t * 10 + i;
                if (spawn(shell("exit " + std::to_string(code))).wait() == ExitStatus::exited(code))
                    ++right;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right, 20);
}

TEST(ProcessFacts, DescribeARunningChildUntilItIsReaped) {
    Child child = spawn(sleeper());
    const auto pid = child.pid();
    const auto facts = process_facts(pid);
    ASSERT_TRUE(facts.has_value());
    // /bin/sleep may be a symbolic link, and the facts name the file it leads to.
    EXPECT_EQ(facts->exe, fs::canonical("/bin/sleep").string());
    EXPECT_EQ(facts->uid, current_uid());
    // Asked twice because the value must not drift between calls: kill_process is given it to
    // recognise a process.
    EXPECT_EQ(process_start_time(pid), facts->start_time);
    EXPECT_EQ(process_start_time(pid), facts->start_time);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    // The start time is in seconds on the same clock as std::time. It may round up to a second
    // ahead, and a minute of delay is allowed on the other side.
    EXPECT_LE(facts->start_time, now + 1);
    EXPECT_GE(facts->start_time + 60, now);
    EXPECT_GT(process_resident_bytes(pid).value_or(0), 0u);
    EXPECT_GT(process_recoverable_bytes(pid).value_or(0), 0u);
    EXPECT_LE(process_recoverable_bytes(pid).value_or(0), process_resident_bytes(pid).value_or(0));
    EXPECT_TRUE(process_alive(pid));

    ASSERT_TRUE(child.kill());
    // Ended but not yet reaped: a zombie counts as gone.
    siginfo_t info;
    // WNOWAIT waits for the end but leaves the zombie in place, so the state between ending and
    // reaping can be checked and child.wait() still finds its status.
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_facts(pid).has_value());
    child.wait();
    EXPECT_FALSE(process_start_time(pid).has_value());
    EXPECT_FALSE(process_resident_bytes(pid).has_value());
    EXPECT_FALSE(process_recoverable_bytes(pid).has_value());
}

TEST(ProcessFacts, RecoverableBytesAreAnonymousPlusSharedMemory) {
    // Both fields are required, in either order, and others are ignored: 100 kB and 2 kB make 102
    // * 1024 = 104448 bytes. A unit other than kB, a negative number or a missing field gives no
    // value. 18014398509481984 is 2^54, so times 1024 it would be 2^64, one more than 64 bits can
    // hold.
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"VmRSS:\t  900 kB\nRssAnon:\t   100 kB\nRssFile:\t 700 kB\nRssShmem:\t 2 kB\n",
         102 * 1024},
        {"RssShmem:\t0 kB\nRssAnon:\t1 kB", 1024},
        {"RssAnon:\t100 kB\n", std::nullopt},
        {"RssAnon:\t100 MB\nRssShmem:\t0 kB\n", std::nullopt},
        {"RssAnon:\t-1 kB\nRssShmem:\t0 kB\n", std::nullopt},
        {"RssAnon:\t18014398509481984 kB\nRssShmem:\t0 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_recoverable_bytes(c.text), c.bytes) << c.text;
}

TEST(ProcessFacts, OwnProcessIsStable) {
    const auto first = process_facts(current_pid());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(process_start_time(current_pid()), first->start_time);
    EXPECT_EQ(first->exe, own_executable_path());
    // Pid 0 names no process that could be described, so it gives no value.
    EXPECT_FALSE(process_facts(0).has_value());
}

TEST(ProcessFacts, KillOnlyHitsTheProcessThatStartedAtTheGivenTime) {
    Child child = spawn(sleeper());
    const auto started = process_start_time(child.pid());
    ASSERT_TRUE(started.has_value());
    // The pid is right but the start time is one off, as it would be if the number had passed to
    // another process. The call must refuse, and the sleeper must still be running afterwards.
    EXPECT_FALSE(kill_process(child.pid(), *started + 1));
    EXPECT_FALSE(child.try_wait().has_value());
    EXPECT_TRUE(kill_process(child.pid(), *started));
    EXPECT_EQ(child.wait(), ExitStatus::signaled(SIGKILL));
    EXPECT_FALSE(kill_process(child.pid(), *started));  // gone
    EXPECT_FALSE(kill_process(0, 0));
}

TEST(ProcessFacts, StatLineIsReadAfterTheLastParenthesis) {
    // These are the fields after the state letter. The start time is field 22 of the line, here
    // the nineteenth value, 123456.
    const std::string tail =
        " 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 123456 4096 200 18446744073709551615";
    const auto plain = parse_stat_line("42 (sleep) S" + tail);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->state, 'S');
    EXPECT_EQ(plain->start_ticks, 123456u);

    // A command name may hold ") " and look like further fields.
    const auto tricky = parse_stat_line("42 (a) Z 9 (b) R" + tail);
    ASSERT_TRUE(tricky.has_value());
    // The name here is "a) Z 9 (b". Stopping at the first closing parenthesis would give the state
    // Z.
    EXPECT_EQ(tricky->state, 'R');
    EXPECT_EQ(tricky->start_ticks, 123456u);

    // Three lines that must be refused: one without parentheses, one that ends before the start
    // time, and one whose start time is not a number.
    EXPECT_FALSE(parse_stat_line("42 sleep S 1 1").has_value());
    EXPECT_FALSE(parse_stat_line("42 (sleep) S 1 1 1").has_value());
    EXPECT_FALSE(parse_stat_line("42 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 x1")
                     .has_value());
}

TEST(Loopback, FreePortCanBeBound) {
    const std::uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The socket does not ask to reuse addresses, so the bind works only if the search for the
    // port has let go of it. The port comes in host byte order, hence the htons.
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(Executables, OwnPathIsTheRunningProgram) {
    const auto own = own_executable_path();
    ASSERT_TRUE(own.has_value());
    // Compared with the kernel's own link to the running program, so a path built from the command
    // line would not do if it differed.
    EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(core::is_executable_file(*own));
}

}  // namespace
}  // namespace sorvanel::platform

/*
 * Checks the log outputs from three sides: the rotation, filter and colour helpers called
 * directly, the console and file sinks built in this process, and the whole set-up run in a child
 * process. Events made by event() go through emit(), which asks the filter and then calls the
 * sink. LogOutputs uses a plain file as the console, so its text can be read back and compared
 * with sorvanel.log. LogSetup starts the probe with a chosen environment and reads its standard
 * error and log file once it has ended.
 */
#include "app/logfile.hpp"

#include "paths_log_fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <pty.h>
#include <sys/stat.h>

namespace logfile = sorvanel::desktop::logfile;
namespace log = sorvanel::core::log;
using namespace paths_log_test;

namespace {

log::Event event(log::Level level, std::string target, std::string message,
                 std::vector<log::Field> fields = {}) {
    return log::Event{level, std::move(target), std::move(message), std::move(fields)};
}

logfile::Options options(std::optional<fs::path> data_dir, int console_fd, bool colour = false) {
    logfile::Options o;
    o.data_dir = std::move(data_dir);
    o.console_fd = console_fd;
    o.colour = colour;
    return o;
}

// Delivers an event the way the installed default would.
void emit(const logfile::Outputs& outputs, const log::Event& e) {
    // The sink is called directly here, so without this check a hidden event would bypass the
    // filter under test.
    if (outputs.enabled(e.level, e.target)) outputs.sink(e);
}

TEST(LogRotation, OnlyAFileLargerThanTwoMebibytesIsSetAside) {
    struct Case {
        std::uintmax_t size;
        bool rotated;
    };
    // The limit is 2 * 1024 * 1024 = 2,097,152 bytes. A file of exactly that size stays, and one
    // byte more moves it.
    for (const Case& c : {Case{0, false}, Case{2'097'152, false}, Case{2'097'153, true}}) {
        TempDir dir;
        write_file(dir.path() / "sorvanel.log", "");
        fs::resize_file(dir.path() / "sorvanel.log", c.size);
        // A previous copy shows both outcomes: its 10 bytes survive when nothing rotates and are
        // replaced when the log does.
        write_file(dir.path() / "sorvanel.log.1", "older copy");
        logfile::rotate_if_large(dir.path());
        if (c.rotated) {
            EXPECT_FALSE(fs::exists(dir.path() / "sorvanel.log")) << c.size;
            EXPECT_EQ(fs::file_size(dir.path() / "sorvanel.log.1"), c.size);
        } else {
            EXPECT_EQ(fs::file_size(dir.path() / "sorvanel.log"), c.size);
            EXPECT_EQ(read_file(dir.path() / "sorvanel.log.1"), "older copy");
        }
    }
}

TEST(LogRotation, SetUpStartsANewEmptyFileAfterRotating) {
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    fs::create_directories(logs);
    write_file(logs / "sorvanel.log", std::string(2'097'153, 'x'));
    const auto outputs = logfile::build_outputs(options(dir.path(), -1));
    ASSERT_TRUE(outputs.has_file);
    EXPECT_EQ(fs::file_size(logs / "sorvanel.log"), 0u);
    EXPECT_EQ(fs::file_size(logs / "sorvanel.log.1"), 2'097'153u);
}

TEST(LogFilterSetup, DirectivesFallBackAndTheGuestChannelIsAlwaysOff) {
    const auto guest = std::string(log::kPluginGuestTarget);

    // A level without a target applies to foreign targets too, yet the guest target stays shut
    // even at Error.
    const auto debug = logfile::build_filter("debug");
    EXPECT_TRUE(debug.enabled(log::Level::Debug, "other::crate"));
    EXPECT_FALSE(debug.enabled(log::Level::Trace, "sorvanel_desktop"));
    EXPECT_FALSE(debug.enabled(log::Level::Error, guest));

    const auto fallback = logfile::build_filter(std::nullopt);
    // The first text holds one well-formed directive beside a broken one, the second an unknown
    // level. One bad part discards the whole text, so the result equals the filter for an unset
    // value instead of keeping sorvanel=debug.
    for (const char* text : {"sorvanel=debug,not a directive", "sorvanel=loud"}) {
        const auto malformed = logfile::build_filter(text);
        EXPECT_EQ(malformed.directives(), fallback.directives()) << text;
    }
    EXPECT_TRUE(fallback.enabled(log::Level::Info, "sorvanel_desktop::paths"));
    EXPECT_FALSE(fallback.enabled(log::Level::Info, "other::crate"));
    EXPECT_FALSE(fallback.enabled(log::Level::Error, guest));

    const auto empty = logfile::build_filter("");
    EXPECT_FALSE(empty.enabled(log::Level::Error, "sorvanel_desktop"));

    // Naming the guest target outright at the most verbose level does not open it either.
    const auto asked = logfile::build_filter(guest + "=trace");
    EXPECT_FALSE(asked.enabled(log::Level::Error, guest));
}

TEST(LogColour, ColourOnlyOnATerminalAndNeverWithNoColor) {
    // A pseudo-terminal stands for the user's terminal, a file for a
    // redirected standard error.
    int terminal = -1;
    int other_end = -1;
    // openpty gives the controlling side first and the terminal side second. The second is the end
    // a program would have as its standard error.
    ASSERT_EQ(::openpty(&other_end, &terminal, nullptr, nullptr, nullptr), 0);
    TempDir dir;
    const int file = ::open((dir.path() / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const struct {
        std::optional<std::string> no_color;
        int fd;
        bool colour;
    } cases[] = {
        {std::nullopt, terminal, true}, {"", terminal, true}, {"1", terminal, false},
        {std::nullopt, file, false},    {"", file, false},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so the old NO_COLOR is back before the next case sets
        // its own. A nullopt removes the variable.
        ScopedEnv env{{"NO_COLOR", c.no_color}};
        EXPECT_EQ(logfile::colour_from_env(c.fd), c.colour)
            << (c.fd == file ? "file" : "terminal") << " NO_COLOR=" << c.no_color.value_or("unset");
    }
    ::close(file);
    ::close(terminal);
    ::close(other_end);
}

// Gives each test a new folder with an empty console file. The data folder inside it is not
// created here, so build_outputs has to make it or cope with what the test put in its place.
class LogOutputs : public testing::Test {
protected:
    void SetUp() override {
        m_console_path = m_dir.path() / "console";
        m_console = ::open(m_console_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(m_console, 0);
    }
    void TearDown() override { ::close(m_console); }
    std::string console() const { return read_file(m_console_path); }
    std::string file() const { return read_file(m_dir.path() / "data" / "logs" / "sorvanel.log"); }

    TempDir m_dir;
    fs::path m_console_path;
    int m_console = -1;
};

TEST_F(LogOutputs, BothOutputsWriteTheFullLineAndOnlyTheConsoleIsColoured) {
    // Colour is requested although the console is a plain file: the option decides here, not the
    // kind of descriptor.
    const auto outputs = logfile::build_outputs(options(m_dir.path() / "data", m_console, true));
    ASSERT_TRUE(outputs.has_file);
    emit(outputs, event(log::Level::Info, "sorvanel_desktop", "started",
                        {{"data_dir", "/tmp/x"}, {"pid", 12}}));
    emit(outputs, event(log::Level::Debug, "sorvanel_desktop", "hidden"));

    // regex_match has to cover the whole file, so the hidden Debug event is ruled out here too.
    // The level is padded to five characters, which gives two spaces before INFO; text values are
    // quoted and numbers are not.
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO sorvanel_desktop: started data_dir="/tmp/x" pid=12\n)");
    EXPECT_TRUE(std::regex_match(file(), line)) << file();
    EXPECT_EQ(file().find('\x1b'), std::string::npos);
    EXPECT_NE(console().find("\x1b[32m INFO\x1b[0m sorvanel_desktop: started"), std::string::npos)
        << console();
    EXPECT_EQ(console().find("hidden"), std::string::npos);
}

TEST_F(LogOutputs, TheLogsFolderAndFileArePrivateToTheUser) {
    // Under umask 022 the usual creation modes would end as 0755 and 0644, so 0700 and 0600 have
    // to be asked for by the code. The umask belongs to the whole process and is put back before
    // an assertion can leave the test.
    const mode_t previous = ::umask(022);
    const auto outputs = logfile::build_outputs(options(m_dir.path() / "data", m_console, false));
    ::umask(previous);
    ASSERT_TRUE(outputs.has_file);
    const auto mode = [](const fs::path& p) {
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode(m_dir.path() / "data"), 0700u);
    EXPECT_EQ(mode(m_dir.path() / "data" / "logs"), 0700u);
    EXPECT_EQ(mode(m_dir.path() / "data" / "logs" / "sorvanel.log"), 0600u);
}

TEST_F(LogOutputs, WithoutColourTheConsoleMatchesTheFile) {
    const auto outputs = logfile::build_outputs(options(m_dir.path() / "data", m_console, false));
    emit(outputs, event(log::Level::Error, "sorvanel_llama::server", "exited", {{"code", 3}}));
    // Equality covers the timestamp too, so both outputs must show the same moment for one event.
    EXPECT_EQ(console(), file());
    EXPECT_NE(file().find("ERROR sorvanel_llama::server: exited code=3\n"), std::string::npos);
}

TEST_F(LogOutputs, AFileInPlaceOfTheDataFolderLeavesTheConsoleOnly) {
    // The logs folder cannot be created below a plain file. Set-up has to go on without a log file
    // and leave this file untouched.
    write_file(m_dir.path() / "data", "not a folder");
    const auto outputs = logfile::build_outputs(options(m_dir.path() / "data", m_console, false));
    EXPECT_FALSE(outputs.has_file);
    emit(outputs, event(log::Level::Warn, "sorvanel_desktop", "still here"));
    EXPECT_NE(console().find("WARN sorvanel_desktop: still here"), std::string::npos);
    EXPECT_EQ(read_file(m_dir.path() / "data"), "not a folder");
}

TEST_F(LogOutputs, NoDataFolderLeavesTheConsoleOnly) {
    const auto outputs = logfile::build_outputs(options(std::nullopt, m_console, false));
    EXPECT_FALSE(outputs.has_file);
    emit(outputs, event(log::Level::Info, "sorvanel_desktop", "console only"));
    EXPECT_NE(console().find("console only"), std::string::npos);
}

TEST_F(LogOutputs, ConcurrentWritersNeverSplitALine) {
    // Two independent outputs on one file stand for two processes; each
    // event is far larger than a stdio buffer.
    const fs::path data = m_dir.path() / "data";
    const auto a = logfile::build_outputs(options(data, -1, false));
    const auto b = logfile::build_outputs(options(data, -1, false));
    constexpr int kEvents = 200;
    auto writer = [](const logfile::Outputs& outputs, char fill) {
        // Bodies are 5000 to 5199 copies of one letter, so a piece of another line shows up as a
        // foreign letter.
        for (int i = 0; i < kEvents; ++i)
            emit(outputs, event(log::Level::Warn, "sorvanel_desktop", "big",
                                {{"body", std::string(5000 + i, fill)}}));
    };
    std::thread first(writer, std::cref(a), 'a');
    std::thread second(writer, std::cref(b), 'b');
    // The test thread shares output a with the first thread, which adds two threads on one sink to
    // the case of two sinks on one file.
    writer(a, 'c');
    first.join();
    second.join();

    std::istringstream lines(file());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const auto open = line.find("body=\"");
        ASSERT_NE(open, std::string::npos) << "line " << count;
        // Skips the 6 characters of body=" and drops the closing quote as well, 7 in all. For the
        // 12-character line x body="aaa", open is 2 and the length is 12 - 2 - 7 = 3.
        const std::string body = line.substr(open + 6, line.size() - open - 7);
        ASSERT_GE(body.size(), 5000u);
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "line " << count;
        ASSERT_EQ(line.back(), '"');
    }
    EXPECT_EQ(count, 3 * kEvents);
}

// The whole set-up in a process of its own, as the program runs it.
class LogSetup : public testing::Test {
protected:
    // The scratch folder has to exist first, since run_probe opens the child's output files in it.
    // Without directives SORVANEL_LOG stays unset, because run_probe removes an inherited one.
    ProbeRun run(std::optional<std::string> directives) {
        fs::create_directories(m_dir.path() / "scratch");
        std::map<std::string, std::string> env{{"APPDATA", (m_dir.path() / "roaming").string()},
                                               {"NO_COLOR", "1"}};
        if (directives) env["SORVANEL_LOG"] = *directives;
        return run_probe(SORVANEL_PATHS_PROBE, env, m_dir.path() / "scratch");
    }
    std::string file() const {
        return read_file(m_dir.path() / "roaming" / "com.sorvanel.desktop" / "logs" /
                         "sorvanel.log");
    }
    TempDir m_dir;
};

struct Seen {
    const char* message;
    bool shown;
};

void expect_seen(const std::string& text, std::initializer_list<Seen> cases, const char* where) {
    for (const Seen& c : cases)
        EXPECT_EQ(text.find(c.message) != std::string::npos, c.shown)
            << where << ": " << c.message << "\n"
            << text;
}

TEST_F(LogSetup, DebugLetsEveryTargetThroughExceptTheGuestChannel) {
    const auto r = run("debug");
    ASSERT_EQ(r.status, 0);
    for (const auto& [text, where] : {std::pair{r.err, "console"}, std::pair{file(), "file"}}) {
        expect_seen(text,
                    {{"probe trace", false},
                     {"probe debug", true},
                     {"probe info", true},
                     {"probe other info", true},
                     {"probe guest error", false}},
                    where);
    }
    EXPECT_EQ(r.out.find("probe"), std::string::npos) << "log lines belong on standard error";
}

TEST_F(LogSetup, AMalformedDirectiveBehavesLikeTheDefault) {
    // If the valid half sorvanel=trace survived, "probe debug" would appear. Sharing one table
    // with the unset variable shows that it is dropped.
    for (const std::optional<std::string>& directives :
         {std::optional<std::string>("sorvanel=trace,nonsense=loud"),
          std::optional<std::string>()}) {
        const auto r = run(directives);
        ASSERT_EQ(r.status, 0);
        // By default the program's own targets pass at Info, while other targets need Warn.
        expect_seen(r.err,
                    {{"probe debug", false},
                     {"probe info", true},
                     {"probe other info", false},
                     {"probe other warn", true},
                     {"probe guest error", false}},
                    directives.value_or("<unset>").c_str());
    }
}

TEST_F(LogSetup, AnEmptyValueLogsNothing) {
    const auto r = run("");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(file(), "");
}

}  // namespace

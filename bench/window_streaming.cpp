// What a streamed answer costs the page in the real window: the program (with
// the shell's test hooks that let a journey script drive it) loads the tiny
// model from a stand-in server that sends a 4,000-piece answer at 500 pieces
// a second (four to a streamed chunk, see kPiecesPerChunk), and a question is
// asked in a new chat, once with that chat the only conversation listed and
// once with 1,000 listed, in interleaved pairs.
// The page's work is the processor time of the web process's main thread
// (where WebKit runs the page's script, style and layout) from the first
// piece to the end of the answer, sampled from outside by the wall clock the
// page stamps those moments with; the page itself measures the longest gap
// between its frames while the answer streams.

#include "app/paths.hpp"
#include "timing.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/descriptor.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/storage/conversations.hpp"
#include "sorvanel/storage/storage.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/process_tree.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace bench = sorvanel::bench;
namespace paths = sorvanel::desktop::paths;
using sorvanel::core::json::Json;

constexpr int kPieces = 4000;
constexpr double kPiecesPerSecond = 500;
// The window asks for at most 1,024 tokens an answer and stops reading a
// server that sends more, so the stand-in sends the 4,000 pieces four to a
// streamed chunk: the same text at the same pace in 1,000 chunks.
constexpr int kPiecesPerChunk = 4;
constexpr int kManyConversations = 1000;
constexpr double kFrameGapGoalMs = 50;
constexpr auto kRunLimit = std::chrono::seconds(150);

// Words, list items, a code block now and then and paragraph breaks, as the
// Chromium page bench sends: what an answer looks like to the Markdown view.
std::string piece(int index) {
    if (index % 400 == 199) return "\n\n```js\nconst x = " + std::to_string(index) + ";\n```\n\n";
    if (index % 40 == 39) return "\n\n";
    if (index % 10 == 9) return "\n- item ";
    return "word" + std::to_string(index) + " ";
}

double wall_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One look at the web process: its main thread's processor time (the
// scheduler's nanoseconds) and the whole process's (user and system ticks).
struct Sample {
    double at_ms = 0;  // wall clock
    double main_ms = 0;
    double process_ms = 0;
};

std::optional<Sample> sample(pid_t web) {
    const std::string task = "/proc/" + std::to_string(web);
    std::ifstream schedstat(task + "/task/" + std::to_string(web) + "/schedstat");
    double on_cpu_ns = 0;
    if (!(schedstat >> on_cpu_ns)) return std::nullopt;
    std::ifstream stat(task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis: utime and stime
    // are the 12th and 13th of them.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    for (std::size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    if (fields.size() < 13) return std::nullopt;
    const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double ticks =
        std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
    return Sample{wall_ms(), on_cpu_ns / 1e6, ticks * tick_ms};
}

// The figure at wall-clock moment `at`, between the samples on either side.
Sample at_moment(const std::vector<Sample>& samples, double at) {
    const auto after =
        std::ranges::find_if(samples, [at](const Sample& s) { return s.at_ms >= at; });
    if (after == samples.begin()) return *after;
    if (after == samples.end()) return samples.back();
    const Sample& before = *(after - 1);
    const double span = after->at_ms - before.at_ms;
    const double share = span > 0 ? (at - before.at_ms) / span : 0;
    return {at, before.main_ms + share * (after->main_ms - before.main_ms),
            before.process_ms + share * (after->process_ms - before.process_ms)};
}

std::optional<pid_t> web_process(pid_t program) {
    for (const auto& entry : sorvanel::test_support::descendants(program))
        if (entry.command.find("WebKitWebProcess") != std::string::npos) return entry.pid;
    return std::nullopt;
}

std::vector<Json> report_lines(const fs::path& report) {
    std::vector<Json> lines;
    std::ifstream in(report);
    // A last line without its line break is still being written.
    for (std::string line; std::getline(in, line) && !in.eof();)
        if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
}

pid_t start(const std::vector<std::string>& env, const fs::path& log) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const char* program = SORVANEL_WINDOW_JOURNEY;
        char* argv[] = {const_cast<char*>(program), nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    return pid;
}

struct Streamed {
    double main_ms = 0;
    double process_ms = 0;
    double worst_gap_ms = 0;
    double worst_gap_after_s = 0;  // from the first piece
    // How long the web process's main thread ran within that gap: near the
    // gap itself when the page held the frame back, near nothing when the
    // process waited (for the machine, or for the compositor).
    double worst_gap_busy_ms = 0;
    double end_gap_ms = 0;  // the frame that settles the finished answer
    double seconds = 0;
    int pieces = 0;
    int characters = 0;
    int rows = 0;
};

// One start of the program with `listed` conversations once the question
// is asked; nothing, and why on standard output, when the run failed.
std::optional<Streamed> stream_once(int listed, const fs::path& server) {
    sorvanel::test_support::ScratchFolder scratch("bench-stream");
    const std::string root = (scratch.path() / "user").string();
    sorvanel::desktop::DataLayout layout;
    {
        const sorvanel::test_support::ScopedEnv roaming("APPDATA", root);
        const sorvanel::test_support::ScopedEnv local("LOCALAPPDATA", root);
        layout = paths::place_model_folders(paths::data_layout(paths::data_dir()),
                                            paths::local_data_dir());
    }
    paths::create_data_dirs(layout);
    const fs::path model = sorvanel::models::store::model_path_for_id(layout.models, "tiny");
    fs::copy_file(sorvanel::test_support::tiny_model(), model);
    sorvanel::models::ModelDescriptor descriptor;
    descriptor.id = "tiny";
    descriptor.name = "tiny";
    descriptor.source = sorvanel::models::ModelSource::Imported;
    sorvanel::models::store::write_sidecar(
        model, descriptor, sorvanel::models::VerifyOutcome::no_trusted_checksum(""));
    if (listed > 1) {
        // The chat the question opens makes the last of them.
        const auto store = sorvanel::storage::open(layout.database);
        for (int i = 1; i < listed; ++i)
            sorvanel::storage::create_conversation(*store, "Conversation " + std::to_string(i));
    }

    const fs::path report = scratch.path() / "report.jsonl";
    const std::string journeys = SORVANEL_JOURNEYS_DIR;
    const std::vector<std::string> env = {
        "APPDATA=" + root,
        "LOCALAPPDATA=" + root,
        "SORVANEL_JOURNEY_SCRIPTS=" + journeys + "/driver.js:" + SORVANEL_BENCH_JOURNEY,
        "SORVANEL_JOURNEY_ARTEFACTS=" + (scratch.path() / "snapshots").string(),
        "SORVANEL_JOURNEY_REPORT=" + report.string(),
        "SORVANEL_JOURNEY_TIMEOUT=" + std::to_string(kRunLimit.count()),
        "SORVANEL_LLAMA_SERVER=" + server.string(),
    };
    const pid_t program = start(env, scratch.path() / "journey.log");

    std::vector<Sample> samples;
    std::optional<pid_t> web;
    bool ended = false;
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + kRunLimit + std::chrono::seconds(30);
    for (int turn = 0; std::chrono::steady_clock::now() < until; ++turn) {
        // Looking through every process is dear: only now and then until found.
        if (!web && turn % 10 == 0) web = web_process(program);
        if (web)
            if (const auto s = sample(*web)) samples.push_back(*s);
        if (turn % 20 == 0 && ::waitpid(program, &status, WNOHANG) == program) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!ended) {
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
    }

    Json streamed;
    std::string end = "no end reported";
    for (const Json& line : report_lines(report)) {
        if (line.value("step", "") == "answer-streams") streamed = line["value"];
        if (line.contains("end"))
            end = line.value("end", "") +
                  (line.contains("error")
                       ? " at " + line.value("step", "") + ": " + line.value("error", "")
                       : "");
    }
    if (end != "passed" || !streamed.is_object() || !streamed["first_piece_at"].is_number() ||
        !streamed["finished_at"].is_number() || samples.size() < 2) {
        std::printf("failed: the run with %d conversation(s) ended %s; the end of its log:\n",
                    listed, end.c_str());
        std::ifstream log(scratch.path() / "journey.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
            std::printf("  %s\n", lines[i].c_str());
        return std::nullopt;
    }
    const double first = streamed["first_piece_at"].get<double>();
    const double finished = streamed["finished_at"].get<double>();
    const Sample a = at_moment(samples, first);
    const Sample b = at_moment(samples, finished);
    const double gap = streamed["worst_frame_gap_ms"].get<double>();
    const double gap_end = streamed["worst_frame_gap_at"].get<double>();
    return Streamed{b.main_ms - a.main_ms,
                    b.process_ms - a.process_ms,
                    gap,
                    (gap_end - first) / 1000,
                    at_moment(samples, gap_end).main_ms - at_moment(samples, gap_end - gap).main_ms,
                    streamed["end_frame_gap_ms"].get<double>(),
                    (finished - first) / 1000,
                    streamed["pieces"].get<int>(),
                    streamed["characters"].get<int>(),
                    streamed["rows_drawn"].get<int>()};
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::puts("skipped: no display");
        return 0;
    }
    try {
        sorvanel::test_support::ScratchFolder folder("bench-stream-server");
        Json reply = Json::array();
        for (int i = 0; i < kPieces; i += kPiecesPerChunk) {
            std::string chunk;
            for (int j = i; j < i + kPiecesPerChunk; ++j) chunk += piece(j);
            reply.push_back(chunk);
        }
        const fs::path server = sorvanel::test_support::place_fake_llama_server(
            folder.path(),
            {{"reply", reply}, {"pieces_per_second", kPiecesPerSecond / kPiecesPerChunk}});

        std::vector<Streamed> one, many;
        for (int i = 0; i < bench::kPairs; ++i) {
            const auto a = stream_once(1, server);
            const auto b = stream_once(kManyConversations, server);
            if (!a || !b) return 1;
            one.push_back(*a);
            many.push_back(*b);
        }
        const auto figures = [](const std::vector<Streamed>& runs, double Streamed::*field) {
            std::vector<double> out;
            out.reserve(runs.size());
            for (const Streamed& run : runs) out.push_back(run.*field);
            return out;
        };
        std::printf(
            "answer: %d pieces at %.0f a second, sent %d to a streamed chunk (the window reads "
            "at most about 1,024 an answer), %.1f s from the first piece to the end, %d "
            "characters, %d token events in the page; rows drawn in the list: %d and %d\n",
            kPieces, kPiecesPerSecond, kPiecesPerChunk, one.back().seconds, one.back().characters,
            one.back().pieces, one.back().rows, many.back().rows);
        const auto main_thread = bench::paired_spread(figures(many, &Streamed::main_ms),
                                                      figures(one, &Streamed::main_ms));
        const auto process = bench::paired_spread(figures(many, &Streamed::process_ms),
                                                  figures(one, &Streamed::process_ms));
        bench::print_spread("web process main thread, 1,000 conversations", main_thread.ours);
        bench::print_spread("web process main thread, 1 conversation", main_thread.theirs);
        bench::print_spread("whole web process, 1,000 conversations", process.ours);
        bench::print_spread("whole web process, 1 conversation", process.theirs);
        std::vector<double> gaps = figures(one, &Streamed::worst_gap_ms);
        const std::vector<double> more = figures(many, &Streamed::worst_gap_ms);
        bench::print_spread("longest gap between frames while streaming, 1 conversation",
                            bench::spread_of(gaps));
        bench::print_spread("longest gap between frames while streaming, 1,000 conversations",
                            bench::spread_of(more));
        gaps.insert(gaps.end(), more.begin(), more.end());
        std::vector<Streamed> all = one;
        all.insert(all.end(), many.begin(), many.end());
        const Streamed& worst = *std::ranges::max_element(
            all,
            [](const Streamed& a, const Streamed& b) { return a.worst_gap_ms < b.worst_gap_ms; });
        std::printf(
            "the longest gap of all, %.0f ms, ended %.2f s after the first piece; the web "
            "process's main thread ran for %.0f ms of it\n",
            worst.worst_gap_ms, worst.worst_gap_after_s, worst.worst_gap_busy_ms);
        bench::print_spread("the frame that settles the finished answer, 1 conversation",
                            bench::spread_of(figures(one, &Streamed::end_gap_ms)));
        bench::print_spread("the frame that settles the finished answer, 1,000 conversations",
                            bench::spread_of(figures(many, &Streamed::end_gap_ms)));
        bench::print_ratio("window stream main thread, 1000/1 conversations", main_thread.ratio,
                           bench::kPairs, "at most 1.2");
        // The goal is that no frame waits longer, so the worst run counts.
        std::printf(
            "ratio window stream worst frame gap / 50 ms: %.2f (goal: at most 1, no gap over "
            "50 ms)\n",
            *std::ranges::max_element(gaps) / kFrameGapGoalMs);
        return 0;
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}

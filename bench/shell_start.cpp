// Time from starting a process to the page's first command arriving in the
// host: the real interface in Sorvanel's shell against the bare WebKitGTK
// window (bench/reference/bare_window.cpp), which is what any program with a
// web-view window pays. Both run on the same machine in the same run,
// alternately, and the best of several starts of each is compared. Two more
// figures (see `Page`) say where the difference goes. The real program is
// also timed to its first contentful paint against the bare window's.

#include "app/product.hpp"
#include "child.hpp"
#include "timing.hpp"

#include "sorvanel/shell/shell.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <brotli/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace sorvanel::shell;

constexpr int kRuns = 7;
constexpr int kPaintRuns = 11;
constexpr std::chrono::milliseconds kPaintLimit{60000};
constexpr const char* kFirstCommand = "window.__SORVANEL__.invoke('bench', {});";

// What the child's window shows. The two pages beside the interface split its
// start-up: a one-line page shows what the shell adds to a bare window, and the
// interface with a command sent as soon as its script has run, before React's
// first render, shows what loading the bundle adds; the rest is the first
// render and the boot calls.
enum class Page { Interface, InterfaceScriptOnly, OneLine };

// Assets packed when the child starts, in the shell's table format.
class PackedPage {
public:
    void add(std::string path, std::string text, std::string type) {
        File& f = m_files.emplace_back(File{std::move(path), std::move(text), std::move(type), {}});
        std::size_t size = BrotliEncoderMaxCompressedSize(f.text.size());
        f.packed.resize(size);
        // The fastest setting: packing happens inside the timed start.
        BrotliEncoderCompress(BROTLI_MIN_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                              f.text.size(), reinterpret_cast<const uint8_t*>(f.text.data()), &size,
                              reinterpret_cast<uint8_t*>(f.packed.data()));
        f.packed.resize(size);
    }
    // Valid while this page lives and gets no more files.
    AssetTable table() {
        m_assets.clear();
        for (const File& f : m_files)
            m_assets.push_back(
                Asset{f.path.c_str(),
                      {reinterpret_cast<const unsigned char*>(f.packed.data()), f.packed.size()},
                      f.text.size(),
                      f.type.c_str()});
        return AssetTable{m_assets, m_no_hashes};
    }

private:
    struct File {
        std::string path;
        std::string text;
        std::string type;
        std::string packed;
    };
    std::deque<File> m_files;  // stable addresses for the table's pointers
    std::vector<Asset> m_assets;
    const char* m_no_hashes[1] = {nullptr};
};

// Child mode: open the window, answer the first command by quitting.
int run_window(const std::string& folder, Page page) {
    AppContext context = sorvanel::desktop::product::app_context();
    PackedPage packed;
    if (page == Page::OneLine) {
        packed.add("/index.html",
                   "<!doctype html><html><head><meta charset=\"utf-8\">"
                   "<script src=\"/app.js\"></script></head><body>one line</body></html>",
                   "text/html");
        packed.add("/app.js", kFirstCommand, "text/javascript");
        context.assets = packed.table();
    } else if (page == Page::InterfaceScriptOnly) {
        for (const Asset& asset : context.assets.assets) {
            std::string text = lookup_asset(context.assets, asset.path)->bytes;
            if (std::string_view(asset.path).ends_with(".js"))
                text.append("\n").append(kFirstCommand);
            packed.add(asset.path, std::move(text), asset.content_type);
        }
        context.assets = packed.table();
    }
    auto shell =
        Shell::create(std::move(context), ShellOptions{folder + "/web", folder + "/cache"});
    Shell* s = shell.get();
    shell->set_command_handler([s](PageCall call) {
        static bool first = true;
        if (first) {
            first = false;
            std::fputs("first-invoke\n", stdout);
            std::fflush(stdout);
            s->quit();
        }
        call.reply->reject("\"benchmark\"");
    });
    shell->create_main_window();
    shell->run();
    return 0;
}

double best_start(const std::vector<std::string>& argv, double best) {
    sorvanel::bench::BenchChild child(argv);
    const auto ms = child.ms_to_first_output();
    child.wait();
    return ms ? std::min(best, *ms) : best;
}

}  // namespace

// A benchmark that fails ends with its exception's message, as it should.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--window") == 0)
        return run_window(argv[2], Page::Interface);
    if (argc > 2 && std::strcmp(argv[1], "--script-only") == 0)
        return run_window(argv[2], Page::InterfaceScriptOnly);
    if (argc > 2 && std::strcmp(argv[1], "--one-line-page") == 0)
        return run_window(argv[2], Page::OneLine);
    if (!std::getenv("DISPLAY")) {
        std::puts("skipped: no display");
        return 0;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double ours = 1e300, script_only = 1e300, one_line = 1e300, bare = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        // A fresh data folder each time: a first start, with nothing cached.
        sorvanel::test_support::ScratchFolder a("bench"), b("bench"), c("bench"), d("bench");
        ours = best_start({self, "--window", a.path().string()}, ours);
        script_only = best_start({self, "--script-only", b.path().string()}, script_only);
        one_line = best_start({self, "--one-line-page", c.path().string()}, one_line);
        bare = best_start({SORVANEL_BARE_WINDOW, d.path().string()}, bare);
    }
    // The real program as a user starts it, against the bare window, in pairs.
    std::vector<double> program, reference;
    for (int i = 0; i < kRuns; ++i) {
        sorvanel::test_support::ScratchFolder a("bench"), b("bench");
        const std::string root = a.path().string();
        sorvanel::bench::BenchChild mine(
            {SORVANEL_BINARY},
            sorvanel::bench::user_folders_below(root, {"SORVANEL_BENCH_FIRST_COMMAND=1"}));
        const auto mine_ms = mine.ms_to_first_output();
        // Ended, with its web processes, before the reference starts: a
        // window still running would slow the reference down.
        mine.end();
        const double theirs = best_start({SORVANEL_BARE_WINDOW, b.path().string()}, 1e300);
        if (!mine_ms || theirs > 1e299) {
            std::puts("failed: the program's window never sent its first command");
            return 1;
        }
        program.push_back(*mine_ms);
        reference.push_back(theirs);
    }
    sorvanel::bench::print_pairs("the sorvanel binary, start to the page's first command",
                                 "the bare window, start to its first message",
                                 sorvanel::bench::paired_spread(program, reference), kRuns,
                                 "sorvanel binary/bare-window to first command", "at most 1.15");

    // Start to the first painted content, in pairs the same way: each side
    // reports the wall-clock time of its page's first contentful paint.
    std::vector<double> painted, bare_painted;
    for (int i = 0; i < kPaintRuns; ++i) {
        sorvanel::test_support::ScratchFolder a("bench"), b("bench");
        const std::string root = a.path().string();
        // Each side starts first in every other pair, so whatever the start
        // before leaves behind (its processes' exit, the kernel's caches)
        // weighs on both alike.
        std::optional<double> ours_ms, theirs_ms;
        const auto start_mine = [&] {
            sorvanel::bench::BenchChild mine(
                {SORVANEL_BINARY},
                sorvanel::bench::user_folders_below(root, {"SORVANEL_BENCH_FIRST_PAINT=1"}));
            if (const auto stamp = mine.line_after("first-paint ", kPaintLimit))
                ours_ms = mine.ms_until_epoch(std::stod(*stamp));
        };
        const auto start_theirs = [&] {
            sorvanel::bench::BenchChild theirs(
                {SORVANEL_BARE_WINDOW, b.path().string(), "--paint"});
            if (const auto stamp = theirs.line_after("first-paint ", kPaintLimit))
                theirs_ms = theirs.ms_until_epoch(std::stod(*stamp));
        };
        if (i % 2 == 0) {
            start_mine();
            start_theirs();
        } else {
            start_theirs();
            start_mine();
        }
        if (!ours_ms || !theirs_ms) {
            std::puts("failed: a window never reported its first contentful paint");
            return 1;
        }
        painted.push_back(*ours_ms);
        bare_painted.push_back(*theirs_ms);
    }
    sorvanel::bench::print_pairs("the sorvanel binary, start to first contentful paint",
                                 "the bare window, start to first contentful paint",
                                 sorvanel::bench::paired_spread(painted, bare_painted), kPaintRuns,
                                 "sorvanel binary/bare-window to first paint", "at most 1.25");

    if (std::max({ours, script_only, one_line, bare}) > 1e299) {
        std::puts("failed: a window never sent its first message");
        return 1;
    }
    std::printf(
        "process start to the page's first message: Sorvanel %.1f ms, bare window %.1f ms\n", ours,
        bare);
    std::printf(
        "  the shell with a one-line page %.1f ms; the interface's script run, before its "
        "first render, %.1f ms\n",
        one_line, script_only);
    std::printf(
        "the shell library with the packed interface against the bare window (best of "
        "%d): %.2f\n",
        kRuns, ours / bare);
    return 0;
}

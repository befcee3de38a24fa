// Time from starting a process to the page's first command arriving in the
// host: the real interface in Sorvanel's shell against the bare WebKitGTK
// window (bench/reference/bare_window.cpp), which is what any program with a
// web-view window pays. Both run on the same machine in the same run,
// alternately, and the best of several starts of each is compared. A third
// figure, the same shell serving a one-line page, splits the difference into
// what the shell adds and what the interface's own page adds.

#include "child.hpp"
#include "product.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <brotli/encode.h>

#include "sorvanel/shell/shell.hpp"

namespace {

using namespace sorvanel::shell;

constexpr int kRuns = 7;

enum class Page { Interface, OneLine };

// A page that sends its first command from a script as soon as it runs.
struct OneLinePage {
    struct File {
        const char* path;
        std::string text;
        const char* type;
        std::string packed;
    };
    std::vector<File> files{
        {"/index.html",
         "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/app.js\"></script>"
         "</head><body>one line</body></html>",
         "text/html",
         {}},
        {"/app.js", "window.__SORVANEL__.invoke('bench', {});", "text/javascript", {}},
    };
    std::vector<Asset> assets;
    const char* no_hashes[1] = {nullptr};

    OneLinePage() {
        for (File& f : files) {
            std::size_t size = BrotliEncoderMaxCompressedSize(f.text.size());
            f.packed.resize(size);
            BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                  f.text.size(), reinterpret_cast<const uint8_t*>(f.text.data()),
                                  &size, reinterpret_cast<uint8_t*>(f.packed.data()));
            f.packed.resize(size);
        }
        for (const File& f : files)
            assets.push_back(
                Asset{f.path,
                      {reinterpret_cast<const unsigned char*>(f.packed.data()), f.packed.size()},
                      f.text.size(),
                      f.type});
    }
    AssetTable table() const { return AssetTable{assets, no_hashes}; }
};

// Child mode: open the window, answer the first command by quitting.
int run_window(const std::string& folder, Page page) {
    AppContext context = sorvanel::desktop::product::app_context();
    OneLinePage one_line;
    if (page == Page::OneLine) context.assets = one_line.table();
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

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--window") == 0)
        return run_window(argv[2], Page::Interface);
    if (argc > 2 && std::strcmp(argv[1], "--one-line-page") == 0)
        return run_window(argv[2], Page::OneLine);
    if (!std::getenv("DISPLAY")) {
        std::puts("skipped: no display");
        return 0;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    double ours = 1e300, one_line = 1e300, bare = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        // A fresh data folder each time: a first start, with nothing cached.
        sorvanel::bench::ScratchFolder a, b, c;
        ours = best_start({self, "--window", a.path()}, ours);
        one_line = best_start({self, "--one-line-page", b.path()}, one_line);
        bare = best_start({SORVANEL_BARE_WINDOW, c.path()}, bare);
    }
    if (ours > 1e299 || one_line > 1e299 || bare > 1e299) {
        std::puts("failed: a window never sent its first message");
        return 1;
    }
    std::printf(
        "process start to the page's first message: Sorvanel %.1f ms (its shell with a "
        "one-line page %.1f ms), bare window %.1f ms\n",
        ours, one_line, bare);
    std::printf("ratio sorvanel/bare-window: %.2f\n", ours / bare);
    return 0;
}

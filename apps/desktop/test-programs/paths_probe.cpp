// A stand-in for the program's start-up that tests copy to a folder of their
// choosing: it sets up logging, lays out and creates the data folders the
// way the program does from wherever it was started, prints what it found on
// standard output and logs one event per level and kind of target.

#include "app/logfile.hpp"
#include "app/paths.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/log_filter.hpp"

#include <cstdio>
#include <string>

namespace desktop = sorvanel::desktop;
namespace log = sorvanel::core::log;

int main() {
    desktop::logfile::setup(desktop::logfile::directives_from_env());
    try {
        const auto root = desktop::paths::data_dir();
        const auto local = desktop::paths::local_data_dir();
        std::printf("data_dir=%s\nlocal_data_dir=%s\n", root.c_str(), local.c_str());
        auto layout = desktop::paths::place_model_folders(desktop::paths::data_layout(root), local);
        std::printf("models=%s\nspeech=%s\n", layout.models.c_str(), layout.speech.c_str());
        desktop::paths::create_data_dirs(layout);
    } catch (const sorvanel::core::CoreError& e) {
        std::printf("error=%s\n", e.what());
    }
    log::trace("sorvanel_desktop", "probe trace");
    log::debug("sorvanel_desktop", "probe debug");
    log::info("sorvanel_desktop", "probe info", {{"pid", 7}});
    log::info("other::crate", "probe other info");
    log::warn("other::crate", "probe other warn");
    log::error(log::kPluginGuestTarget, "probe guest error");
    return 0;
}

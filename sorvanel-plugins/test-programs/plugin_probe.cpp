// Runs one installation or uninstallation and stops at a named step: prints
// the step on a line of its own and waits there to be killed, so a test can
// end the process at every point of the change.
//
// usage: sorvanel-plugin-probe <plugins folder> install <package> <step>
//        sorvanel-plugin-probe <plugins folder> uninstall <id> <step>

#include "sorvanel/core/error.hpp"
#include "sorvanel/plugins/install.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace sorvanel;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <plugins folder> install|uninstall <what> <step>\n",
                     argv[0]);
        return 2;
    }
    const std::string stop_at = argv[4];
    const plugins::StepHook hook = [&](std::string_view step) {
        if (step != stop_at) return;
        std::printf("%.*s\n", static_cast<int>(step.size()), step.data());
        std::fflush(stdout);
        for (;;) ::pause();
    };
    try {
        const auto registry = plugins::registry::open_default_registry(argv[1]);
        if (std::string_view(argv[2]) == "install")
            (void)plugins::registry::install_plugin_package(*registry, argv[3], hook);
        else
            plugins::registry::uninstall(*registry, argv[3], hook);
        std::printf("finished\n");
        return 0;
    } catch (const core::CoreError& e) {
        std::fprintf(stderr, "%s\n", e.display().c_str());
        return 1;
    }
}

/*
 * Replaces the running process with the window program from the same folder, handing over the
 * arguments unchanged. When that works nothing here returns; otherwise one message goes to
 * standard error and the caller gets 1.
 */
#include "app/window_program.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/platform/process.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace sorvanel::desktop::window_program {

// Swaps only the file name: `/usr/bin/sorvanel` gives `/usr/bin/sorvanel-window`.
std::filesystem::path beside(const std::filesystem::path& executable) {
    return executable.parent_path() / kFileName;
}

int hand_over(char** argv) {
    const auto self = platform::own_executable_path();
    if (!self) {
        std::fprintf(stderr,
                     "sorvanel: cannot open the window: cannot locate this executable: %s\n",
                     core::io_error_text(errno).c_str());
        return 1;
    }
    // Built from the executable's own path, so neither `PATH` nor `argv[0]` decides which program
    // is started.
    const std::filesystem::path window = beside(*self);
    // The environment goes over as it is: the data folders, the display and
    // the log directives mean the same to the window program.
    ::execv(window.c_str(), argv);
    // Reached only when `execv` failed. The code is copied at once because later calls may
    // overwrite `errno`.
    const int error = errno;
    if (error == ENOENT) {
        std::fprintf(stderr,
                     "sorvanel: cannot open the window: the window program %s is not installed "
                     "beside %s (expected %s); install Sorvanel again, or use a console command "
                     "(sorvanel --help)\n",
                     std::string(kFileName).c_str(), self->c_str(), window.c_str());
    } else {
        std::fprintf(stderr, "sorvanel: cannot open the window: cannot start %s: %s\n",
                     window.c_str(), core::io_error_text(error).c_str());
    }
    return 1;
}

}  // namespace sorvanel::desktop::window_program

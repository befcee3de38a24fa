#include "app/entry.hpp"

#include "sorvanel/platform/process.hpp"

#include <filesystem>
#include <string_view>

#include <unistd.h>

namespace lib = sorvanel::desktop::lib;

int main(int argc, char** argv) {
    // This program links no PDF reader: its PDF worker mode is the PDF worker
    // program's, beside it. Should that not start, the mode answers here, and
    // its reply says that the worker is missing.
    if (argc > 1 && std::string_view(argv[1]) == lib::kPdfWorkerWord) {
        if (const auto self = sorvanel::platform::own_executable_path()) {
            const auto worker = std::filesystem::path(*self).parent_path() / "sorvanel-pdf-worker";
            ::execv(worker.c_str(), argv);
        }
    }
    return lib::run(argc, argv);
}

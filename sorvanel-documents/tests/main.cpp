// The tests' own entry doubles as a PDF worker, as the program's does, so
// the default launch (this very image through /proc/self/exe) is tested end
// to end from the test binary.

#include "sorvanel/documents/pdf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == sorvanel::documents::pdf::kWorkerWord) {
        const std::vector<std::string> args(argv + 1, argv + argc);
        return sorvanel::documents::pdf::run_worker(args);
    }
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}

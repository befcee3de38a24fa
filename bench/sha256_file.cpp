// A model file is hashed in full after every download and re-verification,
// so hashing must run at the speed of the system's own tool. This hashes a
// 1 GiB sparse file (its bytes are never written, so the disk is not what is
// measured) with the library routine and with `sha256sum`, on the same file
// in interleaved pairs, and prints the ratio.

#include "child.hpp"
#include "timing.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/download.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;

// The first word `sha256sum` prints for the file, or "" when it failed.
std::string run_sha256sum(const fs::path& file) {
    const auto text = sorvanel::bench::run_for_output({"sha256sum", file.string()});
    return text ? text->substr(0, text->find(' ')) : std::string();
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    const fs::path file = folder / "sparse.gguf";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
        std::perror("cannot make the sparse file");
        fs::remove_all(folder);
        return 1;
    }
    ::close(fd);

    int status = 0;
    try {
        namespace bench = sorvanel::bench;
        std::string ours;
        std::string reference;
        const auto pairs = bench::interleaved_pairs(
            bench::kPairs, [&] { ours = sorvanel::models::download::sha256_file(file); },
            [&] { reference = run_sha256sum(file); });
        if (reference.empty()) {
            std::printf("sha256sum did not run; no reference\n");
            status = 1;
        } else if (ours != reference) {
            std::printf("digests differ: %s against %s\n", ours.c_str(), reference.c_str());
            status = 1;
        } else {
            std::printf("file: %llu bytes (sparse), digest %s\n",
                        static_cast<unsigned long long>(kFileSize), ours.c_str());
            bench::print_pairs("sha256_file", "sha256sum", pairs, bench::kPairs,
                               "sha256_file/sha256sum", "at most 1.00, the tool's own speed");
        }
    } catch (const sorvanel::core::CoreError& error) {
        std::printf("%s\n", error.what());
        status = 1;
    }
    fs::remove_all(folder);
    return status;
}

// A model download must move bytes as fast as the system's own tools would:
// the reader thread, the bounded channel and the hash of the finished file
// may cost little. This serves a 1 GiB file from the loopback HTTPS hub fake and takes it with
// fetch_model (download, flush, verify, install) and with `curl -o` followed by `sha256sum`, so the
// hash is paid on both sides, in interleaved pairs, and prints how much of
// curl's throughput the download reaches (goal: 0.9).

#include "child.hpp"
#include "fake_hub.hpp"
#include "timing.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/download.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace download = sorvanel::models::download;

// Half a small chat model's 2 GiB: with `sha256sum` hashing at a few hundred
// MB/s, one pair at 2 GiB took about 17 s on a busy machine, and seven pairs
// should not take minutes; what the two sides pay per byte does not change
// with the size.
constexpr std::uint64_t kFileSize = std::uint64_t{1} << 30;
constexpr const char* kWhyThisSize =
    "1 GiB, not 2 GiB: a pair at 2 GiB took about 17 s on a busy machine (sha256sum "
    "hashes at a few hundred MB/s), too long for seven pairs in every benchmark run; the "
    "cost per byte is the same";

// 1 GiB of bytes that do not repeat in any short period.
void write_file(const fs::path& file) {
    std::mt19937_64 generator(42);
    std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) throw std::runtime_error("cannot write " + file.string());
    for (std::uint64_t written = 0; written < kFileSize; written += 1 << 20) {
        for (auto& word : block) word = generator();
        std::fwrite(block.data(), sizeof(std::uint64_t), block.size(), out);
    }
    std::fclose(out);
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "sorvanel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path folder = pattern;
    int status = 0;
    try {
        const fs::path source = folder / "source.bin";
        write_file(source);
        const std::string digest = download::sha256_file(source);
        sorvanel::test_support::FakeHub hub(folder);
        hub.serve_file("/bench/model.gguf", source);
        const std::string url = hub.url("/bench/model.gguf");

        sorvanel::models::ModelDescriptor descriptor;
        descriptor.id = "bench-model";
        descriptor.name = "bench";
        descriptor.file_size_bytes = kFileSize;
        descriptor.sha256 = digest;
        descriptor.download_url = url;
        download::HttpAgent agent = download::http_agent("Sorvanel", "bench");
        agent.ca_file = hub.ca_file().string();
        const fs::path models = folder / "models";
        std::atomic<bool> cancel{false};

        namespace bench = sorvanel::bench;
        const fs::path copy = folder / "curl.bin";
        std::optional<std::string> reference;
        // Each copy goes before the next is made, so the run holds two
        // copies of the file at most beside the source.
        std::vector<double> ours, theirs;
        for (int i = 0; i < bench::kPairs; ++i) {
            ours.push_back(bench::time_ms([&] {
                download::fetch_model(agent, descriptor, models, cancel, {},
                                      [](const download::DownloadState&) {});
            }));
            fs::remove_all(models);
            theirs.push_back(bench::time_ms([&] {
                if (bench::run_for_output({"curl", "-s", "-f", "--cacert", hub.ca_file().string(),
                                           "-o", copy.string(), url}))
                    reference = bench::run_for_output({"sha256sum", copy.string()});
                else
                    reference.reset();
            }));
            fs::remove(copy);
            if (!reference) break;
        }
        const auto pairs = bench::paired_spread(ours, theirs);
        if (!reference) {
            std::printf("curl or sha256sum did not run; no reference\n");
            status = 1;
        } else if (reference->substr(0, reference->find(' ')) != digest) {
            std::printf("the reference copy has another digest: %s\n", reference->c_str());
            status = 1;
        } else {
            const double mib = static_cast<double>(kFileSize) / (1 << 20);
            std::printf("file: %llu bytes over loopback HTTPS, digest %s\n",
                        static_cast<unsigned long long>(kFileSize), digest.c_str());
            std::printf("size: %s\n", kWhyThisSize);
            bench::print_spread("fetch_model", pairs.ours);
            bench::print_spread("curl -o + sha256sum", pairs.theirs);
            std::printf(
                "throughput: fetch_model %.0f MiB/s, curl -o + sha256sum %.0f MiB/s; a pair took "
                "%.1f s\n",
                mib * 1000 / pairs.ours.median, mib * 1000 / pairs.theirs.median,
                (pairs.ours.median + pairs.theirs.median) / 1000);
            bench::print_ratio("fetch_model throughput / curl throughput",
                               bench::inverse(pairs.ratio), bench::kPairs, "at least 0.90");
        }
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        status = 1;
    }
    fs::remove_all(folder);
    return status;
}

// A plug-in capability runs on an interpreter, so it is slower than the same
// code compiled for the machine; this shows by how much. A test plug-in
// upper-cases the ASCII letters of 1 MiB of text per call, and the same
// function compiled natively does the same work on the same text, in
// interleaved pairs; the outputs must match, and the ratio of the two times
// is printed.

#include "timing.hpp"

#include "sorvanel/plugin_host/engine.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kTextBytes = std::size_t{1} << 20;

std::string text_of(std::size_t size) {
    const std::string sample = "The quick brown fox jumps over the lazy dog, 1234567890! ";
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        text += sample;
    }
    text.resize(size);
    return text;
}

// The native reference: the plug-in's own steps (copy in, change, copy out).
std::string upper_native(const std::string& input) {
    std::string buffer(input);
    for (char& c : buffer) {
        if (static_cast<unsigned char>(c - 'a') < 26) {
            c = static_cast<char>(c - 32);
        }
    }
    return std::string(buffer);
}

}  // namespace

int main() {
    namespace engine = sorvanel::plugin_host::engine;
    const std::string path = std::string(SORVANEL_TEST_PLUGINS_DIR) + "/upper.wasm";
    std::ifstream file(path, std::ios::binary);
    const std::string module{std::istreambuf_iterator<char>(file),
                             std::istreambuf_iterator<char>()};
    if (module.empty()) {
        std::printf("cannot read %s\n", path.c_str());
        return 1;
    }

    namespace bench = sorvanel::bench;
    engine::BuildResult built;
    std::vector<double> builds;
    builds.reserve(bench::kPairs);
    for (int i = 0; i < bench::kPairs; ++i)
        builds.push_back(
            bench::time_ms([&] { built = engine::build(module, engine::Limits{}, {}); }));
    if (!built.instance) {
        std::printf("the plug-in does not build: %s\n", built.error.c_str());
        return 1;
    }

    const std::string input = text_of(kTextBytes);
    engine::CallResult plugin;
    std::string native;
    const auto pairs = bench::interleaved_pairs(
        bench::kPairs, [&] { plugin = built.instance->call("upper", input); },
        [&] { native = upper_native(input); });
    if (!plugin.ok) {
        std::printf("the plug-in call failed: %s\n", plugin.error.c_str());
        return 1;
    }
    if (plugin.output != native) {
        std::printf("the plug-in's output differs from the native function's\n");
        return 1;
    }
    std::printf("text: %zu bytes per call\n", kTextBytes);
    bench::print_spread("building the plug-in", bench::spread_of(builds));
    bench::print_spread("plug-in call", pairs.ours);
    bench::print_spread("native function", bench::scaled(pairs.theirs, 1000), "us");
    bench::print_ratio("plugin/native", pairs.ratio, bench::kPairs);
    return 0;
}

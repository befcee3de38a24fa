#pragma once

// The golden files of the voice tests (tests/golden, written by
// make_golden.py with tools independent of this library) and the integer
// formula both sides draw their input from.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sorvanel::voice::test {

inline std::filesystem::path golden(const std::string& name) {
    return std::filesystem::path(std::getenv("SORVANEL_SOURCE_DIR")) / "sorvanel-voice" / "tests" /
           "golden" / name;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
    const std::string bytes = read_bytes(path);
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

inline float input_sample(std::uint64_t i) {
    return static_cast<float>(static_cast<std::int64_t>((i * 7919) % 2001) - 1000) / 1000.0F;
}

inline std::vector<float> input_samples(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = input_sample(i);
    return samples;
}

}  // namespace sorvanel::voice::test

#pragma once

// A fresh folder per test below the system's temporary folder, removed with
// everything in it when the test ends, with small helpers for the files in
// it. Every test that needs a folder of its own uses this one.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace sorvanel::test_support {

class ScratchFolder {
public:
    // `label` only helps to tell leftovers apart: "sorvanel-<label>-XXXXXX".
    explicit ScratchFolder(std::string_view label = "test") {
        std::string pattern = (std::filesystem::temp_directory_path() /
                               ("sorvanel-" + std::string(label) + "-XXXXXX"))
                                  .string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The path of `name` in the folder; nothing is created.
    std::filesystem::path file(std::string_view name) const { return m_path / name; }
    std::filesystem::path operator/(std::string_view name) const { return file(name); }

    // Writes `bytes` to `name` (replacing what was there) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        const auto p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
        return p;
    }

    // The bytes of `name`; throws when it cannot be read.
    std::string read(std::string_view name) const {
        std::ifstream in(file(name), std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + file(name).string());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path m_path;
};

}  // namespace sorvanel::test_support

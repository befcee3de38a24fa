/*
 * Holds the process-wide record of start arguments and answers questions about the running
 * program. The record sits behind one mutex, shared by the functions that store, copy or override
 * its fields. Section lookup works purely on the list it is given, while the resource folder is
 * worked out from the executable's path on each call.
 */
#include "app/app_info.hpp"

#include "app/product.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/process.hpp"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace sorvanel::desktop::app_info {
namespace {

namespace fs = std::filesystem;

struct ProcessRecord {
    std::mutex mutex;
    std::vector<std::string> arguments;                // guarded by mutex
    std::optional<fs::path> resource_folder_override;  // guarded by mutex; tests only
};

ProcessRecord& record() {
    // Built on first use, which the language makes thread-safe.
    static ProcessRecord instance;
    return instance;
}

}  // namespace

std::string version() { return std::string(product::kVersion); }

void record_arguments(std::vector<std::string> arguments) {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.arguments = std::move(arguments);
}

void record_arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    // A negative count is clamped to 0, because casting it to an unsigned size would request a
    // huge reservation.
    arguments.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    record_arguments(std::move(arguments));
}

std::vector<std::string> arguments() {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    return r.arguments;
}

// For {"sorvanel", "--open", "Models"} the result is "models". It views the constant table, not
// the caller's strings, so it outlives the arguments.
std::optional<std::string_view> initial_section(std::span<const std::string> arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--open") continue;
        // Only the first "--open" counts, even when a later one would match.
        if (i + 1 == arguments.size()) return std::nullopt;
        const std::string& word = arguments[i + 1];
        if (!core::text::is_valid_utf8(word)) return std::nullopt;
        const std::string lowered = core::text::to_lower(word);
        for (std::string_view section : kSections)
            if (lowered == section) return section;
        return std::nullopt;
    }
    return std::nullopt;
}

fs::path resource_folder() {
    {
        // This scope ends the lock before the file system is touched.
        auto& r = record();
        std::lock_guard lock(r.mutex);
        if (r.resource_folder_override) return *r.resource_folder_override;
    }
    const auto executable = platform::own_executable_path();
    if (!executable)
        throw std::runtime_error("cannot locate this executable: " + core::io_error_text(errno));
    fs::path folder = fs::path(*executable).parent_path();
    // An installed program keeps its shipped files apart from the binaries.
    if (folder.filename() == "bin") {
        // For /usr/bin/sorvanel this gives /usr/share/sorvanel; if that is no directory, or cannot
        // be examined, /usr/bin is returned.
        fs::path shared = folder.parent_path() / "share" / "sorvanel";
        std::error_code ec;
        if (fs::is_directory(shared, ec)) return shared;
    }
    return folder;
}

#ifdef SORVANEL_TESTING
void set_resource_folder_for_tests(std::optional<fs::path> folder) {
    auto& r = record();
    std::lock_guard lock(r.mutex);
    r.resource_folder_override = std::move(folder);
}
#endif

}  // namespace sorvanel::desktop::app_info

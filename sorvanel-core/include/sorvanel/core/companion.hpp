#pragma once

// How the companion programs (the inference server, the speech program and
// the plug-in worker) are found: an environment variable may name the file, otherwise a
// fixed list of places around the running executable is tried. Only an
// absolute override is ever used, in every build, so that a relative name can
// never make the program run whatever happens to lie in the current folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core {

struct CompanionProgram {
    std::string_view env_var;     // the override variable
    std::string_view sub_folder;  // the program's own folder beside the executable; may be empty
    std::string_view file_name;
};

inline constexpr CompanionProgram kLlamaServer{"SORVANEL_LLAMA_SERVER", "llama.cpp",
                                               "llama-server"};
inline constexpr CompanionProgram kWhisperCli{"SORVANEL_WHISPER_CLI", "whisper.cpp", "whisper-cli"};

struct EnvOverride {
    enum class State {
        NotSet,
        Absolute,  // `path` is to be used
        Refused,   // `path` is not absolute (an empty value included); callers name it and go on
    };
    State state = State::NotSet;
    std::string path;
    bool operator==(const EnvOverride&) const = default;
};

// Reads the variable afresh; the value is taken unchanged, not trimmed.
EnvOverride env_path_override(std::string_view variable);

// The places to try, in order, for an executable at `executable_path`:
// D/F, D/S/F, D/../Resources/F, D/../Resources/S/F, D/../lib/Sorvanel/S/F
// with D its folder, S `sub_folder` and F `file_name`; a program without a
// folder of its own (empty S) is looked for at D/F, D/../Resources/F and
// D/../lib/Sorvanel/F. ".." is joined literally. Empty when the path is
// absent or has no parent folder.
std::vector<std::string> sidecar_candidates(const std::optional<std::string>& executable_path,
                                            std::string_view sub_folder,
                                            std::string_view file_name);

// An existing regular file (a link to one counts) that we may execute.
bool is_executable_file(std::string_view path);

// Where a companion program lies: the override when it names an executable
// file, else the first candidate beside the executable that is one, else
// none with every place tried (as shown to the user, in order). A refused
// override leads that list and the search goes on. An absolute override that
// names nothing executable throws CoreError NotFound naming the variable and
// the path: a program the user named is never silently replaced by another.
struct CompanionSearch {
    std::optional<std::string> path;
    bool named = false;  // found through the override
    std::vector<std::string> looked_in;
};
CompanionSearch find_companion(const CompanionProgram& program, const EnvOverride& override_value,
                               const std::optional<std::string>& executable_path);

}  // namespace sorvanel::core

#pragma once

// The rewrite every module goes through before it is instantiated: its
// imports are checked, its memories and tables bounded, and its code
// instrumented with the guards the engine needs (see rewriter.cpp). Only the
// engine adapter includes this header; it is C++17 like the engine library.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host::engine {

inline constexpr const char* kKernelNamespace = "extism:host/env";
inline constexpr const char* kUserNamespace = "extism:host/user";
// The guards added by the rewrite. A module that imports from this namespace
// itself is refused before the rewrite, so the names cannot be claimed.
inline constexpr const char* kGuardNamespace = "sorvanel:guard";
inline constexpr const char* kDeadlineCheck = "deadline";
inline constexpr const char* kGrowCheck = "memory_grow";

// Loop turns and function entries between two reads of the clock: the
// deadline check answers with it. A read costs about as much as a few
// hundred instructions of the interpreter; between two reads, the guest runs
// at most this many loop bodies, each bounded by a function's size.
inline constexpr std::uint32_t kChecksPerClockRead = 1'024;

// Elements per table: far more than any compiled plug-in's function table
// needs, and a few hundred KiB at most.
inline constexpr std::uint64_t kMaxTableElements = 65'536;

struct Prepared {
    std::vector<std::uint8_t> bytes;  // the rewritten module
    std::string error;                // why it was refused, when not empty
};

// Reads, validates and rewrites `bytes`. The module may import the kernel's
// functions named in `kernel` and the host's in `user`, nothing else.
Prepared prepare(std::string_view bytes, std::uint32_t page_limit,
                 const std::set<std::string>& kernel, const std::set<std::string>& user);

std::string import_name(const std::string& module, const std::string& field);

}  // namespace sorvanel::plugin_host::engine

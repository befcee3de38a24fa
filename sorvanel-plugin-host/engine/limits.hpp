#pragma once

// The engine's limits on a module's size and shape, checked on the binary
// before any IR is built: what passes is small and shallow enough for every
// later stage (the IR, the rewrite, wabt's recursive writer and its
// interpreter) to handle within the worker's memory and stack. The numbers
// are the common limits of WebAssembly engines, plus a cap on the total code
// size and the control nesting depth, which plug-ins come nowhere near.
//
// Names no type of the engine library.

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvanel::plugin_host::engine {

struct ModuleLimits {
    std::uint64_t types = 1'000'000;
    std::uint64_t functions = 1'000'000;  // imported and defined
    std::uint64_t imports = 100'000;
    std::uint64_t exports = 100'000;
    std::uint64_t globals = 1'000'000;
    std::uint64_t data_segments = 100'000;
    std::uint64_t element_segments = 10'000'000;
    std::uint64_t tables = 100'000;
    std::uint64_t params = 1'000;
    std::uint64_t results = 1'000;
    std::uint64_t function_body_bytes = 7'654'321;
    std::uint64_t locals = 50'000;  // per function, parameters not included
    std::uint64_t code_bytes = 8 * 1024 * 1024;
    std::uint64_t nesting_depth = 10'000;
};
inline constexpr ModuleLimits kModuleLimits{};

// Empty when the module is within `limits`; otherwise why it is refused
// ("the module has …, more than the limit of …"), or wabt's account of a
// binary it cannot read. Never recursive: the nesting depth is counted by a
// flat scan of the code.
std::string check_module_limits(std::string_view bytes, const ModuleLimits& limits = kModuleLimits);

}  // namespace sorvanel::plugin_host::engine

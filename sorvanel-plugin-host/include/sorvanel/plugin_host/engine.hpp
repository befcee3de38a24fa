#pragma once

// The WebAssembly engine that runs plug-in modules: it builds one instance of
// a module with the plug-in kernel's imports ("extism:host/env": memory
// blocks, input, output, errors, variables, logging) and the host's own
// functions ("extism:host/user"), and calls the instance's exports. WASI is
// off and there are no hosts or paths: a module importing anything else does
// not build.
//
// Read by the C++17 adapter and by C++20 callers alike; it names no type of
// the engine library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host::engine {

struct Limits {
    // Pages of 64 KiB for the module's linear memory; the kernel's blocks
    // are charged to the same budget.
    std::uint32_t memory_pages = 256;
    // Guest time of one build (instantiation, start function, initialisers)
    // and of one call. Time spent inside host functions does not count (a
    // model's answer is bounded by the caller's own deadline); the kernel's
    // functions are the guest's runtime and do count.
    std::chrono::milliseconds timeout{15'000};
};

// What a host function sees of the running instance: the kernel's blocks.
// Offsets are the kernel's block offsets, as the guest passes them.
class KernelMemory {
public:
    virtual ~KernelMemory() = default;
    // The bytes of the block starting at `offset`; nullopt when no block
    // starts there.
    virtual std::optional<std::string> read_block(std::uint64_t offset) const = 0;
    // A new block holding `bytes`, returning its offset; nullopt when the
    // memory budget cannot hold it.
    virtual std::optional<std::uint64_t> write_block(std::string_view bytes) = 0;
};

// A host function's answer: the value handed back to the guest, or an error
// text that aborts the guest's call (the call then fails with that text).
struct HostResult {
    std::uint64_t value = 0;
    std::optional<std::string> error;
};

// One i64 in, one i64 out, as the plug-in interface's user functions are.
using HostFunction = std::function<HostResult(KernelMemory& memory, std::uint64_t input)>;

struct NamedHostFunction {
    std::string name;  // in the "extism:host/user" namespace
    HostFunction function;
};

struct CallResult {
    bool ok = false;
    // The bytes the module set through the kernel's output functions (ok).
    std::string output;
    // Why the call failed (not ok): a trap, the time-out, the memory limit,
    // a non-zero result, the module's own error message, a host function's
    // error text.
    std::string error;
};

class Instance {
public:
    virtual ~Instance() = default;
    // True when `name` is an exported function taking no parameters and
    // returning nothing or one i32.
    virtual bool has_plugin_export(const std::string& name) const = 0;
    // Runs the export with `input` as the kernel's input, under the limits
    // the instance was built with. One call at a time.
    virtual CallResult call(const std::string& name, std::string_view input) = 0;
};

struct BuildResult {
    std::unique_ptr<Instance> instance;  // null when the build failed
    std::string error;
};

// Refuses a module past the engine's limits (size, counts, locals, nesting)
// before reading it any further, then validates, bounds and instruments it
// and instantiates it. Meant to run in a worker process: a module within the
// limits may still need more memory than the worker is allowed.
BuildResult build(std::string_view module_bytes, const Limits& limits,
                  std::vector<NamedHostFunction> functions);

}  // namespace sorvanel::plugin_host::engine

#pragma once

// The plug-in kernel ("extism:host/env"): memory blocks addressed by offsets
// of their own, the call's input, output and error, variables and logging.
// The functions are a table of plain functions over the kernel's state, so
// that they can be exercised without an engine; the engine only adapts each
// row to its own calling convention. Every offset, length and handle the
// guest passes is checked against the live blocks before any byte is touched.
//
// Compiles as C++17 and C++20 and names no type of the engine library.

#include "sorvanel/core/log.hpp"
#include "sorvanel/plugin_host/engine.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host::engine {

inline constexpr std::uint64_t kPageBytes = 65'536;
// What one kernel block or variable costs beyond its bytes, so that a guest
// cannot fill the host with empty blocks for free.
inline constexpr std::uint64_t kEntryOverhead = 64;
// Kernel log lines one call may write; a plug-in that logs in a loop would
// otherwise flood the program's log.
inline constexpr int kMaxKernelLogLines = 64;
inline constexpr std::size_t kMaxKernelLogChars = 2'000;

// The kernel's memory: blocks addressed by offsets of their own, never 0.
class Kernel final : public KernelMemory {
public:
    Kernel(std::uint64_t budget, std::function<std::uint64_t()> linear_bytes)
        : m_budget(budget), m_linear_bytes(std::move(linear_bytes)) {}

    std::optional<std::string> read_block(std::uint64_t offset) const override;
    std::optional<std::uint64_t> write_block(std::string_view bytes) override;

    // A new zero-filled block; nullopt when the budget cannot hold it.
    std::optional<std::uint64_t> allocate(std::uint64_t size);
    bool release(std::uint64_t offset);
    // The block's length, or 0 when no block starts at `offset`.
    std::uint64_t length(std::uint64_t offset) const;
    // The bytes [offset, offset + size) when they lie inside one block.
    char* span(std::uint64_t offset, std::uint64_t size);

    bool set_variable(std::string key, std::optional<std::string> value);
    const std::string* variable(const std::string& key) const;

    // Whether linear memory may grow by `bytes` next to the kernel's charge.
    bool fits(std::uint64_t bytes) const;
    // Blocks belong to one call; variables outlive it.
    void clear_blocks();
    std::uint64_t budget() const { return m_budget; }

private:
    static std::uint64_t entry_cost(const std::string& key, const std::string& value) {
        return key.size() + value.size() + kEntryOverhead;
    }

    std::uint64_t m_budget;
    std::function<std::uint64_t()> m_linear_bytes;
    std::map<std::uint64_t, std::string> m_blocks;
    std::map<std::string, std::string> m_variables;
    std::uint64_t m_next = 8;
    std::uint64_t m_charged = 0;
};

// Why a kernel function stopped the guest.
enum class KernelStop { MemoryLimit, Refusal };

struct KernelFailure {
    KernelStop stop = KernelStop::Refusal;
    std::string text;
};

// What the kernel's functions work on during one call.
struct KernelState {
    explicit KernelState(Kernel& kernel_memory) : kernel(kernel_memory) {}

    Kernel& kernel;
    std::uint64_t input_offset = 0;
    std::uint64_t input_length = 0;
    // What the module set during the current call.
    std::optional<std::string> output;
    std::optional<std::string> error;
    int log_lines = 0;
};

inline constexpr const char* kEngineLogTarget = "sorvanel_plugin_host::engine";

enum class ValueType { I32, I64 };

// Parameters and results travel as 64-bit words; an i32 is its low half.
using KernelBody = std::optional<KernelFailure> (*)(KernelState& state, const std::uint64_t* params,
                                                    std::uint64_t* results);

struct KernelFunction {
    std::string_view name;
    std::vector<ValueType> params;
    std::vector<ValueType> results;
    KernelBody body;
};

// Every kernel function, by name.
const std::vector<KernelFunction>& kernel_functions();
// Null when the kernel has no function of that name.
const KernelFunction* find_kernel_function(std::string_view name);

}  // namespace sorvanel::plugin_host::engine

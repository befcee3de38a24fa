/*
 * Gives a WebAssembly guest its memory blocks, variables, input, output and logging, all held
 * outside the guest's own memory. The engine finds a function by name in a fixed table and calls
 * it with the call's state, an array of 64-bit parameters and a place for the results. Those
 * functions check the guest's values and then go through Kernel, which keeps blocks and variables
 * under one shared budget. An empty outcome lets the guest go on, and a filled one carries the
 * kind of stop and its text.
 */
#include "kernel.hpp"

// Each kernel function is one row: its name, its WebAssembly type and a plain
// function over the kernel's state. A failure is a value naming why the guest
// must stop; the engine turns it into a trap. Offsets are never reused, so a
// stale handle never reaches a newer block.

#include <algorithm>
#include <cstring>

namespace sorvanel::plugin_host::engine {

// ---------------------------------------------------------------------------
// Blocks and variables

std::optional<std::string> Kernel::read_block(std::uint64_t offset) const {
    // Only the exact start of a block matches, and the caller gets a copy that outlives a later
    // release. span() is the way to reach the inside of a block.
    const auto it = m_blocks.find(offset);
    if (it == m_blocks.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::uint64_t> Kernel::write_block(std::string_view bytes) {
    // allocate refuses before it changes anything, so a write that does not fit leaves no empty
    // block behind.
    const std::optional<std::uint64_t> offset = allocate(bytes.size());
    if (offset) {
        m_blocks[*offset].assign(bytes.data(), bytes.size());
    }
    return offset;
}

std::optional<std::uint64_t> Kernel::allocate(std::uint64_t size) {
    // The first test stops a size close to 2^64 from wrapping around in the addition and then
    // passing as a small number.
    if (size > m_budget || !fits(size + kEntryOverhead)) {
        return std::nullopt;
    }
    // A size of 13 moves m_next on by 16, and a size of 0 still moves it by 8, so an empty block
    // too has an offset of its own.
    const std::uint64_t offset = m_next;
    // 8-byte steps keep u64 access within one block aligned.
    m_next += std::max<std::uint64_t>(8, (size + 7) & ~std::uint64_t{7});
    m_blocks.emplace(offset, std::string(size, '\0'));
    // The charge uses the requested size, not the rounded step, and release() has to give back
    // exactly this sum.
    m_charged += size + kEntryOverhead;
    return offset;
}

bool Kernel::release(std::uint64_t offset) {
    const auto it = m_blocks.find(offset);
    // An offset inside a block or one that was freed before is not found and changes nothing.
    if (it == m_blocks.end()) {
        return false;
    }
    // The size must be read before the erase destroys the block.
    m_charged -= it->second.size() + kEntryOverhead;
    m_blocks.erase(it);
    return true;
}

std::uint64_t Kernel::length(std::uint64_t offset) const {
    const auto it = m_blocks.find(offset);
    // An unknown offset and an empty block both answer 0, so this cannot tell whether a block
    // exists.
    return it == m_blocks.end() ? 0 : it->second.size();
}

char* Kernel::span(std::uint64_t offset, std::uint64_t size) {
    // upper_bound finds the first block past the offset, so the one before it is the only block
    // that can contain it. If there is none before it, the offset lies below every block or no
    // block exists.
    auto it = m_blocks.upper_bound(offset);
    if (it == m_blocks.begin()) {
        return nullptr;
    }
    --it;
    const std::uint64_t start = offset - it->first;
    const std::uint64_t length = it->second.size();
    // Comparing with what is left avoids offset + size, which could wrap. In a block of 10 bytes,
    // start 6 leaves 4, so a size of 4 passes and 5 fails. A start equal to the length passes only
    // with size 0.
    if (start > length || size > length - start) {
        return nullptr;
    }
    return it->second.data() + start;
}

bool Kernel::set_variable(std::string key, std::optional<std::string> value) {
    const auto old = m_variables.find(key);
    // What the old entry costs is credited to the new one, so replacing a value is not charged
    // twice.
    const std::uint64_t freed = old == m_variables.end() ? 0 : entry_cost(old->first, old->second);
    if (!value) {
        if (old != m_variables.end()) {
            m_charged -= freed;
            m_variables.erase(old);
        }
        return true;
    }
    const std::uint64_t cost = entry_cost(key, *value);
    // Only growth needs room: going from a cost of 100 to 130 asks for 30, and a smaller value is
    // accepted even when the budget is full. A refusal leaves the old value in place.
    if (cost > freed && !fits(cost - freed)) {
        return false;
    }
    // The old cost is part of m_charged, so subtracting it first cannot go below zero. The new
    // cost was worked out before the moves below empty key and value.
    m_charged = m_charged - freed + cost;
    m_variables[std::move(key)] = std::move(*value);
    return true;
}

const std::string* Kernel::variable(const std::string& key) const {
    const auto it = m_variables.find(key);
    // Null means no such variable, which differs from an empty value. The pointer leads into the
    // map, so it is good only until that variable is changed or removed.
    return it == m_variables.end() ? nullptr : &it->second;
}

bool Kernel::fits(std::uint64_t bytes) const {
    // The number from m_linear_bytes() shares the budget with blocks and variables, and it is
    // asked for anew on each check.
    const std::uint64_t used = m_charged + m_linear_bytes();
    // used can exceed the budget, and then the subtraction would wrap to a huge number, so that
    // case is ruled out first.
    return used <= m_budget && bytes <= m_budget - used;
}

void Kernel::clear_blocks() {
    // Variables keep their charge because only blocks are dropped. m_next is not set back, so
    // offsets from before stay invalid.
    for (const auto& [offset, bytes] : m_blocks) {
        m_charged -= bytes.size() + kEntryOverhead;
    }
    m_blocks.clear();
}

// ---------------------------------------------------------------------------
// The functions

namespace {

using Outcome = std::optional<KernelFailure>;

Outcome ok() { return std::nullopt; }

Outcome refuse(const std::string& text) {
    return KernelFailure{KernelStop::Refusal, "kernel: " + text};
}

Outcome over_budget(const KernelState& state, std::uint64_t size) {
    // The size in the text is what the guest asked for, without the overhead per entry that also
    // counts.
    return KernelFailure{KernelStop::MemoryLimit,
                         "the plug-in's memory limit of " + std::to_string(state.kernel.budget()) +
                             " bytes cannot hold another " + std::to_string(size) + " bytes"};
}

Outcome out_of_bounds(const char* function, std::uint64_t offset, std::uint64_t size) {
    return refuse(std::string(function) + " of " + std::to_string(size) + " bytes at offset " +
                  std::to_string(offset) + " lies outside every block");
}

Outcome no_block(const char* what, std::uint64_t offset) {
    return refuse(std::string(what) + " " + std::to_string(offset) + ", where no block starts");
}

std::uint64_t load(const char* bytes, std::uint64_t size) {
    if (size == 1) {
        // The cast to an unsigned byte keeps 0xFF at 255, where a signed char would spread its
        // sign over the upper bits.
        return static_cast<std::uint8_t>(bytes[0]);
    }
    std::uint64_t value = 0;
    // Copies eight bytes whatever size says, so callers may pass only 1 or 8 and must have checked
    // the range. memcpy also works at an offset that is not aligned.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

Outcome alloc(KernelState& state, const std::uint64_t* params, std::uint64_t* results) {
    const std::optional<std::uint64_t> offset = state.kernel.allocate(params[0]);
    if (!offset) {
        return over_budget(state, params[0]);
    }
    results[0] = *offset;
    return ok();
}

Outcome free_block(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    // Freeing 0 is allowed and does nothing, because 0 is the handle var_get and config_get give
    // for no value.
    if (params[0] != 0 && !state.kernel.release(params[0])) {
        return no_block("free of offset", params[0]);
    }
    return ok();
}

Outcome length(KernelState& state, const std::uint64_t* params, std::uint64_t* results) {
    results[0] = state.kernel.length(params[0]);
    return ok();
}

template <std::uint64_t Size>
Outcome load_at(KernelState& state, const std::uint64_t* params, std::uint64_t* results) {
    const char* bytes = state.kernel.span(params[0], Size);
    if (bytes == nullptr) {
        return out_of_bounds(Size == 1 ? "load_u8" : "load_u64", params[0], Size);
    }
    results[0] = load(bytes, Size);
    return ok();
}

template <std::uint64_t Size>
Outcome store_at(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    char* bytes = state.kernel.span(params[0], Size);
    if (bytes == nullptr) {
        return out_of_bounds(Size == 1 ? "store_u8" : "store_u64", params[0], Size);
    }
    if (Size == 1) {
        // The guest passes a 32-bit value, of which only the lowest byte is stored: 0x1FF writes
        // 0xFF.
        bytes[0] = static_cast<char>(params[1] & 0xFF);
    } else {
        std::memcpy(bytes, &params[1], 8);
    }
    return ok();
}

Outcome input_offset(KernelState& state, const std::uint64_t*, std::uint64_t* results) {
    results[0] = state.input_offset;
    return ok();
}

Outcome input_length(KernelState& state, const std::uint64_t*, std::uint64_t* results) {
    results[0] = state.input_length;
    return ok();
}

template <std::uint64_t Size>
Outcome input_load(KernelState& state, const std::uint64_t* params, std::uint64_t* results) {
    const std::uint64_t index = params[0];
    const char* bytes = nullptr;
    // The index counts from the start of the input and is held to its length, not to the size of
    // the block. With 10 bytes of input, index 3 leaves 7, so an 8-byte load is refused.
    if (state.input_offset != 0 && index <= state.input_length &&
        Size <= state.input_length - index) {
        // span() checks again, since the guest may have freed the block that held the input.
        bytes = state.kernel.span(state.input_offset + index, Size);
    }
    if (bytes == nullptr) {
        return refuse(std::string(Size == 1 ? "input_load_u8" : "input_load_u64") + " at " +
                      std::to_string(index) + " lies outside the input of " +
                      std::to_string(state.input_length) + " bytes");
    }
    results[0] = load(bytes, Size);
    return ok();
}

Outcome output_set(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    const std::uint64_t offset = params[0];
    const std::uint64_t size = params[1];
    // An empty output is taken with any offset, even one that lies in no block.
    if (size == 0) {
        state.output = std::string();
        return ok();
    }
    const char* bytes = state.kernel.span(offset, size);
    if (bytes == nullptr) {
        return out_of_bounds("output_set", offset, size);
    }
    // Copied now: the guest may free or reuse the block before it returns,
    // and the copy is bounded by the budget that held it.
    state.output = std::string(bytes, size);
    return ok();
}

Outcome error_set(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    // Offset 0 withdraws an error set earlier in the call.
    if (params[0] == 0) {
        state.error.reset();
        return ok();
    }
    // The text is the whole block, so the offset must be its start; output_set, by contrast,
    // accepts any range within a block.
    std::optional<std::string> text = state.kernel.read_block(params[0]);
    if (!text) {
        return no_block("error_set of offset", params[0]);
    }
    state.error = std::move(text);
    return ok();
}

// Plug-ins are given no configuration values.
Outcome config_get(KernelState&, const std::uint64_t*, std::uint64_t* results) {
    results[0] = 0;
    return ok();
}

Outcome var_get(KernelState& state, const std::uint64_t* params, std::uint64_t* results) {
    const std::optional<std::string> key = state.kernel.read_block(params[0]);
    if (!key) {
        return no_block("var_get of offset", params[0]);
    }
    const std::string* value = state.kernel.variable(*key);
    // Stays 0 if the variable does not exist, and the guest goes on.
    std::uint64_t handle = 0;
    if (value != nullptr) {
        // Each successful call puts a fresh copy in a new block, which counts against the budget
        // until it is freed. value stays valid meanwhile, because writing a block does not touch
        // the variables.
        const std::optional<std::uint64_t> block = state.kernel.write_block(*value);
        if (!block) {
            return over_budget(state, value->size());
        }
        handle = *block;
    }
    results[0] = handle;
    return ok();
}

Outcome var_set(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    std::optional<std::string> key = state.kernel.read_block(params[0]);
    if (!key) {
        return no_block("var_set of key offset", params[0]);
    }
    std::optional<std::string> value;
    // A value offset of 0 deletes the variable, while an offset that starts no block stops the
    // guest.
    if (params[1] != 0) {
        value = state.kernel.read_block(params[1]);
        if (!value) {
            return no_block("var_set of value offset", params[1]);
        }
    }
    // Added up before key and value are moved away, since the refusal below still needs the
    // number.
    const std::uint64_t size = key->size() + (value ? value->size() : 0);
    if (!state.kernel.set_variable(std::move(*key), std::move(value))) {
        return over_budget(state, size);
    }
    return ok();
}

Outcome http_request(KernelState&, const std::uint64_t*, std::uint64_t*) {
    // Results stay unwritten, because a refusal stops the guest before it could read one.
    return refuse("http_request refused: plug-ins are allowed no hosts");
}

Outcome http_status_code(KernelState&, const std::uint64_t*, std::uint64_t* results) {
    results[0] = 0;
    return ok();
}

void kernel_log(KernelState& state, core::log::Level level, std::uint64_t offset) {
    ++state.log_lines;
    // Past the limit lines are dropped, and the warning is written only at the first of them, so a
    // guest that logs in a loop cannot fill the log.
    if (state.log_lines > kMaxKernelLogLines) {
        if (state.log_lines == kMaxKernelLogLines + 1) {
            core::log::write(core::log::Level::Warn, kEngineLogTarget,
                             "plugin log lines dropped for this call",
                             {{"limit", kMaxKernelLogLines}});
        }
        return;
    }
    // An offset that starts no block logs an empty text instead of stopping the guest.
    std::string line = state.kernel.read_block(offset).value_or("");
    if (line.size() > kMaxKernelLogChars) {
        line.resize(kMaxKernelLogChars);
    }
    core::log::write(level, kEngineLogTarget, "plugin log", {{"text", line}});
}

// The level is a template parameter, so each level becomes a plain function that fits the same
// table column.
template <core::log::Level Level>
Outcome log_at(KernelState& state, const std::uint64_t* params, std::uint64_t*) {
    kernel_log(state, Level, params[0]);
    return ok();
}

}  // namespace

const std::vector<KernelFunction>& kernel_functions() {
    using core::log::Level;
    constexpr ValueType kI32 = ValueType::I32;
    constexpr ValueType kI64 = ValueType::I64;
    // Built once on the first call and not changed afterwards, so pointers to its rows stay valid.
    // The types in a row must match how its function uses params and results, because the
    // functions do not check the number of values.
    static const std::vector<KernelFunction> functions = {
        {"alloc", {kI64}, {kI64}, alloc},
        {"free", {kI64}, {}, free_block},
        {"length", {kI64}, {kI64}, length},
        {"length_unsafe", {kI64}, {kI64}, length},
        {"load_u8", {kI64}, {kI32}, load_at<1>},
        {"load_u64", {kI64}, {kI64}, load_at<8>},
        {"store_u8", {kI64, kI32}, {}, store_at<1>},
        {"store_u64", {kI64, kI64}, {}, store_at<8>},
        {"input_offset", {}, {kI64}, input_offset},
        {"input_length", {}, {kI64}, input_length},
        {"input_load_u8", {kI64}, {kI32}, input_load<1>},
        {"input_load_u64", {kI64}, {kI64}, input_load<8>},
        {"output_set", {kI64, kI64}, {}, output_set},
        {"error_set", {kI64}, {}, error_set},
        {"config_get", {kI64}, {kI64}, config_get},
        {"var_get", {kI64}, {kI64}, var_get},
        {"var_set", {kI64, kI64}, {}, var_set},
        {"http_request", {kI64, kI64}, {kI64}, http_request},
        {"http_status_code", {}, {kI32}, http_status_code},
        {"log_trace", {kI64}, {}, log_at<Level::Trace>},
        {"log_debug", {kI64}, {}, log_at<Level::Debug>},
        {"log_info", {kI64}, {}, log_at<Level::Info>},
        {"log_warn", {kI64}, {}, log_at<Level::Warn>},
        {"log_error", {kI64}, {}, log_at<Level::Error>},
    };
    return functions;
}

const KernelFunction* find_kernel_function(std::string_view name) {
    const auto& functions = kernel_functions();
    const auto found = std::find_if(functions.begin(), functions.end(),
                                    [&](const KernelFunction& f) { return f.name == name; });
    // Null tells the caller that the kernel offers no function of that exact name.
    return found == functions.end() ? nullptr : &*found;
}

}  // namespace sorvanel::plugin_host::engine

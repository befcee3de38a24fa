/*
 * Turns module bytes into a running instance and answers calls on it. The free build function
 * makes an instance, which checks and rewrites the bytes, links a host callback to each import and
 * instantiates the result; a call then places its input in a kernel block, runs the export and
 * collects the output or the reason for failure. Callbacks and calls share the store, the kernel,
 * the deadline and the noted stop reason: a callback that ends the guest records why, and the code
 * that started the guest words the error from it. Exports can be looked up or called after a
 * successful build.
 */
#include "sorvanel/plugin_host/engine.hpp"

// One plug-in instance on wabt's interpreter. The module was checked against
// the engine's limits and rewritten before it gets here (limits.cpp,
// rewriter.cpp); this file answers the guards the rewrite placed, adapts the
// kernel's table of functions (kernel.cpp) and the host's functions to
// wabt's calling convention, and runs calls. Time inside the host's own
// functions is added back to the deadline, so the limit counts guest time
// only.

#include "kernel.hpp"
#include "limits.hpp"
#include "rewriter.hpp"
#include "wabt_common.hpp"

#include "sorvanel/core/log.hpp"

#include <wabt/binary-reader.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <atomic>
#include <exception>
#include <map>
#include <set>
#include <utility>

namespace sorvanel::plugin_host::engine {
namespace {

namespace interp = wabt::interp;
using Clock = std::chrono::steady_clock;

// Host callbacks answer wabt::Result; a named value keeps lambdas with
// several returns of one type.
wabt::Result ok() { return wabt::Result::Ok; }

// ---------------------------------------------------------------------------
// One instance

enum class Stop { None, Timeout, MemoryLimit, HostError, KernelRefusal };

class WasmInstance final : public Instance {
public:
    // The factor is widened to 64 bits before multiplying, since 65,536 pages of 64 KiB would
    // already overflow 32 bits; the default 256 pages give a budget of 16,777,216 bytes. The
    // kernel gets a callback rather than a number because linear memory grows while the guest
    // runs.
    WasmInstance(const Limits& limits, std::vector<NamedHostFunction> functions)
        : m_limits(limits), m_kernel(std::uint64_t{limits.memory_pages} * kPageBytes, [this] {
              return linear_bytes();
          }) {
        // When two functions share a name, emplace keeps the first entry in the map.
        for (NamedHostFunction& function : functions) {
            m_functions.emplace(function.name, std::move(function.function));
        }
    }

    // The kernel's size callback and the host callbacks in the store capture this, so a copy would
    // hold callbacks that still work on the original object.
    WasmInstance(const WasmInstance&) = delete;
    WasmInstance& operator=(const WasmInstance&) = delete;

    std::string build(std::string_view bytes);
    bool has_plugin_export(const std::string& name) const override;
    CallResult call(const std::string& name, std::string_view input) override;

private:
    using Handler = interp::HostFunc::Callback;

    // A module without a memory counts as zero bytes, which leaves the whole budget to the
    // kernel's blocks.
    std::uint64_t linear_bytes() const { return m_memory ? m_memory->ByteSize() : 0; }
    std::set<std::string> kernel_names() const;
    std::set<std::string> user_names() const;
    interp::HostFunc::Ptr make_kernel_function(const std::string& name);
    interp::HostFunc::Ptr make_user_function(const std::string& name);
    interp::HostFunc::Ptr make_guard(const std::string& name);
    interp::Func::Ptr find_plugin_export(const std::string& name) const;
    // Why the call that just ended failed, or nullopt when it succeeded.
    std::optional<std::string> failure_text(wabt::Result outcome, const interp::Trap::Ptr& trap,
                                            const interp::Values& results) const;

    // Stops the guest: the trap's text is what the call reports unless a
    // more precise reason was noted.
    wabt::Result stop(Stop reason, const std::string& text, interp::Trap::Ptr* out_trap) {
        // The first reason noted wins, so a later stop in the same run cannot hide what ended the
        // guest. The trap still carries the text of the current stop.
        if (m_stop == Stop::None) {
            m_stop = reason;
            m_stop_text = text;
        }
        *out_trap = interp::Trap::New(m_store, text);
        return wabt::Result::Error;
    }
    // Clears the previous run's stop reason along with setting the deadline. It must come before
    // guest code runs, or an old time-out would be reported for a run that succeeded.
    void start_clock() {
        m_deadline = Clock::now() + m_limits.timeout;
        m_stop = Stop::None;
        m_stop_text.clear();
    }
    std::string timeout_text(const char* what) const {
        return std::string(what) + " ran past its time-out of " +
               std::to_string(m_limits.timeout.count()) + " ms";
    }
    Limits m_limits;
    // Callbacks keep pointers to these entries. Map nodes do not move, and the member is declared
    // before the store, so the functions outlive the callbacks that use them.
    std::map<std::string, HostFunction> m_functions;
    // Mutable: looking an export up takes a reference through the store.
    mutable interp::Store m_store{module_features()};
    // These references are rooted in the store, so they are declared after it: members are
    // destroyed in reverse order, and the references must be released while the store still
    // exists.
    interp::Instance::Ptr m_instance;
    interp::Memory::Ptr m_memory;
    Kernel m_kernel;
    // Built from the kernel, so it has to stay declared after it.
    KernelState m_call{m_kernel};
    Clock::time_point m_deadline;
    Stop m_stop = Stop::None;
    std::string m_stop_text;
    // Atomic so that two threads cannot both find it clear; it also refuses a host function that
    // calls back into the same instance.
    std::atomic<bool> m_busy{false};
};

// Together with user_names this forms the allow-list for prepare, so an import the instance could
// not answer is refused before linking starts.
std::set<std::string> WasmInstance::kernel_names() const {
    std::set<std::string> names;
    for (const KernelFunction& function : kernel_functions()) {
        names.insert(std::string(function.name));
    }
    return names;
}

std::set<std::string> WasmInstance::user_names() const {
    std::set<std::string> names;
    for (const auto& [name, function] : m_functions) {
        names.insert(name);
    }
    return names;
}

// Whatever is not I32 becomes I64, so a further value type would need its own case here.
wabt::Type wabt_type(ValueType type) {
    return type == ValueType::I32 ? wabt::Type::I32 : wabt::Type::I64;
}

interp::HostFunc::Ptr WasmInstance::make_kernel_function(const std::string& name) {
    // Only names of the table reach here: the rewrite refused any other.
    const KernelFunction& function = *find_kernel_function(name);
    std::vector<wabt::Type> params;
    std::vector<wabt::Type> results;
    for (const ValueType type : function.params) params.push_back(wabt_type(type));
    for (const ValueType type : function.results) results.push_back(wabt_type(type));
    return interp::HostFunc::New(
        m_store, interp::FuncType(params, results),
        [this, &function](interp::Thread&, const interp::Values& args, interp::Values& answers,
                          interp::Trap::Ptr* out_trap) {
            // Room for two parameters and one result: a kernel function with more needs larger
            // arrays, since the loop below follows the table's parameter count.
            std::uint64_t in[2] = {0, 0};
            std::uint64_t out[1] = {0};
            for (std::size_t i = 0; i < function.params.size(); ++i) {
                in[i] = function.params[i] == ValueType::I32 ? args[i].Get<std::uint32_t>()
                                                             : args[i].Get<std::uint64_t>();
            }
            // A failure ends the guest before an answer is written. The memory limit keeps a
            // reason of its own; other kernel failures count as refusals.
            if (std::optional<KernelFailure> failure = function.body(m_call, in, out)) {
                const Stop reason = failure->stop == KernelStop::MemoryLimit ? Stop::MemoryLimit
                                                                             : Stop::KernelRefusal;
                return stop(reason, failure->text, out_trap);
            }
            if (!function.results.empty()) {
                // An i32 result keeps the low 32 bits of the slot: 0x100000005 would reach the
                // guest as 5.
                answers[0] = function.results[0] == ValueType::I32
                                 ? interp::Value::Make(static_cast<std::uint32_t>(out[0]))
                                 : interp::Value::Make(out[0]);
            }
            return ok();
        });
}

interp::HostFunc::Ptr WasmInstance::make_user_function(const std::string& name) {
    const interp::FuncType type({wabt::Type::I64}, {wabt::Type::I64});
    HostFunction* function = &m_functions.at(name);
    return interp::HostFunc::New(
        m_store, type,
        [this, function](interp::Thread&, const interp::Values& params, interp::Values& results,
                         interp::Trap::Ptr* out_trap) noexcept {
            // The host's time is not the guest's: the deadline moves by as
            // long as the host function took, whatever its outcome.
            const Clock::time_point entered = Clock::now();
            HostResult answer;
            // The callback is noexcept, so an exception that got past these handlers would end the
            // process. Here it becomes an error text that fails the guest's call instead.
            try {
                answer = (*function)(m_kernel, params[0].Get<std::uint64_t>());
            } catch (const std::exception& error) {
                answer.error = error.what();
            } catch (...) {
                answer.error = "the host function failed";
            }
            // With a deadline at 15,000 ms, a host function entered at 4,000 and left at 7,000
            // moves it to 18,000: the guest has 11,000 ms left, as before.
            m_deadline += Clock::now() - entered;
            if (answer.error) {
                return stop(Stop::HostError, *answer.error, out_trap);
            }
            results[0] = interp::Value::Make(answer.value);
            return ok();
        });
}

// Names other than the deadline check get the memory growth guard, so a third guard added to the
// rewrite needs its own branch here.
interp::HostFunc::Ptr WasmInstance::make_guard(const std::string& name) {
    if (name == kDeadlineCheck) {
        return interp::HostFunc::New(m_store, interp::FuncType({}, {wabt::Type::I32}),
                                     [this](interp::Thread&, const interp::Values&,
                                            interp::Values& results, interp::Trap::Ptr* out_trap) {
                                         if (Clock::now() >= m_deadline) {
                                             return stop(Stop::Timeout, "time-out", out_trap);
                                         }
                                         // The answer is the number of checks the guest may pass
                                         // before it asks for the clock again.
                                         results[0] = interp::Value::Make(kChecksPerClockRead);
                                         return ok();
                                     });
    }
    return interp::HostFunc::New(
        m_store, interp::FuncType({wabt::Type::I32}, {wabt::Type::I32}),
        [this](interp::Thread&, const interp::Values& params, interp::Values& results,
               interp::Trap::Ptr*) {
            const std::uint32_t pages = params[0].Get<std::uint32_t>();
            // A delta wabt always refuses: no memory may reach 2^32 pages.
            constexpr std::uint32_t kRefused = 0xFFFF'FFFF;
            // A growth that fits passes through unchanged; 2 pages ask the kernel for 131,072
            // bytes. One that does not fit makes the grow instruction fail instead of trapping, so
            // the guest can handle it as ordinary lack of memory.
            results[0] = interp::Value::Make(
                m_kernel.fits(std::uint64_t{pages} * kPageBytes) ? pages : kRefused);
            return ok();
        });
}

// Returns an empty string on success and the reason otherwise. The cheap limit check comes first,
// so an oversized module is turned away before prepare parses it.
std::string WasmInstance::build(std::string_view bytes) {
    if (std::string refused = check_module_limits(bytes); !refused.empty()) {
        return refused;
    }
    Prepared prepared = prepare(bytes, m_limits.memory_pages, kernel_names(), user_names());
    if (!prepared.error.empty()) {
        return prepared.error;
    }

    wabt::Errors errors;
    interp::ModuleDesc desc;
    // No log stream, no debug names, stop at the first error, and tolerate a malformed custom
    // section. The features must match those of the store.
    const wabt::ReadBinaryOptions options(module_features(), nullptr, false, true, false);
    if (wabt::Failed(interp::ReadBinaryInterp("plugin.wasm", prepared.bytes.data(),
                                              prepared.bytes.size(), options, &errors, &desc))) {
        return "not a valid WebAssembly module: " + format_errors(errors);
    }
    interp::Module::Ptr module = interp::Module::New(m_store, std::move(desc));

    interp::RefVec imports;
    // Instantiation pairs imports with this list by position, so the functions are pushed in the
    // module's own import order. What is neither kernel nor user must be a guard, because prepare
    // refuses other namespaces.
    for (const interp::ImportType& import : module->import_types()) {
        interp::Func::Ptr function;
        if (import.module == kKernelNamespace) {
            function = make_kernel_function(import.name);
        } else if (import.module == kUserNamespace) {
            function = make_user_function(import.name);
        } else {
            function = make_guard(import.name);
        }
        // A kernel or user function imported with another type fails here,
        // with wabt's own account of the mismatch.
        interp::Trap::Ptr trap;
        if (wabt::Failed(function->Match(m_store, import, &trap))) {
            return "the module imports " + import_name(import.module, import.name) +
                   " with the wrong type: " + (trap ? trap->message() : std::string("mismatch"));
        }
        imports.push_back(function.ref());
    }

    // Instantiation runs the initialisers and the start function: guest
    // code under the same time-out as a call.
    start_clock();
    interp::Trap::Ptr trap;
    m_instance = interp::Instance::Instantiate(m_store, module.ref(), imports, &trap);
    if (!m_instance) {
        // A stop noted by a callback is more precise than the trap's message, so the trap is the
        // last resort.
        if (m_stop == Stop::Timeout) {
            return timeout_text("building the module");
        }
        if (m_stop != Stop::None) {
            return m_stop_text;
        }
        return "building the module failed: " +
               (trap ? trap->message() : std::string("unknown trap"));
    }
    // Multiple memories are switched off in the features, so the first memory is the one there is.
    if (!m_instance->memories().empty()) {
        m_memory = m_store.UnsafeGet<interp::Memory>(m_instance->memories().front());
    }
    return {};
}

// Needs a built instance. Gives null for an unknown name and for a function of another shape: one
// taking an i32 is not found, even if it returns an i32.
interp::Func::Ptr WasmInstance::find_plugin_export(const std::string& name) const {
    const interp::Module::Ptr module{m_store, m_instance->module()};
    const auto& exports = module->export_types();
    for (std::size_t i = 0; i < exports.size(); ++i) {
        if (exports[i].name != name || exports[i].type->kind != interp::ExternKind::Func) {
            continue;
        }
        const auto& type = *wabt::cast<interp::FuncType>(exports[i].type.get());
        const bool plugin_signature =
            type.params.empty() && (type.results.empty() || (type.results.size() == 1 &&
                                                             type.results[0] == wabt::Type::I32));
        if (!plugin_signature) {
            return {};
        }
        // The module's export types and the instance's exports run in the same order, so one index
        // serves both.
        return m_store.UnsafeGet<interp::Func>(m_instance->exports()[i]);
    }
    return {};
}

std::optional<std::string> WasmInstance::failure_text(wabt::Result outcome,
                                                      const interp::Trap::Ptr& trap,
                                                      const interp::Values& results) const {
    // A host error or a time-out outranks the module's own message; the memory limit and kernel
    // refusals are looked at after it.
    switch (m_stop) {
        case Stop::HostError:
            return m_stop_text;
        case Stop::Timeout:
            return timeout_text("the call");
        default:
            break;
    }
    if (m_call.error) {
        // The module's own account of its failure says more than how it
        // stopped, whether it trapped, returned a status or returned 0.
        return *m_call.error;
    }
    if (m_stop != Stop::None) {
        return m_stop_text;
    }
    if (wabt::Failed(outcome)) {
        return "trap: " + (trap ? trap->message() : std::string("unknown"));
    }
    // Read after the trap check, since a failed run has no dependable results. The status is shown
    // signed, so 0xFFFFFFFF reads as -1.
    if (!results.empty() && results[0].Get<std::uint32_t>() != 0) {
        return "the export returned the non-zero status " +
               std::to_string(static_cast<std::int32_t>(results[0].Get<std::uint32_t>()));
    }
    return std::nullopt;
}

bool WasmInstance::has_plugin_export(const std::string& name) const {
    return static_cast<bool>(find_plugin_export(name));
}

// The instance is reused, so the guest's globals and linear memory carry over from one call to the
// next, while blocks, output, error and log count start afresh.
CallResult WasmInstance::call(const std::string& name, std::string_view input) {
    if (m_busy.exchange(true)) {
        return {false, {}, "the plug-in is already running a call"};
    }
    // Created after the busy check, so a refused call does not clear the flag of the one still
    // running. It covers the early returns below.
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy = false; }
    } release{m_busy};

    const interp::Func::Ptr function = find_plugin_export(name);
    if (!function) {
        return {false, {}, "the module exports no plug-in function named " + name};
    }
    // Earlier blocks are dropped before the input is written, so they do not use up the budget it
    // has to fit in.
    m_kernel.clear_blocks();
    m_call.output.reset();
    m_call.error.reset();
    m_call.log_lines = 0;
    m_call.input_offset = 0;
    m_call.input_length = input.size();
    // Empty input gets no block; the guest sees offset 0 and length 0.
    if (!input.empty()) {
        const std::optional<std::uint64_t> offset = m_kernel.write_block(input);
        if (!offset) {
            return {false,
                    {},
                    "the input of " + std::to_string(input.size()) +
                        " bytes does not fit the plug-in's memory limit"};
        }
        m_call.input_offset = *offset;
    }

    // Started after the input is copied, so that copy does not cost the guest time.
    start_clock();
    interp::Thread thread(m_store);
    interp::Values results;
    interp::Trap::Ptr trap;
    const wabt::Result outcome = function->Call(thread, {}, results, &trap);

    CallResult result;
    if (std::optional<std::string> failure = failure_text(outcome, trap, results)) {
        result.error = std::move(*failure);
    } else {
        result.ok = true;
        // An export that succeeds without setting an output yields an empty string, not an error.
        result.output = m_call.output.value_or("");
    }
    // The output has been copied into the result by now, so the blocks and the kept output need
    // not occupy memory between calls.
    m_kernel.clear_blocks();
    m_call.output.reset();
    // Traps and threads are store objects; without a collection each call
    // would leave its own behind for as long as the instance lives.
    m_store.Collect();
    return result;
}

}  // namespace

BuildResult build(std::string_view module_bytes, const Limits& limits,
                  std::vector<NamedHostFunction> functions) {
    // Allocated on the heap so that its address stays fixed when ownership passes to the caller,
    // since the callbacks hold it. On failure the partly built instance is destroyed here, and the
    // caller gets null with the reason.
    auto instance = std::make_unique<WasmInstance>(limits, std::move(functions));
    std::string error = instance->build(module_bytes);
    if (!error.empty()) {
        return {nullptr, std::move(error)};
    }
    return {std::move(instance), {}};
}

}  // namespace sorvanel::plugin_host::engine

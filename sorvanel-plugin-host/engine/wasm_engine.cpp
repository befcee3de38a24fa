#include "sorvanel/plugin_host/engine.hpp"

// Plug-in modules run on wabt's interpreter. The interpreter trusts the
// module it is given in three ways that a hostile plug-in could exploit, so
// every module is read into wabt's IR and rewritten before it is instantiated:
//
// - Memory and tables: wabt allocates a memory's declared minimum and grows a
//   table to any size it is asked for. A declared minimum above the page
//   limit is refused, the maximum is clamped to the limit, and tables get a
//   fixed element cap, so the limits are wabt's own and hold at every grow.
// - Time: wabt cannot interrupt a running call. A call to an imported
//   deadline check is placed at every function entry and every loop head,
//   which are the only ways code can run for long; the check traps once the
//   deadline has passed. Time inside the host's own functions is added back
//   to the deadline, so the limit counts guest time only.
// - The shared budget: the kernel's blocks and variables live outside linear
//   memory but are charged to the same budget. Every memory.grow is preceded
//   by an imported check that turns a grow the budget cannot hold into one
//   that wabt refuses (memory.grow then answers -1, as the guest expects).
//
// The kernel itself ("extism:host/env") is implemented here: every offset,
// length and handle the guest passes is checked against the live blocks
// before any byte is touched.

#include "sorvanel/core/log.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/error-formatter.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <utility>

namespace sorvanel::plugin_host::engine {
namespace {

namespace interp = wabt::interp;
using Clock = std::chrono::steady_clock;

constexpr const char* kKernelNamespace = "extism:host/env";
constexpr const char* kUserNamespace = "extism:host/user";
// The guards added by the rewrite. A module that imports from this namespace
// itself is refused before the rewrite, so the names cannot be claimed.
constexpr const char* kGuardNamespace = "sorvanel:guard";
constexpr const char* kDeadlineCheck = "deadline";
constexpr const char* kGrowCheck = "memory_grow";

constexpr std::uint64_t kPageBytes = 65'536;
// Elements per table: far more than any compiled plug-in's function table
// needs, and a few hundred KiB at most.
constexpr std::uint64_t kMaxTableElements = 65'536;
// What one kernel block or variable costs beyond its bytes, so that a guest
// cannot fill the host with empty blocks for free.
constexpr std::uint64_t kEntryOverhead = 64;
// Kernel log lines one call may write; a plug-in that logs in a loop would
// otherwise flood the program's log.
constexpr int kMaxKernelLogLines = 64;
constexpr std::size_t kMaxKernelLogChars = 2'000;
constexpr const char* kLogTarget = "sorvanel_plugin_host::engine";

std::string format_errors(const wabt::Errors& errors) {
    std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Host callbacks answer wabt::Result; a named value keeps lambdas with
// several returns of one type.
wabt::Result ok() { return wabt::Result::Ok; }

std::string import_name(const std::string& module, const std::string& field) {
    return module + "." + field;
}

// ---------------------------------------------------------------------------
// The rewrite

wabt::Features module_features() {
    // wabt's defaults: the finished proposals (bulk memory, reference types,
    // multi-value, SIMD, ...), without threads, memory64, multiple memories
    // or exceptions, which no plug-in needs.
    return wabt::Features{};
}

// The guards are imported after the module's own function imports, so every
// defined function's index moves up by their number.
constexpr wabt::Index kGuardCount = 2;

struct GuardIndexes {
    wabt::Index deadline = 0;
    wabt::Index grow = 0;
};

// Shifts every reference to a defined function by the imports inserted
// before them, and places the guards.
class Rewriter {
public:
    Rewriter(wabt::Index first_shifted, GuardIndexes guards)
        : m_first_shifted(first_shifted), m_guards(guards) {}

    void shift(wabt::Var& var) const {
        if (var.is_index() && var.index() >= m_first_shifted) {
            var.set_index(var.index() + kGuardCount);
        }
    }

    // Shifts the function references of a constant expression (global
    // initialisers, segment offsets and element expressions).
    void shift_only(wabt::ExprList& exprs) const {
        for (wabt::Expr& expr : exprs) {
            if (auto* ref = wabt::dyn_cast<wabt::RefFuncExpr>(&expr)) {
                shift(ref->var);
            }
        }
    }

    void function_body(wabt::ExprList& exprs) const {
        walk(exprs);
        exprs.push_front(deadline_call());
    }

private:
    std::unique_ptr<wabt::Expr> deadline_call() const {
        return std::make_unique<wabt::CallExpr>(wabt::Var(m_guards.deadline, wabt::Location()));
    }

    void walk(wabt::ExprList& exprs) const {
        for (auto it = exprs.begin(); it != exprs.end(); ++it) {
            wabt::Expr& expr = *it;
            switch (expr.type()) {
                case wabt::ExprType::Call:
                    shift(wabt::cast<wabt::CallExpr>(&expr)->var);
                    break;
                case wabt::ExprType::ReturnCall:
                    shift(wabt::cast<wabt::ReturnCallExpr>(&expr)->var);
                    break;
                case wabt::ExprType::RefFunc:
                    shift(wabt::cast<wabt::RefFuncExpr>(&expr)->var);
                    break;
                case wabt::ExprType::Block:
                    walk(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
                    break;
                case wabt::ExprType::Loop: {
                    auto& body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
                    walk(body);
                    body.push_front(deadline_call());
                    break;
                }
                case wabt::ExprType::If: {
                    auto* branch = wabt::cast<wabt::IfExpr>(&expr);
                    walk(branch->true_.exprs);
                    walk(branch->false_);
                    break;
                }
                case wabt::ExprType::Try: {
                    auto* attempt = wabt::cast<wabt::TryExpr>(&expr);
                    walk(attempt->block.exprs);
                    for (wabt::Catch& handler : attempt->catches) {
                        walk(handler.exprs);
                    }
                    break;
                }
                case wabt::ExprType::MemoryGrow:
                    // The check takes the requested delta and hands back the
                    // delta to grow by: the same one, or one wabt refuses.
                    it = exprs.insert(it, std::make_unique<wabt::CallExpr>(
                                              wabt::Var(m_guards.grow, wabt::Location())));
                    ++it;
                    break;
                default:
                    break;
            }
        }
    }

    wabt::Index m_first_shifted;
    GuardIndexes m_guards;
};

wabt::Index add_func_type(wabt::Module& module, wabt::TypeVector params, wabt::TypeVector results) {
    auto field = std::make_unique<wabt::TypeModuleField>();
    auto type = std::make_unique<wabt::FuncType>();
    type->sig.param_types = std::move(params);
    type->sig.result_types = std::move(results);
    field->type = std::move(type);
    const auto index = static_cast<wabt::Index>(module.types.size());
    module.AppendField(std::move(field));
    return index;
}

// Inserts a function import right after the existing function imports, so
// that the defined functions keep their order (each of their indices moves
// up by one).
void insert_guard_import(wabt::Module& module, const char* name, wabt::Index type_index) {
    auto import = std::make_unique<wabt::FuncImport>();
    import->module_name = kGuardNamespace;
    import->field_name = name;
    import->func.decl.has_func_type = true;
    import->func.decl.type_var = wabt::Var(type_index, wabt::Location());
    import->func.decl.sig = module.GetFuncType(import->func.decl.type_var)->sig;
    wabt::Func* func = &import->func;
    wabt::Import* raw = import.get();

    auto field = std::make_unique<wabt::ImportModuleField>(std::move(import));
    // Imports must come before the fields that define functions for the
    // writer's section order; the module holds only function imports here,
    // so after the last import is where it belongs.
    auto position = module.fields.begin();
    for (auto it = module.fields.begin(); it != module.fields.end(); ++it) {
        if (it->type() == wabt::ModuleFieldType::Import) {
            position = std::next(it);
        }
    }
    module.fields.insert(position, std::move(field));
    module.imports.push_back(raw);
    module.funcs.insert(module.funcs.begin() + module.num_func_imports, func);
    ++module.num_func_imports;
}

struct Prepared {
    std::vector<std::uint8_t> bytes;
    std::string error;
};

std::string check_imports(const wabt::Module& module, const std::set<std::string>& kernel,
                          const std::set<std::string>& user) {
    for (const wabt::Import* import : module.imports) {
        const std::string name = import_name(import->module_name, import->field_name);
        if (import->module_name.rfind("wasi", 0) == 0) {
            return "the module imports " + name + ", but WASI is not available to plug-ins";
        }
        if (import->kind() != wabt::ExternalKind::Func) {
            return "the module imports " + name +
                   ", which is not a function; plug-ins may import functions only";
        }
        const bool known =
            (import->module_name == kKernelNamespace && kernel.count(import->field_name) > 0) ||
            (import->module_name == kUserNamespace && user.count(import->field_name) > 0);
        if (!known) {
            return "the module imports " + name + ", which this host does not offer";
        }
    }
    return {};
}

std::string bound_memory_and_tables(wabt::Module& module, std::uint32_t page_limit) {
    for (wabt::Memory* memory : module.memories) {
        wabt::Limits& limits = memory->page_limits;
        if (limits.initial > page_limit) {
            return "the module declares a memory of " + std::to_string(limits.initial) +
                   " pages, more than the limit of " + std::to_string(page_limit) + " pages";
        }
        if (!limits.has_max || limits.max > page_limit) {
            limits.has_max = true;
            limits.max = page_limit;
        }
    }
    for (wabt::Table* table : module.tables) {
        wabt::Limits& limits = table->elem_limits;
        if (limits.initial > kMaxTableElements) {
            return "the module declares a table of " + std::to_string(limits.initial) +
                   " elements, more than the limit of " + std::to_string(kMaxTableElements);
        }
        if (!limits.has_max || limits.max > kMaxTableElements) {
            limits.has_max = true;
            limits.max = kMaxTableElements;
        }
    }
    return {};
}

Prepared prepare(std::string_view bytes, std::uint32_t page_limit,
                 const std::set<std::string>& kernel, const std::set<std::string>& user) {
    wabt::Errors errors;
    wabt::Module module;
    const wabt::ReadBinaryOptions read_options(module_features(), nullptr,
                                               /*read_debug_names=*/false,
                                               /*stop_on_first_error=*/true,
                                               /*fail_on_custom_section_error=*/false);
    if (wabt::Failed(wabt::ReadBinaryIr("plugin.wasm", bytes.data(), bytes.size(), read_options,
                                        &errors, &module))) {
        return {{}, "not a valid WebAssembly module: " + format_errors(errors)};
    }
    const wabt::ValidateOptions validate_options(module_features());
    if (wabt::Failed(wabt::ValidateModule(&module, &errors, validate_options))) {
        return {{}, "not a valid WebAssembly module: " + format_errors(errors)};
    }
    if (std::string refused = check_imports(module, kernel, user); !refused.empty()) {
        return {{}, refused};
    }
    if (std::string refused = bound_memory_and_tables(module, page_limit); !refused.empty()) {
        return {{}, refused};
    }

    const wabt::Index first_defined = module.num_func_imports;
    const wabt::Index nothing = add_func_type(module, {}, {});
    const wabt::Index i32_to_i32 = add_func_type(module, {wabt::Type::I32}, {wabt::Type::I32});
    insert_guard_import(module, kDeadlineCheck, nothing);
    insert_guard_import(module, kGrowCheck, i32_to_i32);
    const Rewriter rewriter(first_defined, {first_defined, first_defined + 1});

    for (wabt::Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
        rewriter.function_body(module.funcs[i]->exprs);
    }
    for (wabt::Export* exported : module.exports) {
        if (exported->kind == wabt::ExternalKind::Func) {
            rewriter.shift(exported->var);
        }
    }
    for (wabt::Var* start : module.starts) {
        rewriter.shift(*start);
    }
    for (wabt::Global* global : module.globals) {
        rewriter.shift_only(global->init_expr);
    }
    for (wabt::ElemSegment* segment : module.elem_segments) {
        rewriter.shift_only(segment->offset);
        for (wabt::ExprList& element : segment->elem_exprs) {
            rewriter.shift_only(element);
        }
    }
    // Function names from the binary would now point one function off; the
    // rewritten module carries none.
    module.func_bindings.clear();

    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options;
    write_options.features = module_features();
    write_options.write_debug_names = false;
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, write_options))) {
        return {{}, "the module could not be prepared for running"};
    }
    return {std::move(stream.output_buffer().data), {}};
}

// ---------------------------------------------------------------------------
// The kernel's memory: blocks addressed by offsets of their own, never 0.

class Kernel final : public KernelMemory {
public:
    Kernel(std::uint64_t budget, std::function<std::uint64_t()> linear_bytes)
        : m_budget(budget), m_linear_bytes(std::move(linear_bytes)) {}

    std::optional<std::string> read_block(std::uint64_t offset) const override {
        const auto it = m_blocks.find(offset);
        if (it == m_blocks.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    std::optional<std::uint64_t> write_block(std::string_view bytes) override {
        const std::optional<std::uint64_t> offset = allocate(bytes.size());
        if (offset) {
            m_blocks[*offset].assign(bytes.data(), bytes.size());
        }
        return offset;
    }

    // A new zero-filled block; nullopt when the budget cannot hold it.
    std::optional<std::uint64_t> allocate(std::uint64_t size) {
        if (!fits(size + kEntryOverhead)) {
            return std::nullopt;
        }
        const std::uint64_t offset = m_next;
        // Offsets are never reused, so a stale handle never reaches a newer
        // block; 8-byte steps keep u64 access within one block aligned.
        m_next += std::max<std::uint64_t>(8, (size + 7) & ~std::uint64_t{7});
        m_blocks.emplace(offset, std::string(size, '\0'));
        m_charged += size + kEntryOverhead;
        return offset;
    }

    bool release(std::uint64_t offset) {
        const auto it = m_blocks.find(offset);
        if (it == m_blocks.end()) {
            return false;
        }
        m_charged -= it->second.size() + kEntryOverhead;
        m_blocks.erase(it);
        return true;
    }

    // The block's length, or 0 when no block starts at `offset`.
    std::uint64_t length(std::uint64_t offset) const {
        const auto it = m_blocks.find(offset);
        return it == m_blocks.end() ? 0 : it->second.size();
    }

    // The bytes [offset, offset + size) when they lie inside one block.
    char* span(std::uint64_t offset, std::uint64_t size) {
        auto it = m_blocks.upper_bound(offset);
        if (it == m_blocks.begin()) {
            return nullptr;
        }
        --it;
        const std::uint64_t start = offset - it->first;
        const std::uint64_t length = it->second.size();
        if (start > length || size > length - start) {
            return nullptr;
        }
        return it->second.data() + start;
    }

    bool set_variable(std::string key, std::optional<std::string> value) {
        const auto old = m_variables.find(key);
        const std::uint64_t freed =
            old == m_variables.end() ? 0 : entry_cost(old->first, old->second);
        if (!value) {
            if (old != m_variables.end()) {
                m_charged -= freed;
                m_variables.erase(old);
            }
            return true;
        }
        const std::uint64_t cost = entry_cost(key, *value);
        if (cost > freed && !fits(cost - freed)) {
            return false;
        }
        m_charged = m_charged - freed + cost;
        m_variables[std::move(key)] = std::move(*value);
        return true;
    }

    const std::string* variable(const std::string& key) const {
        const auto it = m_variables.find(key);
        return it == m_variables.end() ? nullptr : &it->second;
    }

    // Whether linear memory may grow by `bytes` next to the kernel's charge.
    bool fits(std::uint64_t bytes) const {
        const std::uint64_t used = m_charged + m_linear_bytes();
        return used <= m_budget && bytes <= m_budget - used;
    }

    // Blocks belong to one call; variables outlive it.
    void clear_blocks() {
        for (const auto& [offset, bytes] : m_blocks) {
            m_charged -= bytes.size() + kEntryOverhead;
        }
        m_blocks.clear();
    }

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

// ---------------------------------------------------------------------------
// One instance

enum class Stop { None, Timeout, MemoryLimit, HostError, KernelRefusal };

class WasmInstance final : public Instance {
public:
    WasmInstance(const Limits& limits, std::vector<NamedHostFunction> functions)
        : m_limits(limits), m_kernel(std::uint64_t{limits.memory_pages} * kPageBytes, [this] {
              return linear_bytes();
          }) {
        for (NamedHostFunction& function : functions) {
            m_functions.emplace(function.name, std::move(function.function));
        }
    }

    WasmInstance(const WasmInstance&) = delete;
    WasmInstance& operator=(const WasmInstance&) = delete;

    std::string build(std::string_view bytes);
    bool has_plugin_export(const std::string& name) const override;
    CallResult call(const std::string& name, std::string_view input) override;

private:
    using Handler = interp::HostFunc::Callback;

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
        if (m_stop == Stop::None) {
            m_stop = reason;
            m_stop_text = text;
        }
        *out_trap = interp::Trap::New(m_store, text);
        return wabt::Result::Error;
    }
    void start_clock() {
        m_deadline = Clock::now() + m_limits.timeout;
        m_stop = Stop::None;
        m_stop_text.clear();
    }
    std::string timeout_text(const char* what) const {
        return std::string(what) + " ran past its time-out of " +
               std::to_string(m_limits.timeout.count()) + " ms";
    }
    void kernel_log(core::log::Level level, std::uint64_t offset);

    Limits m_limits;
    std::map<std::string, HostFunction> m_functions;
    // Mutable: looking an export up takes a reference through the store.
    mutable interp::Store m_store{module_features()};
    interp::Instance::Ptr m_instance;
    interp::Memory::Ptr m_memory;
    Kernel m_kernel;
    Clock::time_point m_deadline;
    Stop m_stop = Stop::None;
    std::string m_stop_text;
    // What the module set during the current call.
    std::uint64_t m_input_offset = 0;
    std::uint64_t m_input_length = 0;
    std::optional<std::string> m_output;
    std::optional<std::string> m_error;
    int m_log_lines = 0;
    std::atomic<bool> m_busy{false};
};

// The kernel's functions, by name and WebAssembly type.
struct KernelSignature {
    const char* name;
    std::vector<wabt::Type> params;
    std::vector<wabt::Type> results;
};

const std::vector<KernelSignature>& kernel_signatures() {
    using wabt::Type;
    static const std::vector<KernelSignature> signatures = {
        {"alloc", {Type::I64}, {Type::I64}},
        {"free", {Type::I64}, {}},
        {"length", {Type::I64}, {Type::I64}},
        {"length_unsafe", {Type::I64}, {Type::I64}},
        {"load_u8", {Type::I64}, {Type::I32}},
        {"load_u64", {Type::I64}, {Type::I64}},
        {"store_u8", {Type::I64, Type::I32}, {}},
        {"store_u64", {Type::I64, Type::I64}, {}},
        {"input_offset", {}, {Type::I64}},
        {"input_length", {}, {Type::I64}},
        {"input_load_u8", {Type::I64}, {Type::I32}},
        {"input_load_u64", {Type::I64}, {Type::I64}},
        {"output_set", {Type::I64, Type::I64}, {}},
        {"error_set", {Type::I64}, {}},
        {"config_get", {Type::I64}, {Type::I64}},
        {"var_get", {Type::I64}, {Type::I64}},
        {"var_set", {Type::I64, Type::I64}, {}},
        {"http_request", {Type::I64, Type::I64}, {Type::I64}},
        {"http_status_code", {}, {Type::I32}},
        {"log_trace", {Type::I64}, {}},
        {"log_debug", {Type::I64}, {}},
        {"log_info", {Type::I64}, {}},
        {"log_warn", {Type::I64}, {}},
        {"log_error", {Type::I64}, {}},
    };
    return signatures;
}

std::set<std::string> WasmInstance::kernel_names() const {
    std::set<std::string> names;
    for (const KernelSignature& signature : kernel_signatures()) {
        names.insert(signature.name);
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

void WasmInstance::kernel_log(core::log::Level level, std::uint64_t offset) {
    ++m_log_lines;
    if (m_log_lines > kMaxKernelLogLines) {
        if (m_log_lines == kMaxKernelLogLines + 1) {
            core::log::write(core::log::Level::Warn, kLogTarget,
                             "plugin log lines dropped for this call",
                             {{"limit", kMaxKernelLogLines}});
        }
        return;
    }
    const std::optional<std::string> text = m_kernel.read_block(offset);
    std::string line = text.value_or("");
    if (line.size() > kMaxKernelLogChars) {
        line.resize(kMaxKernelLogChars);
    }
    core::log::write(level, kLogTarget, "plugin log", {{"text", line}});
}

interp::HostFunc::Ptr WasmInstance::make_kernel_function(const std::string& name) {
    const auto& signatures = kernel_signatures();
    const auto found = std::find_if(signatures.begin(), signatures.end(),
                                    [&](const KernelSignature& s) { return name == s.name; });
    const interp::FuncType type(found->params, found->results);

    using interp::Thread;
    using interp::Trap;
    using interp::Value;
    using interp::Values;
    auto refuse = [this](const std::string& text, Trap::Ptr* out_trap) {
        return stop(Stop::KernelRefusal, "kernel: " + text, out_trap);
    };
    auto out_of_bounds = [refuse](const char* function, std::uint64_t offset, std::uint64_t size,
                                  Trap::Ptr* out_trap) {
        return refuse(std::string(function) + " of " + std::to_string(size) + " bytes at offset " +
                          std::to_string(offset) + " lies outside every block",
                      out_trap);
    };
    auto over_budget = [this](std::uint64_t size, Trap::Ptr* out_trap) {
        return stop(Stop::MemoryLimit,
                    "the plug-in's memory limit of " + std::to_string(m_kernel.budget()) +
                        " bytes cannot hold another " + std::to_string(size) + " bytes",
                    out_trap);
    };

    Handler handler;
    if (name == "alloc") {
        handler = [this, over_budget](Thread&, const Values& params, Values& results,
                                      Trap::Ptr* out_trap) {
            const std::uint64_t size = params[0].Get<std::uint64_t>();
            const std::optional<std::uint64_t> offset = m_kernel.allocate(size);
            if (!offset) {
                return over_budget(size, out_trap);
            }
            results[0] = Value::Make(*offset);
            return ok();
        };
    } else if (name == "free") {
        handler = [this, refuse](Thread&, const Values& params, Values&, Trap::Ptr* out_trap) {
            const std::uint64_t offset = params[0].Get<std::uint64_t>();
            if (offset != 0 && !m_kernel.release(offset)) {
                return refuse(
                    "free of offset " + std::to_string(offset) + ", where no block starts",
                    out_trap);
            }
            return ok();
        };
    } else if (name == "length" || name == "length_unsafe") {
        handler = [this](Thread&, const Values& params, Values& results, Trap::Ptr*) {
            results[0] = Value::Make(m_kernel.length(params[0].Get<std::uint64_t>()));
            return ok();
        };
    } else if (name == "load_u8" || name == "load_u64") {
        const std::uint64_t size = name == "load_u8" ? 1 : 8;
        handler = [this, size, out_of_bounds](Thread&, const Values& params, Values& results,
                                              Trap::Ptr* out_trap) {
            const std::uint64_t offset = params[0].Get<std::uint64_t>();
            const char* bytes = m_kernel.span(offset, size);
            if (bytes == nullptr) {
                return out_of_bounds(size == 1 ? "load_u8" : "load_u64", offset, size, out_trap);
            }
            if (size == 1) {
                results[0] = Value::Make(std::uint32_t{static_cast<std::uint8_t>(bytes[0])});
            } else {
                std::uint64_t value = 0;
                std::memcpy(&value, bytes, sizeof value);
                results[0] = Value::Make(value);
            }
            return ok();
        };
    } else if (name == "store_u8" || name == "store_u64") {
        const std::uint64_t size = name == "store_u8" ? 1 : 8;
        handler = [this, size, out_of_bounds](Thread&, const Values& params, Values&,
                                              Trap::Ptr* out_trap) {
            const std::uint64_t offset = params[0].Get<std::uint64_t>();
            char* bytes = m_kernel.span(offset, size);
            if (bytes == nullptr) {
                return out_of_bounds(size == 1 ? "store_u8" : "store_u64", offset, size, out_trap);
            }
            if (size == 1) {
                bytes[0] = static_cast<char>(params[1].Get<std::uint32_t>() & 0xFF);
            } else {
                const std::uint64_t value = params[1].Get<std::uint64_t>();
                std::memcpy(bytes, &value, sizeof value);
            }
            return ok();
        };
    } else if (name == "input_offset") {
        handler = [this](Thread&, const Values&, Values& results, Trap::Ptr*) {
            results[0] = Value::Make(m_input_offset);
            return ok();
        };
    } else if (name == "input_length") {
        handler = [this](Thread&, const Values&, Values& results, Trap::Ptr*) {
            results[0] = Value::Make(m_input_length);
            return ok();
        };
    } else if (name == "input_load_u8" || name == "input_load_u64") {
        const std::uint64_t size = name == "input_load_u8" ? 1 : 8;
        handler = [this, size, refuse](Thread&, const Values& params, Values& results,
                                       Trap::Ptr* out_trap) {
            const std::uint64_t index = params[0].Get<std::uint64_t>();
            const char* bytes = nullptr;
            if (m_input_offset != 0 && index <= m_input_length && size <= m_input_length - index) {
                bytes = m_kernel.span(m_input_offset + index, size);
            }
            if (bytes == nullptr) {
                return refuse(std::string(size == 1 ? "input_load_u8" : "input_load_u64") + " at " +
                                  std::to_string(index) + " lies outside the input of " +
                                  std::to_string(m_input_length) + " bytes",
                              out_trap);
            }
            if (size == 1) {
                results[0] = Value::Make(std::uint32_t{static_cast<std::uint8_t>(bytes[0])});
            } else {
                std::uint64_t value = 0;
                std::memcpy(&value, bytes, sizeof value);
                results[0] = Value::Make(value);
            }
            return ok();
        };
    } else if (name == "output_set") {
        handler = [this, out_of_bounds](Thread&, const Values& params, Values&,
                                        Trap::Ptr* out_trap) {
            const std::uint64_t offset = params[0].Get<std::uint64_t>();
            const std::uint64_t size = params[1].Get<std::uint64_t>();
            if (size == 0) {
                m_output = std::string();
                return ok();
            }
            const char* bytes = m_kernel.span(offset, size);
            if (bytes == nullptr) {
                return out_of_bounds("output_set", offset, size, out_trap);
            }
            // Copied now: the guest may free or reuse the block before it
            // returns, and the copy is bounded by the budget that held it.
            m_output = std::string(bytes, size);
            return ok();
        };
    } else if (name == "error_set") {
        handler = [this, refuse](Thread&, const Values& params, Values&, Trap::Ptr* out_trap) {
            const std::uint64_t offset = params[0].Get<std::uint64_t>();
            if (offset == 0) {
                m_error.reset();
                return ok();
            }
            std::optional<std::string> text = m_kernel.read_block(offset);
            if (!text) {
                return refuse(
                    "error_set of offset " + std::to_string(offset) + ", where no block starts",
                    out_trap);
            }
            m_error = std::move(text);
            return ok();
        };
    } else if (name == "config_get") {
        // Plug-ins are given no configuration values.
        handler = [](Thread&, const Values&, Values& results, Trap::Ptr*) {
            results[0] = Value::Make(std::uint64_t{0});
            return ok();
        };
    } else if (name == "var_get") {
        handler = [this, refuse, over_budget](Thread&, const Values& params, Values& results,
                                              Trap::Ptr* out_trap) {
            const std::uint64_t key_offset = params[0].Get<std::uint64_t>();
            const std::optional<std::string> key = m_kernel.read_block(key_offset);
            if (!key) {
                return refuse(
                    "var_get of offset " + std::to_string(key_offset) + ", where no block starts",
                    out_trap);
            }
            const std::string* value = m_kernel.variable(*key);
            std::uint64_t handle = 0;
            if (value != nullptr) {
                const std::optional<std::uint64_t> block = m_kernel.write_block(*value);
                if (!block) {
                    return over_budget(value->size(), out_trap);
                }
                handle = *block;
            }
            results[0] = Value::Make(handle);
            return ok();
        };
    } else if (name == "var_set") {
        handler = [this, refuse, over_budget](Thread&, const Values& params, Values&,
                                              Trap::Ptr* out_trap) {
            const std::uint64_t key_offset = params[0].Get<std::uint64_t>();
            const std::uint64_t value_offset = params[1].Get<std::uint64_t>();
            std::optional<std::string> key = m_kernel.read_block(key_offset);
            if (!key) {
                return refuse("var_set of key offset " + std::to_string(key_offset) +
                                  ", where no block starts",
                              out_trap);
            }
            std::optional<std::string> value;
            if (value_offset != 0) {
                value = m_kernel.read_block(value_offset);
                if (!value) {
                    return refuse("var_set of value offset " + std::to_string(value_offset) +
                                      ", where no block starts",
                                  out_trap);
                }
            }
            const std::uint64_t size = key->size() + (value ? value->size() : 0);
            if (!m_kernel.set_variable(std::move(*key), std::move(value))) {
                return over_budget(size, out_trap);
            }
            return ok();
        };
    } else if (name == "http_request") {
        handler = [refuse](Thread&, const Values&, Values&, Trap::Ptr* out_trap) {
            return refuse("http_request refused: plug-ins are allowed no hosts", out_trap);
        };
    } else if (name == "http_status_code") {
        handler = [](Thread&, const Values&, Values& results, Trap::Ptr*) {
            results[0] = Value::Make(std::uint32_t{0});
            return ok();
        };
    } else {
        core::log::Level level = core::log::Level::Info;
        if (name == "log_trace") {
            level = core::log::Level::Trace;
        } else if (name == "log_debug") {
            level = core::log::Level::Debug;
        } else if (name == "log_warn") {
            level = core::log::Level::Warn;
        } else if (name == "log_error") {
            level = core::log::Level::Error;
        }
        handler = [this, level](Thread&, const Values& params, Values&, Trap::Ptr*) {
            kernel_log(level, params[0].Get<std::uint64_t>());
            return ok();
        };
    }
    return interp::HostFunc::New(m_store, type, std::move(handler));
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
            try {
                answer = (*function)(m_kernel, params[0].Get<std::uint64_t>());
            } catch (const std::exception& error) {
                answer.error = error.what();
            } catch (...) {
                answer.error = "the host function failed";
            }
            m_deadline += Clock::now() - entered;
            if (answer.error) {
                return stop(Stop::HostError, *answer.error, out_trap);
            }
            results[0] = interp::Value::Make(answer.value);
            return ok();
        });
}

interp::HostFunc::Ptr WasmInstance::make_guard(const std::string& name) {
    if (name == kDeadlineCheck) {
        return interp::HostFunc::New(m_store, interp::FuncType({}, {}),
                                     [this](interp::Thread&, const interp::Values&, interp::Values&,
                                            interp::Trap::Ptr* out_trap) {
                                         if (Clock::now() >= m_deadline) {
                                             return stop(Stop::Timeout, "time-out", out_trap);
                                         }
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
            results[0] = interp::Value::Make(
                m_kernel.fits(std::uint64_t{pages} * kPageBytes) ? pages : kRefused);
            return ok();
        });
}

std::string WasmInstance::build(std::string_view bytes) {
    Prepared prepared = prepare(bytes, m_limits.memory_pages, kernel_names(), user_names());
    if (!prepared.error.empty()) {
        return prepared.error;
    }

    wabt::Errors errors;
    interp::ModuleDesc desc;
    const wabt::ReadBinaryOptions options(module_features(), nullptr, false, true, false);
    if (wabt::Failed(interp::ReadBinaryInterp("plugin.wasm", prepared.bytes.data(),
                                              prepared.bytes.size(), options, &errors, &desc))) {
        return "not a valid WebAssembly module: " + format_errors(errors);
    }
    interp::Module::Ptr module = interp::Module::New(m_store, std::move(desc));

    interp::RefVec imports;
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
        if (m_stop == Stop::Timeout) {
            return timeout_text("building the module");
        }
        if (m_stop != Stop::None) {
            return m_stop_text;
        }
        return "building the module failed: " +
               (trap ? trap->message() : std::string("unknown trap"));
    }
    if (!m_instance->memories().empty()) {
        m_memory = m_store.UnsafeGet<interp::Memory>(m_instance->memories().front());
    }
    return {};
}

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
        return m_store.UnsafeGet<interp::Func>(m_instance->exports()[i]);
    }
    return {};
}

std::optional<std::string> WasmInstance::failure_text(wabt::Result outcome,
                                                      const interp::Trap::Ptr& trap,
                                                      const interp::Values& results) const {
    switch (m_stop) {
        case Stop::HostError:
            return m_stop_text;
        case Stop::Timeout:
            return timeout_text("the call");
        default:
            break;
    }
    if (m_error) {
        // The module's own account of its failure says more than how it
        // stopped, whether it trapped, returned a status or returned 0.
        return *m_error;
    }
    if (m_stop != Stop::None) {
        return m_stop_text;
    }
    if (wabt::Failed(outcome)) {
        return "trap: " + (trap ? trap->message() : std::string("unknown"));
    }
    if (!results.empty() && results[0].Get<std::uint32_t>() != 0) {
        return "the export returned the non-zero status " +
               std::to_string(static_cast<std::int32_t>(results[0].Get<std::uint32_t>()));
    }
    return std::nullopt;
}

bool WasmInstance::has_plugin_export(const std::string& name) const {
    return static_cast<bool>(find_plugin_export(name));
}

CallResult WasmInstance::call(const std::string& name, std::string_view input) {
    if (m_busy.exchange(true)) {
        return {false, {}, "the plug-in is already running a call"};
    }
    struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy = false; }
    } release{m_busy};

    const interp::Func::Ptr function = find_plugin_export(name);
    if (!function) {
        return {false, {}, "the module exports no plug-in function named " + name};
    }
    m_kernel.clear_blocks();
    m_output.reset();
    m_error.reset();
    m_log_lines = 0;
    m_input_offset = 0;
    m_input_length = input.size();
    if (!input.empty()) {
        const std::optional<std::uint64_t> offset = m_kernel.write_block(input);
        if (!offset) {
            return {false,
                    {},
                    "the input of " + std::to_string(input.size()) +
                        " bytes does not fit the plug-in's memory limit"};
        }
        m_input_offset = *offset;
    }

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
        result.output = m_output.value_or("");
    }
    m_kernel.clear_blocks();
    m_output.reset();
    // Traps and threads are store objects; without a collection each call
    // would leave its own behind for as long as the instance lives.
    m_store.Collect();
    return result;
}

}  // namespace

BuildResult build(std::string_view module_bytes, const Limits& limits,
                  std::vector<NamedHostFunction> functions) {
    auto instance = std::make_unique<WasmInstance>(limits, std::move(functions));
    std::string error = instance->build(module_bytes);
    if (!error.empty()) {
        return {nullptr, std::move(error)};
    }
    return {std::move(instance), {}};
}

}  // namespace sorvanel::plugin_host::engine

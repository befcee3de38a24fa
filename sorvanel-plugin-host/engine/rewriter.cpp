#include "rewriter.hpp"

// wabt's interpreter trusts the module it is given in three ways that a
// hostile plug-in could exploit, so every module is read into wabt's IR and
// rewritten before it is instantiated:
//
// - Memory and tables: wabt allocates a memory's declared minimum and grows a
//   table to any size it is asked for. A declared minimum above the page
//   limit is refused, the maximum is clamped to the limit, and tables get a
//   fixed element cap, so the limits are wabt's own and hold at every grow.
// - Time: wabt cannot interrupt a running call. A call to an imported
//   deadline check is placed at every function entry and every loop head,
//   which are the only ways code can run for long; the check traps once the
//   deadline has passed.
// - The shared budget: the kernel's blocks and variables live outside linear
//   memory but are charged to the same budget. Every memory.grow is preceded
//   by an imported check that turns a grow the budget cannot hold into one
//   that wabt refuses (memory.grow then answers -1, as the guest expects).
//
// The module's size and shape were checked before (limits.cpp), so the IR
// built here is bounded, and its nesting is shallow enough for wabt's own
// recursive writer.

#include "wabt_common.hpp"

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/ir.h>
#include <wabt/stream.h>
#include <wabt/validator.h>

#include <memory>
#include <utility>
#include <vector>

namespace sorvanel::plugin_host::engine {

std::string import_name(const std::string& module, const std::string& field) {
    return module + "." + field;
}

namespace {

// The guards are imported after the module's own function imports, so every
// defined function's index moves up by their number.
constexpr wabt::Index kGuardCount = 2;

struct GuardIndexes {
    wabt::Index deadline = 0;
    wabt::Index grow = 0;
    wabt::Index fuel = 0;  // the global counting down to the next deadline check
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
        place_check(exprs);
    }

private:
    wabt::Var var(wabt::Index index) const { return wabt::Var(index, wabt::Location()); }

    // Puts the time-out check at the front of `exprs`. Reading the clock at
    // every loop turn would cost more than most loop bodies, so the check
    // counts down a global and asks the host only when it reaches zero; the
    // host answers with the count to the next time it is asked:
    //   global.get fuel; i32.const 1; i32.sub; global.set fuel
    //   global.get fuel; i32.eqz; if; call deadline; global.set fuel; end
    void place_check(wabt::ExprList& exprs) const {
        auto refill = std::make_unique<wabt::IfExpr>();
        refill->true_.exprs.push_back(std::make_unique<wabt::CallExpr>(var(m_guards.deadline)));
        refill->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(var(m_guards.fuel)));
        exprs.push_front(std::move(refill));
        exprs.push_front(std::make_unique<wabt::ConvertExpr>(wabt::Opcode::I32Eqz));
        exprs.push_front(std::make_unique<wabt::GlobalGetExpr>(var(m_guards.fuel)));
        exprs.push_front(std::make_unique<wabt::GlobalSetExpr>(var(m_guards.fuel)));
        exprs.push_front(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I32Sub));
        exprs.push_front(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(1)));
        exprs.push_front(std::make_unique<wabt::GlobalGetExpr>(var(m_guards.fuel)));
    }

    // Visits every instruction of a body, nested ones included, with a work
    // list in place of recursion: a module nests blocks as deep as it likes,
    // and the walk must not use the stack in proportion.
    void walk(wabt::ExprList& body) const {
        std::vector<wabt::ExprList*> pending{&body};
        std::vector<wabt::ExprList*> loop_bodies;
        while (!pending.empty()) {
            wabt::ExprList& exprs = *pending.back();
            pending.pop_back();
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
                        pending.push_back(&wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
                        break;
                    case wabt::ExprType::Loop: {
                        // The guard goes in once the walk is over: its
                        // index is final and must not be shifted.
                        auto& loop_body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
                        pending.push_back(&loop_body);
                        loop_bodies.push_back(&loop_body);
                        break;
                    }
                    case wabt::ExprType::If: {
                        auto* branch = wabt::cast<wabt::IfExpr>(&expr);
                        pending.push_back(&branch->true_.exprs);
                        pending.push_back(&branch->false_);
                        break;
                    }
                    case wabt::ExprType::Try: {
                        auto* attempt = wabt::cast<wabt::TryExpr>(&expr);
                        pending.push_back(&attempt->block.exprs);
                        for (wabt::Catch& handler : attempt->catches) {
                            pending.push_back(&handler.exprs);
                        }
                        break;
                    }
                    case wabt::ExprType::MemoryGrow:
                        // The check takes the requested delta and hands back
                        // the delta to grow by: the same one, or one wabt
                        // refuses.
                        it = exprs.insert(it, std::make_unique<wabt::CallExpr>(
                                                  wabt::Var(m_guards.grow, wabt::Location())));
                        ++it;
                        break;
                    default:
                        break;
                }
            }
        }
        for (wabt::ExprList* loop_body : loop_bodies) {
            place_check(*loop_body);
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

}  // namespace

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
    const wabt::Index to_i32 = add_func_type(module, {}, {wabt::Type::I32});
    const wabt::Index i32_to_i32 = add_func_type(module, {wabt::Type::I32}, {wabt::Type::I32});
    insert_guard_import(module, kDeadlineCheck, to_i32);
    insert_guard_import(module, kGrowCheck, i32_to_i32);
    // Plug-ins import no globals, so a global appended last shifts none.
    auto fuel = std::make_unique<wabt::GlobalModuleField>();
    fuel->global.type = wabt::Type::I32;
    fuel->global.mutable_ = true;
    fuel->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I32(1)));
    const auto fuel_index = static_cast<wabt::Index>(module.globals.size());
    module.AppendField(std::move(fuel));
    const Rewriter rewriter(first_defined, {first_defined, first_defined + 1, fuel_index});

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

}  // namespace sorvanel::plugin_host::engine

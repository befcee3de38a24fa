/*
 * Measures a module's binary against ModuleLimits and turns the outcome into a text, empty when
 * everything fits. check_module_limits hands a LimitCheck to wabt's reader, whose callbacks arrive
 * in the order of the binary. Totals for functions, tables and globals run on from the import
 * section into the module's own sections, while locals and nesting depth start again at each
 * function body. The first count past its limit stores its text and returns an error, which ends
 * the walk.
 */
#include "limits.hpp"

// wabt's binary reader walks the module once, section by section and
// instruction by instruction, calling back for each; it builds nothing. The
// delegate below only counts and stops the walk at the first count past its
// limit, so a module made to exhaust memory or stack is refused for the
// price of reading its bytes.

#include "wabt_common.hpp"

#include <wabt/binary-reader-nop.h>
#include <wabt/binary-reader.h>

namespace sorvanel::plugin_host::engine {
namespace {

// Commas go in from the right, so positions still to come are not moved by earlier insertions:
// 1000000 has seven digits, takes one at 4 and one at 1, and becomes 1,000,000. The position is
// signed because it drops to zero or below for short numbers; 999 starts at 0 and stays as it is.
std::string with_separators(std::uint64_t value) {
    std::string digits = std::to_string(value);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

class LimitCheck final : public wabt::BinaryReaderNop {
public:
    explicit LimitCheck(const ModuleLimits& limits) : m_limits(limits) {}

    const std::string& refusal() const { return m_refusal; }
    const std::string& read_error() const { return m_read_error; }

    // Keeps the first message only. Returning true tells wabt the error has been dealt with, so it
    // does not print it itself.
    bool OnError(const wabt::Error& error) override {
        if (m_read_error.empty()) {
            m_read_error = error.message;
        }
        return true;
    }

    // Like the other section counts, this is the number the section declares, reported before its
    // entries are read, so an oversized section is refused without walking it.
    wabt::Result OnTypeCount(wabt::Index count) override {
        return within("types", count, m_limits.types);
    }
    // A count equal to the limit passes: with the default of 1,000, a type with 1,000 parameters
    // is accepted and one with 1,001 is refused.
    wabt::Result OnFuncType(wabt::Index index, wabt::Index param_count, wabt::Type*,
                            wabt::Index result_count, wabt::Type*) override {
        if (param_count > m_limits.params) {
            return refuse("type " + std::to_string(index) + " of the module has " +
                          with_separators(param_count) + " parameters, more than the limit of " +
                          with_separators(m_limits.params));
        }
        if (result_count > m_limits.results) {
            return refuse("type " + std::to_string(index) + " of the module has " +
                          with_separators(result_count) + " results, more than the limit of " +
                          with_separators(m_limits.results));
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnImportCount(wabt::Index count) override {
        return within("imports", count, m_limits.imports);
    }
    wabt::Result OnImportFunc(wabt::Index, std::string_view, std::string_view, wabt::Index,
                              wabt::Index) override {
        // Only adds to the total; OnFunctionCount compares the sum. With the default limits,
        // 100,000 imported and 900,001 defined functions are refused there as 1,000,001.
        ++m_functions;
        return wabt::Result::Ok;
    }
    // Compared at once, since a module that imports its tables need not have a table section to
    // trigger OnTableCount.
    wabt::Result OnImportTable(wabt::Index, std::string_view, std::string_view, wabt::Index,
                               wabt::Type, const wabt::Limits*) override {
        return count_table();
    }
    wabt::Result OnImportGlobal(wabt::Index, std::string_view, std::string_view, wabt::Index,
                                wabt::Type, bool) override {
        return count_global();
    }
    wabt::Result OnFunctionCount(wabt::Index count) override {
        m_functions += count;
        return within("functions", m_functions, m_limits.functions);
    }
    wabt::Result OnTableCount(wabt::Index count) override {
        m_tables += count;
        return within("tables", m_tables, m_limits.tables);
    }
    wabt::Result OnGlobalCount(wabt::Index count) override {
        m_globals += count;
        return within("globals", m_globals, m_limits.globals);
    }
    wabt::Result OnExportCount(wabt::Index count) override {
        return within("exports", count, m_limits.exports);
    }
    wabt::Result OnElemSegmentCount(wabt::Index count) override {
        return within("element segments", count, m_limits.element_segments);
    }
    wabt::Result OnDataSegmentCount(wabt::Index count) override {
        return within("data segments", count, m_limits.data_segments);
    }

    // The size comes from the section's header, so too much code is refused before any body is
    // scanned.
    wabt::Result BeginCodeSection(wabt::Offset size) override {
        if (size > m_limits.code_bytes) {
            return refuse("the module has " + with_separators(size) +
                          " bytes of code, more than the limit of " +
                          with_separators(m_limits.code_bytes) + " bytes");
        }
        return wabt::Result::Ok;
    }
    wabt::Result BeginFunctionBody(wabt::Index index, wabt::Offset size) override {
        // The state of the previous function must be dropped here; otherwise its locals would
        // count against this one, and the messages below would name the wrong function.
        m_function = index;
        m_locals = 0;
        m_depth = 0;
        if (size > m_limits.function_body_bytes) {
            return refuse("function " + std::to_string(index) + " of the module has a body of " +
                          with_separators(size) + " bytes, more than the limit of " +
                          with_separators(m_limits.function_body_bytes) + " bytes");
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type) override {
        // Summed in 64 bits: each declaration may name up to 2^32 - 1.
        m_locals += count;
        // Locals are declared in runs, one callback each: with a limit of 50,000, two runs of
        // 30,000 are refused at the second. The walk stops before the full total is known, so the
        // message gives only the limit.
        if (m_locals > m_limits.locals) {
            return refuse("function " + std::to_string(m_function) +
                          " of the module declares more than the limit of " +
                          with_separators(m_limits.locals) + " locals");
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnBlockExpr(wabt::Type) override { return enter(); }
    wabt::Result OnLoopExpr(wabt::Type) override { return enter(); }
    wabt::Result OnIfExpr(wabt::Type) override { return enter(); }
    wabt::Result OnTryExpr(wabt::Type) override { return enter(); }
    wabt::Result OnEndExpr() override {
        // The body's own end closes no construct.
        if (m_depth > 0) {
            --m_depth;
        }
        return wabt::Result::Ok;
    }
    // A delegate closes its try in place of an end. Without the decrement, each such try would
    // leave the depth one too high, and a long flat sequence of them would be refused as deep
    // nesting.
    wabt::Result OnDelegateExpr(wabt::Index) override { return OnEndExpr(); }

private:
    // Counts constructs open at the same time, not their number in the body: two blocks side by
    // side inside a third reach depth 2, not 3.
    wabt::Result enter() {
        ++m_depth;
        if (m_depth > m_limits.nesting_depth) {
            return refuse("function " + std::to_string(m_function) +
                          " of the module nests blocks deeper than the limit of " +
                          with_separators(m_limits.nesting_depth) + " levels");
        }
        return wabt::Result::Ok;
    }
    wabt::Result count_table() {
        ++m_tables;
        return within("tables", m_tables, m_limits.tables);
    }
    wabt::Result count_global() {
        ++m_globals;
        return within("globals", m_globals, m_limits.globals);
    }
    wabt::Result within(const char* what, std::uint64_t count, std::uint64_t limit) {
        if (count > limit) {
            return refuse("the module has " + with_separators(count) + " " + what +
                          ", more than the limit of " + with_separators(limit));
        }
        return wabt::Result::Ok;
    }
    // Returns the error itself, so that a callback can store its text and stop the walk in one
    // statement.
    wabt::Result refuse(std::string text) {
        if (m_refusal.empty()) {
            m_refusal = std::move(text);
        }
        return wabt::Result::Error;
    }

    // Held by reference, so the limits must outlive the check.
    const ModuleLimits& m_limits;
    std::string m_refusal;
    std::string m_read_error;
    // Wider than wabt's 32-bit index, so adding a section's declared count to the imported ones
    // cannot wrap round to a small total.
    std::uint64_t m_functions = 0;
    std::uint64_t m_tables = 0;
    std::uint64_t m_globals = 0;
    wabt::Index m_function = 0;
    std::uint64_t m_locals = 0;
    std::uint64_t m_depth = 0;
};

}  // namespace

std::string check_module_limits(std::string_view bytes, const ModuleLimits& limits) {
    LimitCheck check(limits);
    // The same reader options as prepare() uses to build the IR, so both readings accept the same
    // features.
    wabt::ReadBinaryOptions options(module_features(), nullptr, /*read_debug_names=*/false,
                                    /*stop_on_first_error=*/true,
                                    /*fail_on_custom_section_error=*/false);
    if (wabt::Succeeded(wabt::ReadBinary(bytes.data(), bytes.size(), &check, options))) {
        return {};
    }
    // The refusal is looked at first because wabt also reports an error of its own when a callback
    // fails; that message would otherwise hide the limit and call the module invalid.
    if (!check.refusal().empty()) {
        return check.refusal();
    }
    return "not a valid WebAssembly module: " + check.read_error();
}

}  // namespace sorvanel::plugin_host::engine

// Modules past the engine's limits are refused by a flat scan of their bytes
// before any IR exists; the hostile ones here took the whole program down
// or cost gigabytes when they reached the IR.

#include "limits.hpp"

#include "wasm_builder.hpp"

#include "sorvanel/plugin_host/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace sorvanel::plugin_host::engine {
namespace {

using ::testing::HasSubstr;
using testing::module_of;
using testing::module_of_sections;
using testing::nested_blocks;
using testing::nested_constructs;
using ::testing::StartsWith;

// The byte that stands for the i64 value type in the WebAssembly binary format; the cases use it
// to declare locals.
constexpr std::uint8_t kI64 = 0x7e;

// One module, the limits to hold it to and the exact text expected back. The name becomes part of
// the test's name, so it must be unique and made of letters, digits and underscores.
struct LimitCase {
    const char* name;
    std::string module;
    ModuleLimits limits;
    std::string refusal;  // empty: within the limits
};

// Starts from the default limits and replaces the one the member pointer selects. A case can then
// trip a small limit with a tiny module, while the other limits stay at their defaults and do not
// get in the way.
ModuleLimits with(std::uint64_t ModuleLimits::*field, std::uint64_t value) {
    ModuleLimits limits;
    limits.*field = value;
    return limits;
}

// Sections for the counted entries, each as small as the reader accepts.
const std::string kFunctionType("\x01\x60\x00\x00", 4);  // [] -> []
// These strings contain zero bytes, so each is built with an explicit length; without it the text
// would end at the first zero. The literal is split before "a" and "b" because a hex escape takes
// in every hex digit that follows, and \x01a would be read as one escape.
const std::string kTwoFunctionImports(
    "\x02\x01m\x01"
    "a\x00\x00\x01m\x01"
    "b\x00\x00",
    13);
const std::string kOneGlobalImport("\x01\x01m\x01g\x03\x7f\x00", 8);  // an i32 constant
const std::string kTwoGlobals("\x02\x7f\x00\x41\x00\x0b\x7f\x00\x41\x00\x0b", 11);
const std::string kOneGlobal("\x01\x7f\x00\x41\x00\x0b", 6);
const std::string kOneMemory("\x01\x00\x01", 3);
const std::string kTwoDataSegments("\x02\x00\x41\x00\x0b\x00\x00\x41\x00\x0b\x00", 11);
const std::string kOneTable("\x01\x70\x00\x00", 4);  // funcref, at least 0
const std::string kOneElementSegment("\x01\x00\x41\x00\x0b\x00", 6);

// Builds the table of modules. Several limits appear as a pair, one module just past the limit or
// far beyond it and one exactly at it, so that an off-by-one in either direction shows. A case
// that lowers a limit through with() needs only one or two entries to pass it.
std::vector<LimitCase> limit_cases() {
    // This is 16,777,216 bytes, and the refusal quotes 7 more because it counts the whole code
    // section: 1 byte for the number of functions, 4 for the body's size, 1 for the empty list of
    // locals and 1 for the closing 0x0b. A body's own size leaves out the first two, so 2,000 nops
    // are reported as 2,002 bytes.
    const std::string nops_16m(std::size_t{16} * 1024 * 1024, '\x01');
    return {
        {"blocks_nested_50000_deep", module_of({{{}, nested_blocks(50'000)}}), kModuleLimits,
         "function 0 of the module nests blocks deeper than the limit of 10,000 levels"},
        {"blocks_nested_at_the_limit", module_of({{{}, nested_blocks(10'000)}}), kModuleLimits, ""},
        {"loops_and_ifs_nested_past_the_limit", module_of({{{}, nested_constructs(10'001)}}),
         kModuleLimits,
         "function 0 of the module nests blocks deeper than the limit of 10,000 levels"},
        {"loops_and_ifs_nested_at_the_limit", module_of({{{}, nested_constructs(10'000)}}),
         kModuleLimits, ""},
        {"fifty_million_locals", module_of({{{{50'000'000, kI64}}, "\x0b"}}), kModuleLimits,
         "function 0 of the module declares more than the limit of 50,000 locals"},
        // Four declarations of 2^28 - 1 each: the sum must not wrap.
        {"locals_declared_in_parts",
         module_of(
             {{{{0x0FFF'FFFF, kI64}, {0x0FFF'FFFF, kI64}, {0x0FFF'FFFF, kI64}, {0x0FFF'FFFF, kI64}},
               "\x0b"}}),
         kModuleLimits, "function 0 of the module declares more than the limit of 50,000 locals"},
        {"locals_at_the_limit", module_of({{{{50'000, kI64}}, "\x0b"}}), kModuleLimits, ""},
        {"sixteen_mib_of_nops", module_of({{{}, nops_16m + "\x0b"}}), kModuleLimits,
         "the module has 16,777,223 bytes of code, more than the limit of 8,388,608 bytes"},
        {"one_long_body", module_of({{{}, std::string(2'000, '\x01') + "\x0b"}}),
         with(&ModuleLimits::function_body_bytes, 1'000),
         "function 0 of the module has a body of 2,002 bytes, more than the limit of 1,000 "
         "bytes"},
        {"too_many_functions", module_of({{}, {}, {}}), with(&ModuleLimits::functions, 2),
         "the module has 3 functions, more than the limit of 2"},
        {"too_many_exports", module_of({{}}), with(&ModuleLimits::exports, 0),
         "the module has 1 exports, more than the limit of 0"},
        {"too_many_types", module_of({{}}), with(&ModuleLimits::types, 0),
         "the module has 1 types, more than the limit of 0"},
        {"too_many_imports", module_of_sections({{1, kFunctionType}, {2, kTwoFunctionImports}}),
         with(&ModuleLimits::imports, 1), "the module has 2 imports, more than the limit of 1"},
        // Imported functions count with the defined ones.
        {"imported_and_defined_functions",
         module_of_sections(
             {{1, kFunctionType}, {2, kTwoFunctionImports}, {3, std::string("\x01\x00", 2)}}),
         with(&ModuleLimits::functions, 2), "the module has 3 functions, more than the limit of 2"},
        {"too_many_globals", module_of_sections({{6, kTwoGlobals}}),
         with(&ModuleLimits::globals, 1), "the module has 2 globals, more than the limit of 1"},
        {"imported_and_defined_globals",
         module_of_sections({{2, kOneGlobalImport}, {6, kOneGlobal}}),
         with(&ModuleLimits::globals, 1), "the module has 2 globals, more than the limit of 1"},
        {"globals_at_the_limit", module_of_sections({{6, kTwoGlobals}}),
         with(&ModuleLimits::globals, 2), ""},
        {"too_many_data_segments", module_of_sections({{5, kOneMemory}, {11, kTwoDataSegments}}),
         with(&ModuleLimits::data_segments, 1),
         "the module has 2 data segments, more than the limit of 1"},
        {"too_many_tables", module_of_sections({{4, kOneTable}}), with(&ModuleLimits::tables, 0),
         "the module has 1 tables, more than the limit of 0"},
        {"too_many_element_segments", module_of_sections({{4, kOneTable}, {9, kOneElementSegment}}),
         with(&ModuleLimits::element_segments, 0),
         "the module has 1 element segments, more than the limit of 0"},
        {"too_many_parameters",
         module_of_sections({{1, std::string("\x01\x60\x02\x7f\x7f\x00", 6)}}),
         with(&ModuleLimits::params, 1),
         "type 0 of the module has 2 parameters, more than the limit of 1"},
        {"too_many_results", module_of_sections({{1, std::string("\x01\x60\x00\x02\x7f\x7f", 6)}}),
         with(&ModuleLimits::results, 1),
         "type 0 of the module has 2 results, more than the limit of 1"},
    };
}

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter. Without it
// a failure would dump the struct's raw bytes instead of a readable name.
void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

class ModuleLimitsTest : public ::testing::TestWithParam<LimitCase> {};

// Compares the whole text, so a module refused for another reason than the intended one fails too,
// and an empty refusal means that the module was accepted.
TEST_P(ModuleLimitsTest, RefusesWhatPassesALimitWithItsOwnMessage) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(check_module_limits(c.module, c.limits), c.refusal);
}

// Names the tests after their cases instead of numbering them, so a failing limit can be
// recognised and filtered by name.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleLimitsTest, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the prefix is compared, because what follows it is the reader's own description of the
// problem.
TEST(ModuleLimits, BytesThatAreNoModuleAreRefusedWithTheReadersAccount) {
    EXPECT_THAT(check_module_limits("\0asm\x02\0\0\0"),
                StartsWith("not a valid WebAssembly module: "));
    // A count that claims more entries than there are bytes.
    EXPECT_THAT(check_module_limits(std::string("\0asm\x01\0\0\0\x01\x02\xff\x01", 12)),
                StartsWith("not a valid WebAssembly module: "));
}

// Goes through build() instead of the scan alone. A refusal comes back as a result with an error
// and no instance, not as an exception.
TEST(ModuleLimits, TheEngineRefusesBeforeBuildingAndRunsDeepButAllowedCode) {
    const BuildResult refused = build(module_of({{{}, nested_blocks(50'000)}}), Limits{}, {});
    EXPECT_FALSE(refused.instance);
    EXPECT_THAT(refused.error, HasSubstr("nests blocks deeper than the limit"));

    // An endless loop 2,000 blocks deep still gets its time-out check (the
    // depth stays small enough for a sanitized build's larger stack frames).
    std::string code;
    for (int i = 0; i < 2'000; ++i) code += "\x02\x40";
    // The branch goes back to the start of the loop, so this code cannot finish by itself. The
    // explicit length keeps the zero byte and the end after it.
    code += std::string("\x03\x40\x0c\x00\x0b", 5);  // loop br 0 end
    // Closes the 2,000 blocks and then the function body, hence one more end than there are
    // blocks. The loop has already been closed by its own.
    code.append(2'001, '\x0b');
    Limits limits;
    // Kept short because the test waits for the whole time-out: nothing else ends the call.
    limits.timeout = std::chrono::milliseconds(100);
    BuildResult built = build(module_of({{{}, code}}), limits, {});
    // Must stop the test on failure, since the instance is dereferenced next.
    ASSERT_TRUE(built.instance) << built.error;
    const CallResult result = built.instance->call("run", "");
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("time-out"));
}

}  // namespace
}  // namespace sorvanel::plugin_host::engine

/*
 * Runs small WebAssembly plug-ins through the engine and compares outputs, error texts and log
 * lines with fixed values. A test reads a module's bytes from disk, builds an instance with the
 * host functions the module imports, then calls exports by name with a text input. Several tests
 * call one instance repeatedly, to show that a refused, trapped or timed-out call does not spoil
 * the next. Apart from the echo test, builds use a 200 ms time-out, which keeps the endless-loop
 * cases short. Failures come back as text in BuildResult and CallResult, and much of that wording
 * is fixed here.
 */
#include "sorvanel/plugin_host/engine.hpp"

#include "sorvanel/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace sorvanel::plugin_host::engine {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Binary mode keeps the module's bytes unchanged on platforms that translate line ends. A file
// that cannot be opened gives an empty string, which build then refuses as not a valid module.
std::string plugin_bytes(const std::string& name) {
    const std::string path = std::string(SORVANEL_TEST_PLUGINS_DIR) + "/" + name + ".wasm";
    std::ifstream file(path, std::ios::binary);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_TRUE(file) << "missing test plug-in " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Shortens the time-out and leaves the other limits at their defaults. The error texts below
// depend on both: they quote 200 ms and the default memory limit of 256 pages, which is 256 *
// 65536 = 16777216 bytes.
Limits short_limits() {
    Limits limits;
    limits.timeout = 200ms;
    return limits;
}

// Returns null when the build fails, after reporting the build error, so callers assert on the
// pointer before they use it. The functions must cover the module's user imports, or the build is
// refused.
std::unique_ptr<Instance> build_plugin(const std::string& name,
                                       std::vector<NamedHostFunction> functions = {},
                                       const Limits& limits = short_limits()) {
    BuildResult built = build(plugin_bytes(name), limits, std::move(functions));
    EXPECT_TRUE(built.instance) << name << ": " << built.error;
    return std::move(built.instance);
}

// Steps through the alphabet by 7, so the text starts a, h, o, v, c and repeats after 26
// characters. A block copied to the wrong place shows up: moved by 8 bytes, the first letter would
// be e (8 * 7 % 26 = 4) and not a.
std::string text_of(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return text;
}

TEST(WasmEngine, EchoHandsTheInputBackWhateverItsLength) {
    // The default time-out: a mebibyte is real work for an interpreter on a
    // busy machine.
    auto echo = build_plugin("echo", {}, Limits{});
    ASSERT_TRUE(echo);
    // The sizes cover the empty input and both sides of a multiple of eight: 13 is one 64-bit word
    // and five single bytes, so a copy that works in words alone would lose the tail.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                   std::size_t{13}, std::size_t{1} << 20}) {
        const std::string input = text_of(size);
        const CallResult result = echo->call("echo", input);
        ASSERT_TRUE(result.ok) << size << ": " << result.error;
        EXPECT_EQ(result.output, input) << size;
    }
    // The same instance serves later calls, through either plug-in signature.
    const CallResult again = echo->call("echo_void", "twice");
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.output, "twice");
}

TEST(WasmEngine, OnlyFunctionsWithThePluginSignatureCountAsExports) {
    auto status = build_plugin("status");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->has_plugin_export("nothing"));
    EXPECT_TRUE(status->has_plugin_export("nonzero"));
    for (const char* name : {"with_param", "returns_i64", "returns_two", "memory", "absent"}) {
        EXPECT_FALSE(status->has_plugin_export(name)) << name;
        // has_plugin_export and call have to agree: a name the first one denies must also fail
        // when called, and the error must name the export so that the plug-in's author can find
        // it.
        const CallResult result = status->call(name, "");
        EXPECT_FALSE(result.ok) << name;
        EXPECT_THAT(result.error, HasSubstr(name));
    }
}

TEST(WasmEngine, ACallFailsWithTheModulesOwnErrorOrItsStatus) {
    auto status = build_plugin("status");
    ASSERT_TRUE(status);
    struct Case {
        const char* export_name;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"nothing", true, ""},
        {"nonzero", false, "the export returned the non-zero status 7"},
        {"fail", false, "something broke"},
        // A module that set an error has failed, whatever it returned or
        // however it stopped.
        {"fail_with_zero", false, "something broke"},
        {"fail_then_trap", false, "something broke"},
    };
    for (const Case& c : cases) {
        const CallResult result = status->call(c.export_name, "");
        EXPECT_EQ(result.ok, c.ok) << c.export_name;
        // The full text is compared. A success must leave the error empty, and an error set by the
        // module appears without a prefix and in place of the status or trap message.
        EXPECT_EQ(result.error, c.error) << c.export_name;
        EXPECT_EQ(result.output, "") << c.export_name;
    }
}

// Host functions: each of the six names reaches its own function with the
// input block, and the answer block the function writes comes back.
TEST(WasmEngine, EachHostFunctionGetsItsInputBlockAndAnswersWithABlock) {
    const std::vector<std::string> names = {
        "sorvanel_log",         "sorvanel_infer",          "sorvanel_storage_get",
        "sorvanel_storage_set", "sorvanel_clipboard_read", "sorvanel_clipboard_write"};
    // Declared before the plug-in, so it outlives the host functions that hold a reference to it.
    std::vector<std::string> seen;
    std::vector<NamedHostFunction> functions;
    functions.reserve(names.size());
    for (const std::string& name : names) {
        // The name is captured by value, which gives each function its own copy to report; a
        // mix-up between two imports then shows in both the noted request and the answer.
        functions.push_back({name, [&seen, name](KernelMemory& memory, std::uint64_t input) {
                                 const std::optional<std::string> request =
                                     memory.read_block(input);
                                 // The placeholder keeps a missing block apart from a block that
                                 // holds no text.
                                 seen.push_back(name + ":" + request.value_or("<no block>"));
                                 if (name == "sorvanel_log") {
                                     return HostResult{0, std::nullopt};  // an empty answer
                                 }
                                 // A failed write gives handle 0, which the caller sees as an
                                 // empty output, so the comparison with the expected answer
                                 // further down would fail.
                                 const std::optional<std::uint64_t> answer =
                                     memory.write_block(name + " answers " + request.value_or(""));
                                 return HostResult{answer.value_or(0), std::nullopt};
                             }});
    }
    auto plugin = build_plugin("host_calls", std::move(functions));
    ASSERT_TRUE(plugin);
    for (const std::string& name : names) {
        // The module has one export for each import, named with the prefix call_, so this runs
        // call_sorvanel_log first and the others in the order of the names. The later check of
        // seen by index relies on that order.
        const CallResult result = plugin->call("call_" + name, "{\"q\":1}");
        ASSERT_TRUE(result.ok) << name << ": " << result.error;
        EXPECT_EQ(result.output, name == "sorvanel_log" ? "" : name + " answers {\"q\":1}");
    }
    ASSERT_EQ(seen.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(seen[i], names[i] + ":{\"q\":1}");
    }
    // An empty input has no block: the host function sees handle 0.
    const CallResult empty = plugin->call("call_sorvanel_storage_get", "");
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(seen.back(), "sorvanel_storage_get:<no block>");
}

// Registers one function under all six names, because host_calls imports them all and does not
// build while one is missing. The function object is copied for each name, so state shared between
// the copies has to be captured by reference.
std::vector<NamedHostFunction> six_functions(const HostFunction& function) {
    std::vector<NamedHostFunction> functions;
    for (const char* name :
         {"sorvanel_log", "sorvanel_infer", "sorvanel_storage_get", "sorvanel_storage_set",
          "sorvanel_clipboard_read", "sorvanel_clipboard_write"}) {
        functions.push_back({name, function});
    }
    return functions;
}

TEST(WasmEngine, AHostFunctionsErrorAbortsTheCallWithItsText) {
    int calls = 0;
    auto plugin = build_plugin("host_calls", six_functions([&calls](KernelMemory&, std::uint64_t) {
                                   ++calls;
                                   // The error text is what aborts the call. The handle 0 beside
                                   // it stands for no answer block.
                                   return HostResult{
                                       0,
                                       "PermissionDenied: plugin p called sorvanel_infer without "
                                       "ai_inference"};
                               }));
    ASSERT_TRUE(plugin);
    // The export would go on to count to 1000 and set an output: it does not.
    const CallResult result = plugin->call("infer_then_count", "x");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "PermissionDenied: plugin p called sorvanel_infer without ai_inference");
    EXPECT_EQ(result.output, "");
    // The host function ran exactly once, so the failed call was not tried again.
    EXPECT_EQ(calls, 1);

    auto throwing =
        build_plugin("host_calls", six_functions([](KernelMemory&, std::uint64_t) -> HostResult {
                         throw std::runtime_error("services failed");
                     }));
    ASSERT_TRUE(throwing);
    const CallResult thrown = throwing->call("call_sorvanel_log", "x");
    EXPECT_FALSE(thrown.ok);
    // An exception from a host function is caught at the boundary, and its what() text becomes the
    // call's error, just like an error that was returned.
    EXPECT_EQ(thrown.error, "services failed");
}

TEST(WasmEngine, TimeInsideAHostFunctionDoesNotCountAgainstTheTimeout) {
    auto plugin = build_plugin(
        "host_calls", six_functions([](KernelMemory& memory, std::uint64_t) {
            // Twice the 200 ms time-out, so the call can succeed only if the clock leaves out the
            // time spent here. The export still has its own counting to do afterwards, which shows
            // that the guest is not stopped on its return either.
            std::this_thread::sleep_for(400ms);
            return HostResult{memory.write_block("slow answer").value_or(0), std::nullopt};
        }));
    ASSERT_TRUE(plugin);
    const CallResult result = plugin->call("infer_then_count", "x");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.output, "slow answer");
}

TEST(WasmEngine, KernelAccessOutsideTheBlocksIsRefusedAndLeavesTheInstanceWorking) {
    auto kernel = build_plugin("kernel");
    ASSERT_TRUE(kernel);
    struct Case {
        const char* export_name;
        const char* error;
    };
    // The wrapping cases catch a bounds check that adds offset and size in 64 bits:
    // 18446744073709551612 is 2^64 - 4, and adding 8 gives 4, which would look like a small, valid
    // end. The check has to refuse such a range without relying on the sum.
    const Case cases[] = {
        {"load_far",
         "kernel: load_u8 of 1 bytes at offset 281474976710655 lies outside every block"},
        {"load_u64_past_end", "load_u64 of 8 bytes"},
        {"store_past_end", "store_u8 of 1 bytes"},
        {"store_u64_wrapping", "store_u64 of 8 bytes at offset 18446744073709551612"},
        {"output_longer_than_block", "output_set of 5 bytes"},
        {"output_wrapping", "output_set of 18446744073709551615 bytes"},
        {"input_past_end", "input_load_u64 at 6 lies outside the input of 10 bytes"},
        {"input_wrapping", "input_load_u8 at 18446744073709551615"},
        {"error_inside_block", "kernel: error_set of offset"},
        {"free_unknown", "kernel: free of offset 12345, where no block starts"},
        {"load_after_free", "kernel: load_u8 of 1 bytes"},
        {"var_get_unknown", "kernel: var_get of offset 777, where no block starts"},
        {"http", "kernel: http_request refused: plug-ins are allowed no hosts"},
    };
    for (const Case& c : cases) {
        // The input is ten bytes long, so the eight-byte load at 6 in input_past_end would end at
        // 14, past the input.
        const CallResult result = kernel->call(c.export_name, "0123456789");
        EXPECT_FALSE(result.ok) << c.export_name;
        EXPECT_THAT(result.error, HasSubstr(c.error)) << c.export_name;
        // The same instance has to keep working after each refusal. A changed output here would
        // mean that a refused access had altered memory, or that state from the failed call was
        // left behind.
        const CallResult after = kernel->call("edges", "");
        ASSERT_TRUE(after.ok) << c.export_name << ": " << after.error;
        EXPECT_EQ(after.output, "@ABCDEFGH");
    }
}

TEST(WasmEngine, VariablesOutliveACallAndConfigurationIsEmpty) {
    auto kernel = build_plugin("kernel");
    ASSERT_TRUE(kernel);
    // Asserted, because the read below means nothing unless the store succeeded.
    ASSERT_TRUE(kernel->call("var_store", "remembered").ok);
    const CallResult read = kernel->call("var_read", "");
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.output, "remembered");
    ASSERT_TRUE(kernel->call("var_delete", "").ok);
    const CallResult gone = kernel->call("var_read", "");
    ASSERT_TRUE(gone.ok) << gone.error;
    // Reading a deleted variable succeeds with an empty output; it is not an error as var_get on
    // an unknown offset is.
    EXPECT_EQ(gone.output, "");
    const CallResult config = kernel->call("config_read", "");
    ASSERT_TRUE(config.ok) << config.error;
    EXPECT_EQ(config.output, "");
}

TEST(WasmEngine, KernelLogLinesReachTheLogUpToAPerCallCap) {
    auto kernel = build_plugin("kernel");
    ASSERT_TRUE(kernel);
    core::log::Capture capture;
    ASSERT_TRUE(kernel->call("log_input", "hello from the plug-in").ok);
    const auto lines = capture.find("plugin log");
    // Asserted, since the checks below index the first line.
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, core::log::Level::Info);
    EXPECT_EQ(lines[0].target, "sorvanel_plugin_host::engine");
    EXPECT_EQ(core::log::format_body(lines[0]),
              "sorvanel_plugin_host::engine: plugin log text=\"hello from the plug-in\"");

    // A plug-in that logs in a loop writes 64 lines and one note per call.
    ASSERT_TRUE(kernel->call("log_many", "again").ok);
    // The capture spans both calls: one line from log_input and 64 from log_many. The first call's
    // line does not use up any of the second call's allowance.
    EXPECT_EQ(capture.count(core::log::Level::Info, "plugin log"), 1U + 64U);
    EXPECT_EQ(capture.count(core::log::Level::Warn, "plugin log lines dropped for this call"), 1U);
}

TEST(WasmEngine, VariablesAreChargedToTheMemoryBudget) {
    Limits limits = short_limits();
    // Two pages of 65536 bytes give the 131072 bytes named in the error.
    limits.memory_pages = 2;  // 128 KiB for everything
    auto kernel = build_plugin("kernel", {}, limits);
    ASSERT_TRUE(kernel);
    // The input block and its copy as a variable cannot both fit.
    const CallResult result = kernel->call("var_store", std::string(70'000, 'v'));
    EXPECT_FALSE(result.ok);
    EXPECT_THAT(result.error, HasSubstr("memory limit of 131072 bytes"));
    // This input exceeds the 131072 bytes by itself, so it is refused with a message about the
    // input and not about a further allocation.
    const CallResult too_big = kernel->call("var_store", std::string(200'000, 'v'));
    EXPECT_FALSE(too_big.ok);
    EXPECT_THAT(too_big.error, HasSubstr("does not fit the plug-in's memory limit"));
}

TEST(WasmEngine, HostileExportsAreStoppedWithAClearError) {
    auto hostile = build_plugin("hostile");
    ASSERT_TRUE(hostile);
    struct Case {
        const char* export_name;
        const char* error;
    };
    // The memory limit covers the sum of what is held: in huge_output the refused request is just
    // 1 MiB, far below 16 MiB, so it fails because earlier requests have used up the room. In
    // huge_alloc the single request of 2^40 bytes is too large by itself.
    const Case cases[] = {
        {"spin", "the call ran past its time-out of 200 ms"},
        {"recurse", "trap: call stack exhausted"},
        {"unreachable", "trap: unreachable executed"},
        {"huge_alloc",
         "the plug-in's memory limit of 16777216 bytes cannot hold another 1099511627776 bytes"},
        {"huge_output",
         "the plug-in's memory limit of 16777216 bytes cannot hold another 1048576 bytes"},
    };
    // All cases share one instance, so each call also shows that the time-out, exhausted stack or
    // trap before it left the instance usable.
    for (const Case& c : cases) {
        const CallResult result = hostile->call(c.export_name, "");
        EXPECT_FALSE(result.ok) << c.export_name;
        EXPECT_EQ(result.error, c.error) << c.export_name;
    }
    // Grows that would pass a limit are refused as the guest expects
    // (memory.grow and table.grow answer -1, and these exports return 0).
    for (const char* name :
         {"grow_past_limit", "table_grow", "grow_after_blocks", "grow_within_limit"}) {
        const CallResult result = hostile->call(name, "");
        EXPECT_TRUE(result.ok) << name << ": " << result.error;
    }
}

TEST(WasmEngine, ModulesTheHostCannotOrMustNotRunDoNotBuild) {
    struct Case {
        const char* plugin;
        const char* error;
    };
    // The declared memory is checked against the limit at build time: 32768 pages would be 2 GiB,
    // against 16 MiB allowed. A WebAssembly start function runs while the module is instantiated,
    // so building needs the time-out as well.
    const Case cases[] = {
        {"memory_bomb",
         "the module declares a memory of 32768 pages, more than the limit of 256 pages"},
        {"start_loop", "building the module ran past its time-out of 200 ms"},
        {"wasi",
         "the module imports wasi_snapshot_preview1.fd_write, but WASI is not available to "
         "plug-ins"},
        {"unknown_kernel_import",
         "the module imports extism:host/env.reset_everything, which this host does not "
         "offer"},
        {"wrong_kernel_type", "the module imports extism:host/env.alloc with the wrong type"},
        {"memory_import", "the module imports extism:host/env.memory, which is not a function"},
        // A user function the host did not register.
        {"host_calls",
         "the module imports extism:host/user.sorvanel_log, which this host does not offer"},
    };
    for (const Case& c : cases) {
        // Calls build directly, because build_plugin would report the expected failure as a test
        // failure.
        const BuildResult built = build(plugin_bytes(c.plugin), short_limits(), {});
        EXPECT_FALSE(built.instance) << c.plugin;
        EXPECT_THAT(built.error, HasSubstr(c.error)) << c.plugin;
    }
    // The lengths are given explicitly because the bytes begin with a zero; without them the
    // strings would be empty. The inputs are nothing at all, a header cut after four bytes, and a
    // full eight-byte header followed by a broken section.
    for (const std::string& bytes :
         {std::string(), std::string("\0asm", 4), std::string("\0asm\1\0\0\0\1\xff", 10)}) {
        const BuildResult built = build(bytes, short_limits(), {});
        EXPECT_FALSE(built.instance);
        EXPECT_THAT(built.error, HasSubstr("not a valid WebAssembly module"));
    }
}

TEST(WasmEngine, ASecondCallWhileOneRunsIsRefused) {
    // Declared before the build so that the host function can capture it by reference. It is still
    // null while the module builds, and is set by the time the function runs.
    std::unique_ptr<Instance> plugin;
    CallResult inner;
    plugin = build_plugin("host_calls", six_functions([&](KernelMemory&, std::uint64_t) {
                              // Calls back into the instance from inside its own running call, on
                              // the same thread. Waiting for the first call to end would hang
                              // here, and letting the call in would reach this function again
                              // without end, so it has to be refused at once.
                              inner = plugin->call("call_sorvanel_log", "again");
                              return HostResult{0, std::nullopt};
                          }));
    ASSERT_TRUE(plugin);
    const CallResult outer = plugin->call("call_sorvanel_log", "x");
    // The refusal stays with the inner call: the host function returned no error, so the outer
    // call finishes normally.
    EXPECT_TRUE(outer.ok) << outer.error;
    EXPECT_FALSE(inner.ok);
    EXPECT_EQ(inner.error, "the plug-in is already running a call");
}

}  // namespace
}  // namespace sorvanel::plugin_host::engine

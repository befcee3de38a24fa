// The kernel's functions driven straight from their table, without an
// engine: each checks what the guest hands it before touching a byte.

#include "kernel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sorvanel::plugin_host::engine {
namespace {

// Drives the kernel through call(), which turns an outcome into text: "ok" or the failure's
// message. Calls within one test share the same state, so a block allocated by one is there for
// the next.
class KernelTableTest : public ::testing::Test {
protected:
    // Calls the kernel function `name` and hands back its first result, or
    // the failure's text.
    std::string call(std::string_view name, std::vector<std::uint64_t> params,
                     std::uint64_t* result = nullptr) {
        const KernelFunction* function = find_kernel_function(name);
        EXPECT_NE(function, nullptr) << name;
        if (function == nullptr) return "missing";
        EXPECT_EQ(params.size(), function->params.size()) << name;
        std::uint64_t out[1] = {0};
        // The count has been compared by now, so padding to two slots hides no mismatch; a
        // function of one parameter still gets a two-slot array.
        params.resize(2);
        if (std::optional<KernelFailure> failure = function->body(state, params.data(), out))
            return failure->text;
        if (result != nullptr) *result = out[0];
        return "ok";
    }

    std::uint64_t linear = 0;
    // The kernel asks the lambda for the size of linear memory, so a test changes that size by
    // assigning linear. 4,096 is the budget in bytes.
    Kernel kernel{4'096, [this] { return linear; }};
    KernelState state{kernel};
};

TEST_F(KernelTableTest, BlocksAreWrittenReadAndFreedByOffset) {
    std::uint64_t block = 0;
    ASSERT_EQ(call("alloc", {16}, &block), "ok");
    EXPECT_NE(block, 0u);
    EXPECT_EQ(call("store_u64", {block + 8, 0x0102030405060708}), "ok");
    EXPECT_EQ(call("store_u8", {block, 0x1FF}), "ok");  // only the low byte is stored
    std::uint64_t value = 0;
    EXPECT_EQ(call("load_u64", {block + 8}, &value), "ok");
    EXPECT_EQ(value, 0x0102030405060708u);
    EXPECT_EQ(call("load_u8", {block}, &value), "ok");
    EXPECT_EQ(value, 0xFFu);
    EXPECT_EQ(call("length", {block}, &value), "ok");
    EXPECT_EQ(value, 16u);
    EXPECT_EQ(call("output_set", {block + 8, 8}), "ok");
    // The block holds the value lowest byte first, so the output begins with 08.
    EXPECT_EQ(state.output, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
    EXPECT_EQ(call("free", {block}), "ok");
    EXPECT_EQ(call("length", {block}, &value), "ok");
    EXPECT_EQ(value, 0u);
    // Offset 0 can be freed although no block starts there; an offset inside a block is refused,
    // as the next test shows.
    EXPECT_EQ(call("free", {0}), "ok");
}

TEST_F(KernelTableTest, AccessOutsideTheBlocksIsRefusedWithItsPlace) {
    std::uint64_t block = 0;
    ASSERT_EQ(call("alloc", {4}, &block), "ok");
    const std::string at = std::to_string(block);
    struct Case {
        std::string_view function;
        std::vector<std::uint64_t> params;
        std::string text;
    };
    // The block has 4 bytes, so 8 bytes from its start run past the end and block + 4 is the first
    // byte beyond it. The output_set length is 2^64 - 1: added to the offset it wraps to block -
    // 1, which a check on the plain sum would accept.
    const std::vector<Case> cases = {
        {"load_u64",
         {block},
         "kernel: load_u64 of 8 bytes at offset " + at + " lies outside every block"},
        {"store_u8",
         {block + 4, 1},
         "kernel: store_u8 of 1 bytes at offset " + std::to_string(block + 4) +
             " lies outside every block"},
        {"output_set",
         {block, ~std::uint64_t{0}},
         "kernel: output_set of 18446744073709551615 bytes at offset " + at +
             " lies outside every block"},
        {"free",
         {block + 1},
         "kernel: free of offset " + std::to_string(block + 1) + ", where no block starts"},
        {"error_set", {7}, "kernel: error_set of offset 7, where no block starts"},
        {"var_get", {7}, "kernel: var_get of offset 7, where no block starts"},
        {"input_load_u8", {0}, "kernel: input_load_u8 at 0 lies outside the input of 0 bytes"},
        {"http_request", {0, 0}, "kernel: http_request refused: plug-ins are allowed no hosts"},
    };
    for (const Case& c : cases) EXPECT_EQ(call(c.function, c.params), c.text) << c.function;
}

TEST_F(KernelTableTest, TheBudgetBoundsBlocksVariablesAndLinearMemoryTogether) {
    // Sizes near 2^64 must not wrap around the budget check.
    EXPECT_EQ(call("alloc", {~std::uint64_t{0} - 8}),
              "the plug-in's memory limit of 4096 bytes cannot hold another "
              "18446744073709551607 bytes");
    linear = 4'000;
    EXPECT_EQ(call("alloc", {64}),
              "the plug-in's memory limit of 4096 bytes cannot hold another 64 bytes");
    // Linear memory leaves 96 bytes. They take this block and then 16 more but not 17, though the
    // sizes alone come to 32: the budget is charged for more than the bytes asked for, which is
    // also why 64 was refused.
    EXPECT_EQ(call("alloc", {16}), "ok");
    EXPECT_TRUE(kernel.fits(16));
    EXPECT_FALSE(kernel.fits(17));
    EXPECT_EQ(find_kernel_function("proc_exit"), nullptr);
}

}  // namespace
}  // namespace sorvanel::plugin_host::engine

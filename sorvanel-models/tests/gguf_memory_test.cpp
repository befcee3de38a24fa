// Watches how much memory the header reader takes while it passes over large
// tokenizer arrays. The replaced allocation functions below count the bytes
// live on the heap and the peak since the last reset; they serve the whole
// test program, which is harmless for the other tests.

#include "gguf_writer.hpp"
#include "test_files.hpp"

#include "sorvanel/models/gguf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

// ThreadSanitizer links its own allocation functions in whole, so the
// counting ones cannot replace them there, and the test skips.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SORVANEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef SORVANEL_COUNTS_ALLOCATIONS
#define SORVANEL_COUNTS_ALLOCATIONS 1
#endif

#if SORVANEL_COUNTS_ALLOCATIONS
namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Each block carries its size in front, so delete can subtract it.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc_or_null(std::size_t n) noexcept {
    void* raw = std::malloc(n + kHeader);
    if (!raw) return nullptr;
    *static_cast<std::size_t*>(raw) = n;
    const std::size_t live = g_live.fetch_add(n) + n;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return static_cast<char*>(raw) + kHeader;
}

void* counted_alloc(std::size_t n) {
    void* p = counted_alloc_or_null(n);
    if (!p) throw std::bad_alloc();
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    void* raw = static_cast<char*>(p) - kHeader;
    g_live.fetch_sub(*static_cast<std::size_t*>(raw));
    std::free(raw);
}

// Over-aligned blocks are not counted: the reader allocates none.
void* aligned_or_null(std::size_t n, std::align_val_t alignment) noexcept {
    const auto align = static_cast<std::size_t>(alignment);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}

void* aligned(std::size_t n, std::align_val_t alignment) {
    void* p = aligned_or_null(n, alignment);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

// Every replaceable form is replaced, not only the common ones. A sanitizer
// runtime defines all of them together: one form left to it would bring in
// its definitions of the others (a link failure under ThreadSanitizer), or
// hand its own blocks to counted_free (an abort under AddressSanitizer).
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc_or_null(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return counted_alloc_or_null(n);
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void* operator new(std::size_t n, std::align_val_t a) { return aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return aligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned_or_null(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned_or_null(n, a);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace sorvanel::models::gguf {
namespace {

using testing::GgufType;
using testing::GgufWriter;

#if SORVANEL_COUNTS_ALLOCATIONS
std::size_t peak_bytes_while_reading(const std::string& path) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    const GgufFacts facts = read_gguf_header(path);
    EXPECT_EQ(facts.architecture, "qwen2");
    EXPECT_EQ(facts.block_count, 28u);
    return g_peak.load() - before;
}
#endif

TEST(GgufReaderMemory, TokenizerArraysArePassedOverWithoutBeingHeld) {
#if !SORVANEL_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
#else
    testing::ScratchDir dir;
    std::vector<std::string> tokens;
    tokens.reserve(200'000);
    for (int i = 0; i < 200'000; ++i) tokens.push_back("token-number-" + std::to_string(i));

    GgufWriter w;
    w.str("general.architecture", "qwen2")
        .str("tokenizer.ggml.model", "gpt2")
        .str_array("tokenizer.ggml.tokens", tokens)
        .str_array("tokenizer.ggml.merges", tokens)
        .sparse_array("tokenizer.ggml.token_type", GgufType::Int32, 200'000)
        .u32("qwen2.block_count", 28);
    const std::string path = dir.file("big-vocab.gguf");
    w.write_to(path);
    tokens.clear();
    tokens.shrink_to_fit();

    // The two lists are about 8 MB of text in the file; the reader needs its
    // 64 KiB buffer and a small map.
    ASSERT_GT(w.size(), std::uint64_t{8'000'000});
    const std::size_t peak = peak_bytes_while_reading(path);
    EXPECT_LT(peak, std::size_t{256} * 1024) << "peak " << peak;
#endif
}

}  // namespace
}  // namespace sorvanel::models::gguf

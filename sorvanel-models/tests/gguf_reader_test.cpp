/*
 * Checks the GGUF header reader against files whose content is known byte by byte. A test builds a
 * header with GgufWriter or a preset, writes it into its own ScratchDir, reads it back through
 * read_gguf_header and compares the GgufFacts; read_written does this round trip in one call.
 * Headers that must fail go through read_failure, which turns the thrown CoreError into a value
 * whose kind and message can be compared. The malformed headers sit in one table that drives a
 * parameterized test, while limits, value conversions, text repair, threads and odd paths have
 * tests of their own. Messages are compared as whole strings, so rewording one in the reader means
 * changing it here too.
 */
#include "gguf_writer.hpp"
#include "test_files.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/gguf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace sorvanel::models::gguf {
namespace {

using core::CoreError;
using core::ErrorKind;
using testing::GgufType;
using testing::GgufWriter;
using testing::ScratchDir;

// Reads a header that must fail and hands back the error.
CoreError read_failure(const std::string& path) {
    // Only CoreError is caught. An exception of another type leaves this function and fails the
    // test through GoogleTest, so a stray standard library exception cannot pass for a proper
    // refusal.
    try {
        (void)read_gguf_header(path);
    } catch (const CoreError& error) {
        return error;
    }
    // ADD_FAILURE records the failure and carries on. FAIL and the ASSERT macros return without a
    // value, so they do not compile in a function that returns a CoreError.
    ADD_FAILURE() << "reading " << path << " did not fail";
    // The caller needs some error to go on with. The test is already marked as failed by then, so
    // this one only lets the remaining checks run.
    return CoreError::runtime("no failure");
}

// Every call on the same directory writes to the same name, model.gguf, so one call replaces the
// file of the call before. That works because the facts come back by value. A test that needs the
// path afterwards, or two files at once, must choose its own names.
GgufFacts read_written(const ScratchDir& dir, const GgufWriter& writer) {
    const std::string path = dir.file("model.gguf");
    writer.write_to(path);
    return read_gguf_header(path);
}

// Entry overhead of a skipped u8 array: key length, key, type, element type, count.
constexpr std::uint64_t kPadKeyLength = sizeof("tokenizer.ggml.pad") - 1;
// The key has 18 characters, so an entry costs 8 + 18 + 4 + 4 + 8 = 42 bytes before its first
// element. The elements are single bytes, so a padding entry with n elements takes exactly 42 + n
// bytes.
constexpr std::uint64_t kPadOverhead = 8 + kPadKeyLength + 4 + 4 + 8;

// Appends tokenizer arrays (holes in the file) until the header ends exactly
// at `offset`.
void pad_header_to(GgufWriter& w, std::uint64_t offset) {
    // Each round adds one entry and measures the gap anew. A writer already at or past the offset
    // is left as it is.
    while (w.size() < offset) {
        const std::uint64_t gap = offset - w.size();
        // Even an empty padding array takes 42 bytes, so a smaller gap cannot be filled. This
        // happens only when the caller starts too close to the offset, because the rounds below
        // never leave such a gap themselves.
        if (gap < kPadOverhead) throw std::logic_error("gap too small for a padding entry");
        std::uint64_t count = std::min<std::uint64_t>(max_array_length, gap - kPadOverhead);
        const std::uint64_t left = gap - kPadOverhead - count;
        // A remainder of 1 to 41 bytes could not hold another entry, so this entry gives up 42
        // elements to make room. With 10 bytes left over, the remainder grows to 52, and the next
        // round fills it with 42 bytes of overhead and 10 elements. A remainder exists only when
        // the count was capped at max_array_length, so the subtraction cannot go below zero.
        if (left > 0 && left < kPadOverhead) count -= kPadOverhead;
        w.sparse_array("tokenizer.ggml.pad", GgufType::Uint8, count);
    }
}

TEST(GgufReader, ReadsEveryFactOfALlamaChatHeader) {
    ScratchDir dir;
    const GgufFacts facts = read_written(dir, testing::llama_chat_preset());
    EXPECT_EQ(facts.architecture, "llama");
    EXPECT_EQ(facts.name, "Test Llama 8B");
    EXPECT_EQ(facts.size_label, "8B");
    EXPECT_EQ(facts.license, "llama3");
    EXPECT_EQ(facts.organization, "Sorvanel Tests");
    EXPECT_EQ(facts.file_type, 15u);
    EXPECT_EQ(facts.languages, (std::vector<std::string>{"en", "de"}));
    EXPECT_EQ(facts.block_count, 32u);
    EXPECT_EQ(facts.context_length, 4096u);
    EXPECT_EQ(facts.embedding_length, 4096u);
    EXPECT_EQ(facts.head_count, 32u);
    EXPECT_EQ(facts.head_count_kv, 8u);
    EXPECT_EQ(facts.key_length, 128u);
    // The preset gives a key length but no value length. The missing one must stay empty and not
    // be filled in from its neighbour or set to zero.
    EXPECT_EQ(facts.value_length, std::nullopt);
    EXPECT_EQ(facts.vocab_size, 2000u);
    EXPECT_EQ(facts.sampling_temp, 0.6f);
    EXPECT_EQ(facts.sampling_top_p, 0.9f);
    EXPECT_EQ(facts.sampling_top_k, 40u);
    // ASSERT and not EXPECT, because the next line dereferences the optional and must not run when
    // it is empty.
    ASSERT_TRUE(facts.chat_template);
    EXPECT_NE(facts.chat_template->find("<|im_start|>"), std::string::npos);
    EXPECT_EQ(facts.split_count, std::nullopt);
    EXPECT_EQ(facts.pooling_type, std::nullopt);
    EXPECT_TRUE(facts.sliding_window_pattern.empty());
}

TEST(GgufReader, ReadsTheFactsThatMarkEachKindOfFile) {
    ScratchDir dir;
    const GgufFacts vision = read_written(dir, testing::vision_projector_preset());
    EXPECT_EQ(vision.architecture, "clip");
    EXPECT_EQ(vision.model_type, "mmproj");

    const GgufFacts embedding = read_written(dir, testing::embedding_model_preset());
    EXPECT_EQ(embedding.architecture, "nomic-bert");
    EXPECT_EQ(embedding.pooling_type, 1u);
    EXPECT_EQ(embedding.chat_template, std::nullopt);

    EXPECT_EQ(read_written(dir, testing::split_part_preset()).split_count, 3u);
    EXPECT_EQ(read_written(dir, testing::no_chat_template_preset()).chat_template, std::nullopt);

    const GgufFacts sliding = read_written(dir, testing::sliding_window_preset());
    EXPECT_EQ(sliding.sliding_window, 1024u);
    EXPECT_EQ(sliding.value_length, 256u);
    // The size is asserted first, since the lines below index into the list. Checking one true and
    // one false element shows that the values themselves are read, not just their count.
    ASSERT_EQ(sliding.sliding_window_pattern.size(), 12u);
    EXPECT_TRUE(sliding.sliding_window_pattern[0]);
    EXPECT_FALSE(sliding.sliding_window_pattern[5]);

    const GgufFacts recurrent = read_written(dir, testing::recurrent_preset());
    EXPECT_EQ(recurrent.full_attention_interval, 4u);
    EXPECT_EQ(recurrent.ssm_inner_size, 4096u);
    EXPECT_EQ(recurrent.ssm_state_size, 128u);
    EXPECT_EQ(recurrent.ssm_group_count, 1u);
    EXPECT_EQ(recurrent.ssm_conv_kernel, 4u);
}

// Files written by other GGUF writers: ggml's own (the tiny test model, with
// its tensors) and llama.cpp's Python writer (vocabulary-only files whose
// header runs to the end of the file).
TEST(GgufReader, ReadsFilesWrittenByOtherGgufWriters) {
    const GgufFacts tiny = read_gguf_header(sorvanel::test_support::tiny_model().string());
    EXPECT_EQ(tiny.architecture, "llama");
    EXPECT_EQ(tiny.name, "tiny test llama");
    EXPECT_EQ(tiny.file_type, 1u);
    EXPECT_EQ(tiny.block_count, 2u);
    EXPECT_EQ(tiny.head_count, 4u);
    EXPECT_EQ(tiny.head_count_kv, 2u);
    EXPECT_EQ(tiny.context_length, 2048u);
    EXPECT_EQ(tiny.embedding_length, 64u);
    EXPECT_EQ(tiny.vocab_size, sorvanel::test_support::kTinyModelVocabulary);
    ASSERT_TRUE(tiny.chat_template);
    EXPECT_NE(tiny.chat_template->find("<|im_start|>"), std::string::npos);

    const GgufFacts spm =
        read_gguf_header(sorvanel::test_support::foreign_gguf("llama-spm").string());
    EXPECT_EQ(spm.architecture, "llama");
    EXPECT_EQ(spm.name, "llama-spm");
    EXPECT_EQ(spm.file_type, 1u);
    EXPECT_EQ(spm.block_count, 32u);
    EXPECT_EQ(spm.head_count_kv, 32u);
    EXPECT_EQ(spm.context_length, 4096u);
    EXPECT_EQ(spm.vocab_size, 32'000u);
    EXPECT_EQ(spm.chat_template, std::nullopt);

    const GgufFacts phi = read_gguf_header(sorvanel::test_support::foreign_gguf("phi-3").string());
    EXPECT_EQ(phi.architecture, "phi3");
    EXPECT_EQ(phi.name, "Phi3");
    EXPECT_EQ(phi.block_count, 32u);
    EXPECT_EQ(phi.head_count, 32u);
    EXPECT_EQ(phi.embedding_length, 3072u);
    EXPECT_EQ(phi.context_length, 4096u);
    ASSERT_TRUE(phi.chat_template);
    EXPECT_NE(phi.chat_template->find("<|assistant|>"), std::string::npos);
}

// What a prompt must keep outside text from spelling: the vocabulary's
// control and user-defined tokens, whichever order the two lists come in.
TEST(GgufReader, ReadsTheVocabularysSpecialTokenTexts) {
    // Comparing whole vectors fixes the order of the texts and also proves that nothing else is
    // returned. The phi-3 check below only asks whether certain markers are among the results.
    EXPECT_EQ(read_special_token_texts(sorvanel::test_support::tiny_model().string()),
              (std::vector<std::string>{"<s>", "</s>", "<|im_start|>", "<|im_end|>"}));
    const auto phi =
        read_special_token_texts(sorvanel::test_support::foreign_gguf("phi-3").string());
    for (const char* marker : {"<|end|>", "<|user|>", "<|assistant|>", "<|endoftext|>"})
        EXPECT_NE(std::find(phi.begin(), phi.end(), marker), phi.end()) << marker;
    // Normal words are not special.
    EXPECT_EQ(std::find(phi.begin(), phi.end(), "the"), phi.end());

    ScratchDir dir;
    const std::string path = dir.file("no-vocabulary.gguf");
    testing::sliding_window_preset().write_to(path);
    // A valid header without a vocabulary gives an empty list, while a file that is not GGUF
    // throws. Callers can therefore tell "no special tokens" from "not a model".
    EXPECT_TRUE(read_special_token_texts(path).empty());
    const std::string text = dir.file("text.gguf");
    std::ofstream(text) << "not a model";
    EXPECT_THROW(read_special_token_texts(text), sorvanel::core::CoreError);
}

TEST(GgufReader, ReadsFromSeveralThreadsAtOnce) {
    ScratchDir dir;
    const std::string path = dir.file("shared.gguf");
    testing::sliding_window_preset().write_to(path);
    const GgufFacts expected = read_gguf_header(path);
    // All four results exist before the first thread starts and the vector is never resized, so
    // the references the threads hold stay valid. Each thread writes only to its own element,
    // which needs no lock.
    std::vector<GgufFacts> seen(4);
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    for (auto& slot : seen)
        threads.emplace_back([&path, &slot] {
            // An exception that left this lambda would end the whole test program through
            // std::terminate, not just fail this test.
            for (int i = 0; i < 50; ++i) slot = read_gguf_header(path);
        });
    // The results may be read only after every thread is joined; before that, the comparison would
    // race with the writes.
    for (auto& t : threads) t.join();
    for (const auto& facts : seen) EXPECT_EQ(facts, expected);
}

TEST(GgufReader, VersionsTwoAndThreeReadAlike) {
    ScratchDir dir;
    const auto with_version = [](std::uint32_t version) {
        GgufWriter w(version);
        w.str("general.architecture", "llama").u32("llama.block_count", 7);
        return w;
    };
    const GgufFacts v2 = read_written(dir, with_version(2));
    const GgufFacts v3 = read_written(dir, with_version(3));
    EXPECT_EQ(v2, v3);
    EXPECT_EQ(v2.block_count, 7u);
}

TEST(GgufReader, OpenFailureNamesThePathAndTheSystemError) {
    ScratchDir dir;
    const std::string path = dir.file("missing.gguf");
    const CoreError error = read_failure(path);
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(), "cannot open " + path + ": " + core::io_error_text(ENOENT));
}

TEST(GgufReader, ShortFilesAndWrongMagic) {
    ScratchDir dir;
    const std::string path = dir.file("short.gguf");
    // Fewer than four bytes cannot hold the magic, and all these lengths, zero included, give the
    // same message. With exactly four bytes the magic decides: "GGUF" passes and the read after it
    // fails as truncated, while "GGML" is refused as another kind of file.
    for (const std::string bytes : {"", "G", "GG", "GGU"}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(read_failure(path).display(), "invalid input: file is too small to be GGUF")
            << bytes.size();
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "GGUF";
    EXPECT_EQ(read_failure(path).display(), "invalid input: truncated GGUF header");

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "GGML";
    EXPECT_EQ(read_failure(path).display(), "invalid input: " + path + " is not a GGUF model file");
}

TEST(GgufReader, PathsThatAreNotRegularFilesNeitherHangNorCrash) {
    ScratchDir dir;
    const std::string fifo = dir.file("pipe.gguf");
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here. A reader that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(read_failure(fifo).message(), "file is too small to be GGUF");
    // A directory can be opened for reading on POSIX systems, but reading bytes from it fails. The
    // reader has to report that as a file without content.
    EXPECT_EQ(read_failure(dir.path().string()).message(), "file is too small to be GGUF");
}

// One malformed header per row, with the error it must give.
struct CorruptCase {
    // Also serves as the GoogleTest parameter name, so it must be unique in the table and may hold
    // only letters, digits and underscores.
    std::string name;
    // A function and not a finished writer, so a header is built only when its own case runs and
    // not while the table is initialized.
    std::function<GgufWriter()> build;
    ErrorKind kind;
    std::string message;
};

// GoogleTest uses this to print the parameter when a case fails; without it the output would be a
// dump of the object's bytes.
std::ostream& operator<<(std::ostream& os, const CorruptCase& c) { return os << c.name; }

class GgufCorruption : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(GgufCorruption, FailsWithItsMessage) {
    ScratchDir dir;
    const std::string path = dir.file("bad.gguf");
    GetParam().build().write_to(path);
    const CoreError error = read_failure(path);
    EXPECT_EQ(error.kind(), GetParam().kind);
    EXPECT_EQ(error.message(), GetParam().message);
}

// Writes a key and a value type but no value; the caller appends raw bytes or leaves the value
// out. The type is a plain number so that a row can also pass one that GGUF does not define, such
// as 13.
GgufWriter one_entry(std::string_view key, std::uint32_t type) {
    GgufWriter w;
    w.entry_head(key, type);
    return w;
}

// The type numbers in the rows are GGUF's own: 0 is u8, 3 is i16, 4 is u32, 7 is bool, 8 is a
// string, 9 is an array and 12 is f64. The message for missing bytes depends on what was being
// read: one- and two-byte values say "truncated GGUF value", while four- and eight-byte ones say
// "truncated GGUF header", as lengths and counts do.
const CorruptCase kCorruptCases[] = {
    {"version_1", [] { return GgufWriter(1); }, ErrorKind::Unsupported,
     "GGUF version 1 is not supported"},
    {"version_4", [] { return GgufWriter(4); }, ErrorKind::Unsupported,
     "GGUF version 4 is not supported"},
    {"too_many_entries", [] { return GgufWriter().declare_entries(100'001); },
     ErrorKind::InvalidInput, "GGUF header declares 100001 metadata entries"},
    {"count_of_entries_missing",
     [] { return GgufWriter().declare_entries(2).str("general.name", "x"); },
     ErrorKind::InvalidInput, "truncated GGUF header"},
    {"key_too_long",
     [] {
         // The file ends right after the length, so a reader that went for the bytes first would
         // report a truncated string. The expected message proves that the length is checked
         // before anything is read on its word.
         GgufWriter w;
         w.declare_entries(1).raw_u64(max_string_length + 1);
         return w;
     },
     ErrorKind::InvalidInput, "GGUF metadata string is implausibly long"},
    {"key_bytes_missing",
     [] {
         // The length promises ten bytes and three follow. The length itself is plausible, so the
         // failure must come from reading the text.
         GgufWriter w;
         w.declare_entries(1).raw_u64(10).raw("abc");
         return w;
     },
     ErrorKind::InvalidInput, "truncated GGUF string"},
    {"value_type_missing",
     [] {
         GgufWriter w;
         w.declare_entries(1).raw_string("general.name");
         return w;
     },
     ErrorKind::InvalidInput, "truncated GGUF header"},
    {"value_type_13", [] { return one_entry("general.name", 13); }, ErrorKind::Unsupported,
     "GGUF value type 13 is not supported"},
    {"tokenizer_value_type_13", [] { return one_entry("tokenizer.ggml.tokens", 13); },
     ErrorKind::Unsupported, "GGUF value type 13 is not supported"},
    {"u8_value_missing", [] { return one_entry("llama.block_count", 0); }, ErrorKind::InvalidInput,
     "truncated GGUF value"},
    {"i16_value_short", [] { return one_entry("llama.block_count", 3).raw("\x01"); },
     ErrorKind::InvalidInput, "truncated GGUF value"},
    {"u32_value_short", [] { return one_entry("llama.block_count", 4).raw("\x01\x02"); },
     ErrorKind::InvalidInput, "truncated GGUF header"},
    {"f64_value_missing", [] { return one_entry("general.sampling.temp", 12); },
     ErrorKind::InvalidInput, "truncated GGUF header"},
    {"string_value_too_long",
     [] { return one_entry("general.name", 8).raw_u64(max_string_length + 1); },
     ErrorKind::InvalidInput, "GGUF metadata string is implausibly long"},
    {"string_value_longer_than_the_file",
     [] { return one_entry("general.name", 8).raw_u64(max_string_length).raw("only a few bytes"); },
     ErrorKind::InvalidInput, "truncated GGUF string"},
    {"array_too_long",
     [] { return one_entry("general.tags", 9).raw_u32(4).raw_u64(max_array_length + 1); },
     ErrorKind::InvalidInput, "GGUF metadata array is implausibly long"},
    {"tokenizer_array_of_two_million",
     [] { return one_entry("tokenizer.ggml.tokens", 9).raw_u32(8).raw_u64(2'000'000); },
     ErrorKind::InvalidInput, "GGUF metadata array is implausibly long"},
    {"array_of_arrays", [] { return one_entry("general.tags", 9).raw_u32(9).raw_u64(0); },
     ErrorKind::Unsupported, "GGUF array of type 9 is not supported"},
    {"tokenizer_array_of_arrays",
     [] { return one_entry("tokenizer.ggml.merges", 9).raw_u32(9).raw_u64(3); },
     ErrorKind::Unsupported, "GGUF array of type 9 is not supported"},
    {"array_of_type_13", [] { return one_entry("general.tags", 9).raw_u32(13).raw_u64(1); },
     ErrorKind::Unsupported, "GGUF array of type 13 is not supported"},
    {"array_element_type_missing", [] { return one_entry("general.tags", 9).raw("\x08\x00"); },
     ErrorKind::InvalidInput, "truncated GGUF header"},
    {"kept_bool_list_short",
     [] {
         // Four bools are declared and one byte is there, so the first element reads well and the
         // second one fails.
         return one_entry("llama.attention.sliding_window_pattern", 9)
             .raw_u32(7)
             .raw_u64(4)
             .raw("\x01");
     },
     ErrorKind::InvalidInput, "truncated GGUF value"},
    {"kept_text_list_element_too_long",
     [] {
         // The first element is valid, which shows that the length limit is applied to each
         // element and not only to the first.
         return one_entry("general.languages", 9)
             .raw_u32(8)
             .raw_u64(2)
             .raw_string("en")
             .raw_u64(max_string_length + 1);
     },
     ErrorKind::InvalidInput, "GGUF metadata string is implausibly long"},
    {"skipped_text_element_too_long",
     [] {
         // A list that is passed over still has to be walked text by text, because each length
         // tells where the next one starts. The limit therefore holds here as well, although no
         // text is kept.
         return one_entry("tokenizer.ggml.tokens", 9)
             .raw_u32(8)
             .raw_u64(300)
             .raw_string("a")
             .raw_u64(max_string_length + 1);
     },
     ErrorKind::InvalidInput, "GGUF metadata string is implausibly long"},
    {"skipped_text_element_length_missing",
     [] { return one_entry("tokenizer.ggml.tokens", 9).raw_u32(8).raw_u64(300).raw_string("a"); },
     ErrorKind::InvalidInput, "truncated GGUF header"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GgufCorruption, ::testing::ValuesIn(kCorruptCases),
                         [](const auto& info) { return info.param.name; });

TEST(GgufReader, EveryCutOfAHeaderFailsAsTruncated) {
    ScratchDir dir;
    // Every kind of value once, kept and skipped; the header ends with a kept
    // text, so no cut can end inside a value that is only passed over.
    GgufWriter writer;
    writer.str("general.architecture", "llama")
        .u8("a.u8", 1)
        .i8("a.i8", -1)
        .u16("a.u16", 2)
        .i16("a.i16", 3)
        .u32("llama.block_count", 4)
        .i32("a.i32", 5)
        .f32("a.f32", 0.5f)
        .boolean("a.bool", true)
        .u64("a.u64", 6)
        .i64("a.i64", 7)
        .f64("a.f64", 0.25)
        .bool_array("llama.attention.sliding_window_pattern", {true, false, true})
        .str_array("general.languages", {"en", "de"})
        .u32_array("a.skipped", {1, 2, 3})
        .str_array("tokenizer.ggml.tokens", {"<s>", "</s>", "hello"})
        .str("tokenizer.chat_template", "{{ messages }}");
    const std::string path = dir.file("cut.gguf");
    const std::set<std::string> truncation = {"file is too small to be GGUF",
                                              "truncated GGUF header", "truncated GGUF string",
                                              "truncated GGUF value"};
    // Writes only the first `cut` bytes each time, from an empty file up to one byte short of the
    // whole. Which of the four messages appears depends on where the cut falls: 3 bytes are too
    // small to be GGUF, while 4 bytes end in a truncated header.
    for (std::uint64_t cut = 0; cut < writer.size(); ++cut) {
        writer.write_to(path, cut);
        const CoreError error = read_failure(path);
        EXPECT_EQ(error.kind(), ErrorKind::InvalidInput) << "cut at " << cut;
        EXPECT_TRUE(truncation.count(error.message()))
            << "cut at " << cut << ": " << error.message();
    }
    // The uncut file must read, or the failures above could come from a mistake in the header
    // itself and not from the cuts.
    writer.write_to(path);
    EXPECT_EQ(read_gguf_header(path).architecture, "llama");
}

TEST(GgufReader, EntryCountLimitIsInclusive) {
    ScratchDir dir;
    GgufWriter w;
    w.str("general.architecture", "llama");
    // The loop adds 99,998 entries, which with the one before and the one after makes exactly
    // 100,000. The corrupt case with 100,001 covers the other side of the limit. The block count
    // comes last, so finding it proves that the reader went through all of them.
    for (int i = 2; i < 100'000; ++i) w.u8("k", 1);
    w.u32("llama.block_count", 3);
    EXPECT_EQ(read_written(dir, w).block_count, 3u);
}

TEST(GgufReader, AnEntryMayStartAtThirtyTwoMiBButNotBeyond) {
    ScratchDir dir;
    // Places the block count entry so that its first byte lies exactly at `offset`. The limit
    // applies to where an entry starts: the one at the limit is read in full although its bytes
    // lie beyond it, and one byte further on it is refused.
    const auto header_reaching = [](std::uint64_t offset) {
        GgufWriter w;
        w.str("general.architecture", "llama");
        pad_header_to(w, offset);
        w.u32("llama.block_count", 9);
        return w;
    };
    const GgufWriter at_limit = header_reaching(max_header_position);
    EXPECT_EQ(read_written(dir, at_limit).block_count, 9u);

    const std::string path = dir.file("beyond.gguf");
    header_reaching(max_header_position + 1).write_to(path);
    const CoreError error = read_failure(path);
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(error.message(), "GGUF metadata header is implausibly large");

    // The holes keep these files from taking their size on disk.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_GT(static_cast<std::uint64_t>(st.st_size), max_header_position);
    // st_size counts the holes and st_blocks only what is really stored, in units of 512 bytes on
    // Linux. A file of more than 32 MiB must take less than 4 MiB, which needs a file system that
    // supports sparse files.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{4} << 20);
}

TEST(GgufReader, SkippingPastTheEndFailsOnlyAtTheNextRead) {
    ScratchDir dir;
    GgufWriter w;
    w.str("general.architecture", "llama")
        .sparse_array("tokenizer.ggml.scores", GgufType::Float32, 1000);
    const std::string path = dir.file("short.gguf");

    // A header prefix whose last entry is a vocabulary cut short still reads:
    // nothing after it was needed.
    w.write_to(path, w.size() - 100);
    EXPECT_EQ(read_gguf_header(path).architecture, "llama");

    // Declares a third entry that was never written. The reader now has to read a key length after
    // the skipped array, finds itself past the end of the file and fails.
    w.declare_entries(3);
    w.write_to(path, w.size() - 100);
    EXPECT_EQ(read_failure(path).message(), "truncated GGUF header");
}

// How a value stored one way reads as a fact.
TEST(GgufReader, ValuesBecomeFactsOnlyWhenTheyFit) {
    ScratchDir dir;
    // Writes one header per call, with the architecture first and then whatever `add` appends, and
    // returns only the context length. An empty result means that the value was refused without
    // failing the whole read.
    const auto context_of = [&](const std::function<void(GgufWriter&)>& add) {
        GgufWriter w;
        w.str("general.architecture", "llama");
        add(w);
        return read_written(dir, w).context_length;
    };
    const std::string key = "llama.context_length";
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i32(key, -1); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i64(key, -1); }), std::nullopt);
    // This is 2^32, one more than a 32-bit fact can hold. It must come back empty and not wrap to
    // 0; the next line shows that 2^32 - 1 is still kept.
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.u64(key, 4'294'967'296ull); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.u64(key, 4'294'967'295ull); }), 4'294'967'295u);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.u8(key, 0xFF); }), 255u);
    // Negative small integers are refused like wide ones, not read as 255 or 65,535.
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i8(key, -1); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i16(key, -1); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i16(key, 2048); }), 2048u);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.i32(key, 8192); }), 8192u);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.boolean(key, true); }), 1u);
    // A float is not taken for an integer even when it is whole, and text is not parsed as a
    // number. A bool, on the other hand, counts as 0 or 1.
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.f32(key, 4096.0f); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.str(key, "4096"); }), std::nullopt);
    EXPECT_EQ(context_of([&](GgufWriter& w) { w.u32(key, 1).u32(key, 2); }),
              2u);  // the later entry wins

    // Needs no architecture, because the sampling keys start with "general." and not with the
    // architecture's name.
    const auto temp_of = [&](const std::function<void(GgufWriter&)>& add) {
        GgufWriter w;
        add(w);
        return read_written(dir, w).sampling_temp;
    };
    const std::string temp = "general.sampling.temp";
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, std::nan("")); }), std::nullopt);
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f32(temp, std::numeric_limits<float>::infinity()); }),
              std::nullopt);
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, 1e300); }), std::nullopt);
    // Just past the largest float, but rounding to it.
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, 3.4028234790617946e38); }),
              std::numeric_limits<float>::max());
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, -3.4028234790617946e38); }),
              -std::numeric_limits<float>::max());
    // The largest float is about 3.40282347e38 and the next step would be 2^128, about
    // 3.40282367e38, with the midpoint near 3.40282357e38. This value lies above the midpoint and
    // would round to infinity, so it is refused, while the two before it lie below and round to
    // the largest float.
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, 3.4028236e38); }), std::nullopt);
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.u32(temp, 1); }), 1.0f);
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.f64(temp, 0.7); }), 0.7f);
    // A negative integer is refused here as well, although a negative float is kept, as the case
    // with the lowest float shows.
    EXPECT_EQ(temp_of([&](GgufWriter& w) { w.i32(temp, -1); }), std::nullopt);
}

TEST(GgufReader, ListsAreKeptOnlyUpToTheirLimits) {
    ScratchDir dir;
    const auto read = [&](const std::function<void(GgufWriter&)>& add) {
        GgufWriter w;
        w.str("general.architecture", "gemma3");
        add(w);
        return read_written(dir, w);
    };
    // A single text where a list is expected reads as a list of one.
    EXPECT_EQ(read([](GgufWriter& w) { w.str("general.languages", "en"); }).languages,
              (std::vector<std::string>{"en"}));
    // A list over the limit is dropped whole, not cut to its first 256 elements, and the read
    // still succeeds. Exactly 256 are kept. The pattern below follows the same rule with a limit
    // of 4096.
    EXPECT_TRUE(read([](GgufWriter& w) {
                    w.str_array("general.languages", std::vector<std::string>(300, "en"));
                }).languages.empty());
    EXPECT_EQ(read([](GgufWriter& w) {
                  w.str_array("general.languages", std::vector<std::string>(256, "de"));
              }).languages.size(),
              256u);

    const std::string pattern = "gemma3.attention.sliding_window_pattern";
    EXPECT_TRUE(read([&](GgufWriter& w) { w.u32(pattern, 6); }).sliding_window_pattern.empty());
    EXPECT_TRUE(read([&](GgufWriter& w) {
                    w.bool_array(pattern, std::vector<bool>(5000, true));
                }).sliding_window_pattern.empty());
    EXPECT_EQ(read([&](GgufWriter& w) {
                  w.bool_array(pattern, std::vector<bool>(4096, true));
              }).sliding_window_pattern.size(),
              4096u);
    // A passed-over array still moves the reader to the entry after it.
    const GgufFacts after = read([&](GgufWriter& w) {
        // The elements take 40,000 bytes. If the reader moved by the wrong amount, it would look
        // for the next key in the middle of them and never find the block count.
        w.u32_array("gemma3.rope.sections", std::vector<std::uint32_t>(10'000, 1))
            .u32("gemma3.block_count", 26);
    });
    EXPECT_EQ(after.block_count, 26u);
}

TEST(GgufReader, ArchitectureKeysNeedTheArchitecture) {
    ScratchDir dir;
    GgufWriter missing;
    // Architecture keys are looked up as the architecture's name followed by a dot and the rest.
    // With no architecture the name is empty, so ".block_count" matches and "llama.block_count"
    // does not.
    missing.u32("llama.block_count", 32).u32(".block_count", 4);
    const GgufFacts without = read_written(dir, missing);
    EXPECT_EQ(without.architecture, "");
    EXPECT_EQ(without.block_count, 4u);  // the key of the empty architecture

    GgufWriter not_text;
    // A number is not turned into a name, so this header behaves as if the architecture were
    // missing: it reads without an error, but its llama keys are not used.
    not_text.u32("general.architecture", 1).u32("llama.block_count", 32);
    const GgufFacts numeric = read_written(dir, not_text);
    EXPECT_EQ(numeric.architecture, "");
    EXPECT_EQ(numeric.block_count, std::nullopt);
}

TEST(GgufReader, InvalidUtf8IsReplacedNotRefused) {
    ScratchDir dir;
    GgufWriter w;
    // The literals are split after \xFF because a hex escape takes every hex digit that follows,
    // and the "a" of "ama" is one. The byte FF never occurs in UTF-8, and the C3 further down
    // starts a two-byte character that never ends. Each becomes U+FFFD, stored as EF BF BD. The
    // block count key holds the same bad byte as the architecture and must still match it.
    w.str("general.architecture",
          "ll\xFF"
          "ama")
        .u32(
            "ll\xFF"
            "ama.block_count",
            5)
        .str("general.name", "\xC3");
    const GgufFacts facts = read_written(dir, w);
    EXPECT_EQ(facts.architecture,
              "ll\xEF\xBF\xBD"
              "ama");
    EXPECT_EQ(facts.block_count, 5u);
    EXPECT_EQ(facts.name, "\xEF\xBF\xBD");
}

TEST(GgufReader, KeepsALongChatTemplateWhole) {
    ScratchDir dir;
    // Exactly the longest string allowed, which shows that the limit is inclusive; the corrupt
    // cases with one byte more are refused.
    const std::string long_template(max_string_length, 'x');
    GgufWriter w;
    w.str("tokenizer.chat_template", long_template);
    EXPECT_EQ(read_written(dir, w).chat_template, long_template);
}

}  // namespace
}  // namespace sorvanel::models::gguf

TEST(GgufReaderPaths, APathWithANulCharacterIsRefusedNotCutShort) {
    // The NUL is added as a single character, because a literal converted from a C string would
    // end there. System calls stop at it too and would open "/tmp/a.gguf", a different file from
    // the one named.
    const std::string path = std::string("/tmp/a.gguf") + '\0' + "tail";
    try {
        sorvanel::models::gguf::read_gguf_header(path);
        FAIL() << "the path was used";
    } catch (const sorvanel::core::CoreError& e) {
        // The kind matters as much as the throw: a path cut short to a file that does not exist
        // would fail too, but with ErrorKind::Io.
        EXPECT_EQ(e.kind(), sorvanel::core::ErrorKind::InvalidInput);
    }
}

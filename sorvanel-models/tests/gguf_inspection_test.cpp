/*
 * Checks how header facts become an inspection: a name, a quantization, sampling values and a list
 * of problems in a fixed order. inspect_gguf works on facts alone and asks a callback whether the
 * architecture is supported; store::inspect_local_gguf reads those facts from a file first.
 * assess_on_machine then appends memory and disk problems to the same inspection and returns the
 * fit. Most tests compare just the problem words, while a few pin the exact JSON.
 */
#include "sorvanel/models/gguf_inspection.hpp"

#include "gguf_writer.hpp"
#include "test_files.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/units.hpp"
#include "sorvanel/models/local_gguf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace sorvanel::models::gguf {
namespace {

using core::json::dump_compact;

// An architecture check that records what it was asked.
struct FakeCheck {
    FakeCheck() = default;
    explicit FakeCheck(ArchitectureSupport a) : answer(a) {}
    // Read when the check is called, not when fn() is, so a test may change it between
    // inspections.
    ArchitectureSupport answer = ArchitectureSupport::Supported;
    // Grows over all calls of one FakeCheck; a test that wants to see a single inspection clears
    // it first.
    std::vector<std::string> asked;
    // The returned function holds a pointer to this object, so the FakeCheck must outlive it.
    ArchitectureCheck fn() {
        return [this](std::string_view arch) {
            asked.emplace_back(arch);
            return answer;
        };
    }
};

// A base without problems as long as the check doesn't refuse "llama": it has an architecture and
// a template, and nothing marks it as split, projector or embedding model.
GgufFacts chat_model() {
    GgufFacts f;
    f.architecture = "llama";
    f.chat_template = "<|im_start|>";
    return f;
}

std::vector<std::string> kinds(const GgufInspection& inspection) {
    std::vector<std::string> out;
    for (const auto& p : inspection.problems) out.emplace_back(problem_kind_word(p));
    return out;
}

using Kinds = std::vector<std::string>;

TEST(GgufInspection, VisionProjectorsAreNotAskedAboutTheirArchitecture) {
    FakeCheck check{ArchitectureSupport::NotSupported};
    GgufFacts f;  // no template either
    f.architecture = "llama";
    f.model_type = "mmproj";
    // The missing template and the unsupported architecture are both left out: for a projector,
    // that one problem stands alone.
    EXPECT_EQ(kinds(inspect_gguf(f, "vision.gguf", 1, check.fn())), Kinds{"vision_projector"});

    GgufFacts clip;
    clip.architecture = "clip";
    clip.pooling_type = 1;  // at most one of projector and embedding model
    EXPECT_EQ(kinds(inspect_gguf(clip, "a.gguf", 1, check.fn())), Kinds{"vision_projector"});

    // The file name is enough, in any letter case, even when the header looks like a chat model.
    EXPECT_EQ(kinds(inspect_gguf(chat_model(), "Model-MMPROJ-f16.gguf", 1, check.fn())),
              Kinds{"vision_projector"});
    EXPECT_TRUE(check.asked.empty());
}

TEST(GgufInspection, EmbeddingModelsAreNotBlamedForMissingTemplates) {
    FakeCheck check{ArchitectureSupport::NotSupported};
    GgufFacts bert;
    bert.architecture = "nomic-bert";
    // Being an embedding model silences the template problem but not the architecture one, so the
    // check is still asked.
    EXPECT_EQ(kinds(inspect_gguf(bert, "e.gguf", 1, check.fn())),
              (Kinds{"embedding_model", "unknown_architecture"}));
    EXPECT_EQ(check.asked, Kinds{"nomic-bert"});

    FakeCheck supported;
    GgufFacts pooled;
    pooled.architecture = "qwen3";
    // 0 is a value here: a pooling type that is present marks an embedding model, whatever its
    // number.
    pooled.pooling_type = 0;
    EXPECT_EQ(kinds(inspect_gguf(pooled, "e.gguf", 1, supported.fn())), Kinds{"embedding_model"});
    pooled.pooling_type.reset();
    pooled.architecture = "my-embedding";
    EXPECT_EQ(kinds(inspect_gguf(pooled, "e.gguf", 1, supported.fn())), Kinds{"embedding_model"});
    pooled.architecture = "BERT";  // letter case counts
    EXPECT_EQ(kinds(inspect_gguf(pooled, "e.gguf", 1, supported.fn())), Kinds{"no_chat_template"});
}

TEST(GgufInspection, SplitArchitectureAndTemplateProblemsInOrder) {
    FakeCheck check{ArchitectureSupport::NotSupported};
    GgufFacts f;
    f.architecture = "newarch";
    f.split_count = 3;
    const GgufInspection all = inspect_gguf(f, "m.gguf", 1, check.fn());
    // The order is part of the result; the JSON checks below index into it.
    EXPECT_EQ(kinds(all), (Kinds{"split_file", "unknown_architecture", "no_chat_template"}));
    EXPECT_EQ(dump_compact(problem_to_json(all.problems[0])), R"({"kind":"split_file","parts":3})");
    EXPECT_EQ(dump_compact(problem_to_json(all.problems[1])),
              R"({"kind":"unknown_architecture","architecture":"newarch"})");

    // One part means the file is whole, so no split problem.
    f.split_count = 1;
    f.chat_template = "t";
    // An architecture the check can't judge is not reported; a definite NotSupported is needed.
    check.answer = ArchitectureSupport::Unknown;
    EXPECT_TRUE(inspect_gguf(f, "m.gguf", 1, check.fn()).problems.empty());

    GgufFacts nameless;  // the empty architecture is asked about too
    nameless.chat_template = "t";
    check.asked.clear();
    check.answer = ArchitectureSupport::NotSupported;
    EXPECT_EQ(kinds(inspect_gguf(nameless, "m.gguf", 1, check.fn())),
              Kinds{"unknown_architecture"});
    EXPECT_EQ(check.asked, Kinds{""});
}

TEST(GgufInspection, NameComesFromTheHeaderElseTheFileName) {
    FakeCheck check;
    GgufFacts f = chat_model();
    EXPECT_EQ(inspect_gguf(f, "My.Model.gguf", 1, check.fn()).name, "My.Model");
    // The ending is removed as often as it occurs, but only in lower case, as the next line shows.
    EXPECT_EQ(inspect_gguf(f, "x.gguf.gguf", 1, check.fn()).name, "x");
    EXPECT_EQ(inspect_gguf(f, "x.GGUF", 1, check.fn()).name, "x.GGUF");
    // An empty name in the header is still a name, so the file name is not used.
    f.name = "";
    EXPECT_EQ(inspect_gguf(f, "My.Model.gguf", 1, check.fn()).name, "");
}

TEST(GgufInspection, FileTypeTable) {
    struct Row {
        std::optional<std::uint32_t> number;
        std::string_view label;
        Quantization quantization;
    };
    // Label and quantization are separate: 21 has the label Q2_K_S but falls under Other. Gaps in
    // the numbering, numbers beyond the table and a missing number all give "unknown".
    const Row rows[] = {
        {0, "F32", Quantization::Other},
        {1, "F16", Quantization::F16},
        {4, "unknown", Quantization::Other},
        {7, "Q8_0", Quantization::Q80},
        {10, "Q2_K", Quantization::Q2K},
        {12, "Q3_K_M", Quantization::Q3KM},
        {15, "Q4_K_M", Quantization::Q4KM},
        {17, "Q5_K_M", Quantization::Q5KM},
        {18, "Q6_K", Quantization::Q6K},
        {21, "Q2_K_S", Quantization::Other},
        {31, "IQ1_M", Quantization::Other},
        {32, "BF16", Quantization::Other},
        {33, "unknown", Quantization::Other},
        {35, "unknown", Quantization::Other},
        {36, "TQ1_0", Quantization::Other},
        {38, "MXFP4", Quantization::Other},
        {39, "unknown", Quantization::Other},
        {99, "unknown", Quantization::Other},
        {std::nullopt, "unknown", Quantization::Other},
    };
    for (const Row& row : rows) {
        const FileTypeName name = file_type_name(row.number);
        EXPECT_EQ(name.label, row.label) << row.number.value_or(-1);
        EXPECT_EQ(name.quantization, row.quantization) << row.number.value_or(-1);
    }
}

TEST(GgufInspection, SamplingNeedsATemperature) {
    FakeCheck check;
    GgufFacts f = chat_model();
    f.sampling_top_p = 0.9f;
    // A top_p without a temperature is dropped, and no sampling is reported at all.
    EXPECT_EQ(inspect_gguf(f, "m.gguf", 1, check.fn()).sampling, std::nullopt);
    f.sampling_temp = 0.6f;
    f.sampling_top_k = 20;
    const auto sampling = inspect_gguf(f, "m.gguf", 1, check.fn()).sampling;
    ASSERT_TRUE(sampling);
    EXPECT_EQ(sampling->temperature, 0.6f);
    EXPECT_EQ(sampling->top_p, 0.9f);
    EXPECT_EQ(sampling->top_k, 20u);
    // Once there is a temperature, fields the header lacks stay empty instead of getting a
    // default.
    EXPECT_EQ(sampling->min_p, std::nullopt);
}

TEST(GgufInspection, LlamaPresetInJson) {
    testing::ScratchDir dir;
    const std::string path = dir.file("test-llama-8b.Q4_K_M.gguf");
    testing::llama_chat_preset().write_to(path);
    FakeCheck check;
    const GgufInspection inspection = store::inspect_local_gguf(path, check.fn());
    EXPECT_EQ(check.asked, Kinds{"llama"});
    const std::uint64_t size = testing::llama_chat_preset().size();
    // 536,870,912 is 4096 tokens × 131,072 bytes of KV cache per token.
    EXPECT_EQ(inspection.estimated_memory_bytes, size + 536'870'912 + 320 * core::kMiB);
    // Compared as one text, so the order of the keys counts too. Missing values are written as
    // null, and 0.6 comes out short although a float can't hold it exactly.
    EXPECT_EQ(
        dump_compact(inspection_to_json(inspection)),
        R"({"file_name":"test-llama-8b.Q4_K_M.gguf","file_size_bytes":)" + std::to_string(size) +
            R"(,"name":"Test Llama 8B","architecture":"llama","size_label":"8B","quantization":"q4_k_m",)"
            R"("quantization_label":"Q4_K_M","context_length":4096,"license":"llama3",)"
            R"("organization":"Sorvanel Tests","languages":["en","de"],"has_chat_template":true,)"
            R"("thinking":"no","sampling":{"temperature":0.6,"top_p":0.9,"top_k":40,"min_p":null,)"
            R"("presence_penalty":null,"repeat_penalty":null},"estimated_memory_bytes":)" +
            std::to_string(inspection.estimated_memory_bytes) + R"(,"problems":[]})");
}

TEST(GgufInspection, PresetsGiveTheirProblems) {
    testing::ScratchDir dir;
    FakeCheck check;
    const std::pair<std::string, Kinds> expected[] = {
        {"llama_chat", {}},
        {"vision_projector", {"vision_projector"}},
        {"embedding_model", {"embedding_model"}},
        {"split_part", {"split_file"}},
        {"no_chat_template", {"no_chat_template"}},
        {"sliding_window", {}},
        {"recurrent", {}},
    };
    const auto presets = testing::all_presets();
    // Keeps the index into `expected` within bounds; the loop then checks that both lists are in
    // the same order.
    ASSERT_EQ(presets.size(), std::size(expected));
    for (std::size_t i = 0; i < presets.size(); ++i) {
        ASSERT_EQ(presets[i].name, expected[i].first);
        const std::string path = dir.file(presets[i].name + ".gguf");
        presets[i].writer.write_to(path);
        EXPECT_EQ(kinds(store::inspect_local_gguf(path, check.fn())), expected[i].second)
            << presets[i].name;
    }
    // Written by the loop above under the preset's name, so this has to come after it.
    const std::string recurrent = dir.file("recurrent.gguf");
    EXPECT_EQ(store::inspect_local_gguf(recurrent, check.fn()).thinking,
              core::ThinkingMode::Optional);
}

TEST(GgufInspection, LocalInspectionOfTheTinyModel) {
    const std::string path = sorvanel::test_support::tiny_model().string();
    FakeCheck check;
    const GgufInspection inspection = store::inspect_local_gguf(path, check.fn());
    EXPECT_EQ(inspection.file_name, "tiny-llama.gguf");
    EXPECT_EQ(inspection.file_size_bytes, sorvanel::test_support::kTinyModelSize);
    EXPECT_EQ(inspection.name, "tiny test llama");
    EXPECT_EQ(inspection.quantization, Quantization::F16);
    EXPECT_EQ(inspection.context_length, 2048u);
    EXPECT_TRUE(inspection.has_chat_template);
    EXPECT_TRUE(inspection.problems.empty());
}

TEST(GgufInspection, LocalInspectionFailuresAndOddNames) {
    testing::ScratchDir dir;
    FakeCheck check;
    // The trailing space belongs to the name and must come back unchanged in the message.
    const std::string missing = dir.file("gone.gguf ");
    try {
        (void)store::inspect_local_gguf(missing, check.fn());
        ADD_FAILURE() << "no failure";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::ErrorKind::Io);
        EXPECT_EQ(error.message(), "cannot open " + missing + ": " + core::io_error_text(ENOENT));
    }

    const std::string odd = dir.file("caf\xE9.gguf");  // Latin-1 bytes, not UTF-8
    testing::llama_chat_preset().write_to(odd);
    // The file is opened by its real bytes, but a name that isn't UTF-8 is replaced by
    // "model.gguf" in the result.
    EXPECT_EQ(store::inspect_local_gguf(odd, check.fn()).file_name, "model.gguf");
}

TEST(GgufInspection, MachineAddsMemoryAndDiskProblems) {
    GgufInspection inspection;
    // 9.5 GiB, which leads to a disk need of 10.5 GiB below: the file plus 1 GiB.
    inspection.file_size_bytes = 9 * core::kGiB + 512 * core::kMiB;
    inspection.estimated_memory_bytes = 12 * core::kGiB;

    // 16 GB machine: 12 core::kGiB of estimate exceeds the balanced budget but not
    // the whole memory, so only the fit word tells.
    GgufInspection fits = inspection;
    const MachineAssessment m16 = assess_on_machine(fits, core::test_machine(16),
                                                    core::MemoryPolicy::Balanced, 10 * core::kGiB);
    EXPECT_EQ(m16.fit, core::ModelFit::TooLarge);
    // The memory verdict shows in the fit alone. The list holds just the disk problem, as 10 GiB
    // free is less than 10.5.
    EXPECT_EQ(fits.problems, (std::vector<ModelProblem>{problem::NotEnoughDisk{
                                 10 * core::kGiB + 512 * core::kMiB, 10 * core::kGiB}}));
    EXPECT_EQ(m16.free_disk_bytes, 10 * core::kGiB);

    // A fresh copy for each machine, because assess_on_machine adds to the problems of the
    // inspection it is given.
    GgufInspection too_big = inspection;
    const MachineAssessment m8 = assess_on_machine(too_big, core::test_machine(8),
                                                   core::MemoryPolicy::Balanced, std::nullopt);
    ASSERT_EQ(too_big.problems.size(), 1u);
    const auto& memory = std::get<problem::NotEnoughMemory>(too_big.problems[0]);
    EXPECT_EQ(memory.needed_bytes, 12 * core::kGiB);
    // The budget reported is the one for the Advanced policy, although the call asked for
    // Balanced: the problem means that even the larger limit is too small.
    EXPECT_EQ(memory.budget_bytes, *core::memory_budget(core::test_machine(8), std::nullopt,
                                                        core::MemoryPolicy::Advanced)
                                        .bytes);
    EXPECT_EQ(m8.free_disk_bytes, std::nullopt);

    GgufInspection unknown = inspection;
    // 11 GiB free covers the 10.5 needed, and without known memory there is nothing to compare the
    // estimate with, so no problem is added.
    const MachineAssessment none = assess_on_machine(unknown, core::unknown_machine(),
                                                     core::MemoryPolicy::Balanced, 11 * core::kGiB);
    EXPECT_EQ(none.fit, core::ModelFit::Unknown);
    EXPECT_TRUE(unknown.problems.empty());

    const auto json = dump_compact(inspection_report_to_json(too_big, m8));
    // 12884901888 is 12 GiB. The search stops before the budget's number, which was compared
    // above.
    EXPECT_NE(
        json.find(
            R"("problems":[{"kind":"not_enough_memory","needed_bytes":12884901888,"budget_bytes":)"),
        std::string::npos);
    // The class of 32 is more than the 8 GB of this machine, so it doesn't describe the machine's
    // own memory. Unknown free space is written as null.
    EXPECT_TRUE(
        json.ends_with(R"(,"fit":"too_large","memory_class_gb":32,"free_disk_bytes":null})"))
        << json;
}

}  // namespace
}  // namespace sorvanel::models::gguf

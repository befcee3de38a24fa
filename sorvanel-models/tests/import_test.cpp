/*
 * Imports GGUF files into a scratch models folder and checks what the import returns, which error
 * it raises and what it leaves on disk. The fixture keeps the source file next to the models
 * folder rather than in it, run() performs one import, and error_of() turns a thrown CoreError
 * into text that can be compared. Each import is handed the same fixture-owned cancel flag, so a
 * test that raises it must lower it again before importing anew.
 */
#include "sorvanel/models/import.hpp"

#include "gguf_writer.hpp"
#include "model_folder.hpp"

#include "sorvanel/core/error.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::models::store {
namespace {

namespace fs = std::filesystem;
using core::CoreError;
using models::test_support::kTinyModelSha256;
using models::test_support::kTinyModelSize;
using models::test_support::read_text;
using models::test_support::tiny_model;

// Accepts whatever architecture name it is asked about, so a refusal in these tests has to come
// from another check; the "clip" file is still turned away as a projector.
gguf::ArchitectureSupport supported(std::string_view) {
    return gguf::ArchitectureSupport::Supported;
}

class Import : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_models);
        m_source = m_folder.file("My Model.Q4_K_M.gguf");
        fs::copy_file(tiny_model(), m_source);
    }
    InstalledModel run(const fs::path& source, const ImportProgress& progress = {}) {
        return import_gguf_file(m_models, source.string(), supported, m_cancel, progress);
    }
    // Catches CoreError alone, so another exception type still fails the test. A result of "no
    // error" also means that the model is now installed in m_models.
    std::string error_of(const fs::path& source, const ImportProgress& progress = {}) {
        try {
            run(source, progress);
        } catch (const CoreError& error) {
            return error.display();
        }
        return "no error";
    }
    // Nothing but these names is left in the models folder.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_models)) out.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before a comparison.
        std::sort(out.begin(), out.end());
        return out;
    }

    models::test_support::ModelFolder m_folder;
    // Built from m_folder, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path m_models = m_folder.file("models");
    fs::path m_source;
    std::atomic<bool> m_cancel{false};
};

TEST(ImportSlug, FollowsTheSeparatorRules) {
    EXPECT_EQ(slug_from_file_name("My Model.Q4_K_M"), "my-model-q4-k-m");
    // The leading replaced character leaves no hyphen, and the two bytes of the second one give a
    // single hyphen. The literal is split because the c of "code" would otherwise be read as a
    // further hex digit.
    EXPECT_EQ(slug_from_file_name("\xc3\x9c"
                                  "n\xc3\xaf"
                                  "code"),
              "n-code");
    EXPECT_EQ(slug_from_file_name("--__.."), "model");
    EXPECT_EQ(slug_from_file_name("__a__b__"), "a-b");
    // The cut at 64 characters is not followed by another trim: 63 letters and the hyphen fill the
    // limit, the b falls off and the hyphen stays.
    EXPECT_EQ(slug_from_file_name(std::string(63, 'a') + "-b"), std::string(63, 'a') + "-");
    EXPECT_EQ(slug_from_file_name(std::string(100, 'Z')), std::string(64, 'z'));
    EXPECT_EQ(staging_path("/m/x.gguf"), fs::path("/m/x.gguf.importing"));
}

TEST_F(Import, CopiesTheTinyModelWithItsFactsAndDigest) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    const InstalledModel model = run(m_source, [&](std::uint64_t copied, std::uint64_t total) {
        seen.emplace_back(copied, total);
    });
    EXPECT_EQ(model.descriptor.id, "imported-my-model-q4-k-m");
    EXPECT_EQ(model.descriptor.source, ModelSource::Imported);
    EXPECT_EQ(model.descriptor.file_size_bytes, kTinyModelSize);
    // The digest is recorded below, yet the model is not verified: the import was given no
    // expected digest to compare with.
    EXPECT_FALSE(model.verified);
    const Sidecar sidecar =
        parse_sidecar(read_text(m_models / "imported-my-model-q4-k-m.gguf.json"));
    EXPECT_EQ(sidecar.sha256, std::string(kTinyModelSha256));
    EXPECT_FALSE(sidecar.verified);
    // One report comes before any byte is copied and one at the full size. The assertion also
    // guards front() and back(), which need a non-empty vector.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, kTinyModelSize));
    EXPECT_EQ(seen.back(), std::make_pair(kTinyModelSize, kTinyModelSize));
    EXPECT_EQ(list_installed(m_models).size(), 1u);

    EXPECT_EQ(error_of(m_source),
              "invalid input: a model named imported-my-model-q4-k-m is already imported");
}

TEST_F(Import, RefusesWhatIsNotAUsableModelBeforeCopying) {
    const fs::path text = m_folder.write("notes.gguf", "hello there");
    // The magic is right but nothing follows it, so a check of the first four bytes alone would
    // let this file through.
    const fs::path four = m_folder.write("four.gguf", "GGUF");
    const fs::path fifo = m_folder.file("pipe.gguf");
    // A plain blocking open of a FIFO waits for a writer, so the import has to refuse it by its
    // file type or this test would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path projector = m_folder.file("proj.gguf");
    testing::GgufWriter().str("general.architecture", "clip").write_to(projector.string());
    fs::copy_file(tiny_model(), m_models / "already.gguf");

    EXPECT_EQ(error_of(text), "invalid input: " + text.string() + " is not a GGUF model file");
    EXPECT_NE(error_of(four), "no error");
    EXPECT_EQ(error_of(fifo), "not found: " + fifo.string() + " is not a file");
    EXPECT_EQ(error_of(m_folder.file("missing.gguf")),
              "not found: " + m_folder.file("missing.gguf").string() + " is not a file");
    EXPECT_EQ(error_of(projector), "unsupported: models.import.problem.vision_projector");
    EXPECT_EQ(error_of(m_models / "already.gguf"),
              "invalid input: " + (m_models / "already.gguf").string() +
                  " is inside the models folder already");
    // The file placed by hand is still the sole entry, so none of the refusals left a staging copy
    // behind.
    EXPECT_EQ(names(), std::vector<std::string>{"already.gguf"});
}

TEST_F(Import, CancelledOrGrowingCopiesLeaveNothing) {
    EXPECT_EQ(error_of(m_source, [&](std::uint64_t, std::uint64_t) { m_cancel = true; }),
              "runtime error: the import was cancelled");
    EXPECT_TRUE(names().empty());
    m_cancel = false;

    // The source grows after its size was measured.
    bool grown = false;
    const std::string message = error_of(m_source, [&](std::uint64_t copied, std::uint64_t) {
        // Appends once, at the report of zero bytes, so the copy then meets 1000 bytes more than
        // the total it announced. The expected message gives the larger count first.
        if (copied != 0 || grown) return;
        grown = true;
        std::ofstream(m_source, std::ios::app) << std::string(1000, 'x');
    });
    EXPECT_EQ(message, "io error: the file changed while it was copied (" +
                           std::to_string(kTinyModelSize + 1000) + " of " +
                           std::to_string(kTinyModelSize) + " bytes)");
    EXPECT_TRUE(names().empty());
}

TEST_F(Import, AStagingCopyHeldByAnotherImportIsNeitherSharedNorRemoved) {
    const fs::path staging = m_models / "imported-my-model-q4-k-m.gguf.importing";
    const int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "held", 4), 4);
    // A flock lock belongs to the open file description, so the import's own open of this path
    // conflicts with it even within one process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(error_of(m_source), "invalid input: a model is already being added");
    // The four bytes are still there, so the refused import neither truncated nor replaced the
    // file.
    EXPECT_EQ(fs::file_size(staging), 4u);
    ::close(fd);
    // Once the other import is gone its leftover is taken over.
    EXPECT_EQ(run(m_source).descriptor.id, "imported-my-model-q4-k-m");
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace sorvanel::models::store

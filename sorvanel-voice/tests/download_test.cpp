/*
 * Runs speech model downloads against a fake HTTPS hub and checks the files, the error text and
 * the requests that result. SetUp starts the hub, points the model catalog at it, and serves
 * random bytes whose digest goes into a small model row. The fetch helper then runs one download
 * and turns its result, or the VoiceError it throws, into an Outcome. Tests steer a run beforehand
 * through hub faults, the cancel flag and the options, and these settings persist from one fetch
 * to the next within a test. The last test leaves the hub aside and works on local files only.
 */
#include "sorvanel/voice/download.hpp"

#include "fake_hub.hpp"
#include "voice_printers.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace sorvanel::voice::download {
namespace {

namespace fs = std::filesystem;
using test_support::FakeHub;
using test_support::HubFault;
using Kind = HubFault::Kind;

// Fault offsets and the short body below must stay under this size, and two expected messages
// spell out 1200000, so they change along with it.
constexpr std::uint64_t kFileSize = 1'200'000;

// The output of mt19937 is fixed by the C++ standard, so one seed gives the same bytes on every
// run.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

HubFault fault(Kind kind, std::uint64_t at = 0) {
    HubFault f;
    f.kind = kind;
    f.at = at;
    return f;
}

// After a fetch either the path or the error is set, not both. The received list holds the
// progress reports in the order they came.
struct Outcome {
    std::vector<std::uint64_t> received;
    std::optional<fs::path> path;
    std::optional<VoiceError> error;
};

class SpeechDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The hub must exist before the catalog can be given its address and before a row can be
        // built from it.
        m_hub = std::make_unique<FakeHub>(m_certs.path());
        models::catalog::set_hub_base_for_testing(m_hub->url(""));
        m_bytes = random_bytes(kFileSize, 11);
        // The digest is computed from a copy on disk because the helper hashes files. The copy
        // goes into the certificate folder, so the data folder under test starts without it.
        m_digest = models::download::sha256_file(m_certs.write("model.bin", m_bytes));
        m_hub->serve("/ggerganov/whisper.cpp/speech.bin", m_bytes);
        m_options.agent = models::download::http_agent("Sorvanel", "1.1.0-beta.5");
        // Lets the client accept the certificate the fake hub presents.
        m_options.agent.ca_file = m_hub->ca_file().string();
    }
    // The base address is held outside the fixture, so without this it would still name this
    // test's hub after the hub is destroyed.
    void TearDown() override { models::catalog::set_hub_base_for_testing(""); }

    // A small stand-in for a table row, served by the fake hub.
    SpeechModelInfo row(const std::string& path = "/ggerganov/whisper.cpp/speech.bin") const {
        // Starting from the real row keeps its id, which determines the .part and .bin names and
        // appears in the messages. The address, digest and size are replaced together, since the
        // download is checked against all of them.
        SpeechModelInfo r = *find_speech_model("whisper-tiny-q5_1");
        r.url = m_hub->url(path);
        r.sha256 = m_digest;
        r.size_bytes = kFileSize;
        return r;
    }

    Outcome fetch(const SpeechModelInfo& r) {
        Outcome out;
        try {
            out.path = fetch_speech_model(
                m_folder.path() / "speech", r, m_cancel,
                [&](std::uint64_t received, std::uint64_t total) {
                    EXPECT_EQ(total, r.size_bytes);
                    out.received.push_back(received);
                    // Cancelling from inside the progress callback makes the flag change while a
                    // transfer is under way. Nothing here clears the flag again, so a test that
                    // fetches afterwards must reset it.
                    if (m_cancel_after && received >= *m_cancel_after) m_cancel = true;
                },
                m_options);
        } catch (const VoiceError& error) {
            out.error = error;
        }
        return out;
    }

    fs::path speech() const { return m_folder.path() / "speech"; }

    // Declared before the hub, so it is destroyed after it and the hub's certificate folder
    // outlasts the hub.
    test_support::ScratchFolder m_certs{"hub"};
    test_support::ScratchFolder m_folder{"data"};
    std::unique_ptr<FakeHub> m_hub;
    std::string m_bytes;
    std::string m_digest;
    FetchOptions m_options;
    std::atomic<bool> m_cancel{false};
    std::optional<std::uint64_t> m_cancel_after;
};

TEST_F(SpeechDownload, TheTableHasTheThreeModelsOnTheHub) {
    const auto rows = speech_models();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "whisper-tiny-q5_1");
    EXPECT_EQ(rows[1].id, "whisper-base-q5_1");
    EXPECT_EQ(rows[2].id, "whisper-small-q5_1");
    EXPECT_EQ(rows[1].size_bytes, 59'707'625u);
    // The address names a fixed revision rather than a branch, so the file behind it cannot change
    // while the row's size and checksum stay the same.
    EXPECT_EQ(rows[2].url, m_hub->url("") +
                               "/ggerganov/whisper.cpp/resolve/"
                               "5359861c739e955e79d9a303bcbc70fb988958b1/ggml-small-q5_1.bin");
    EXPECT_FALSE(find_speech_model("Whisper-tiny-q5_1"));
}

TEST_F(SpeechDownload, DownloadsVerifiesAndInstallsFromAFreshPartFile) {
    // A part file left by an earlier attempt is replaced, never continued.
    fs::create_directories(speech());
    m_folder.write("speech/whisper-tiny-q5_1.part", "stale bytes");
    const Outcome out = fetch(row());
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_EQ(*out.path, speech() / "whisper-tiny-q5_1.bin");
    EXPECT_EQ(m_folder.read("speech/whisper-tiny-q5_1.bin"), m_bytes);
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
    ASSERT_FALSE(out.received.empty());
    // The last report must reach the full size, and the sort check allows equal neighbours, so a
    // repeated count is accepted but a step back is not.
    EXPECT_EQ(out.received.back(), kFileSize);
    EXPECT_TRUE(std::is_sorted(out.received.begin(), out.received.end()));
    const auto journal = m_hub->journal();
    ASSERT_EQ(journal.size(), 1u);
    // No range was asked for, which shows that the stale part file did not lead to a resumed
    // download. The single journal entry also rules out a separate probing request.
    EXPECT_FALSE(journal[0].range);
    EXPECT_EQ(journal[0].user_agent, "Sorvanel/1.1.0-beta.5");
}

TEST_F(SpeechDownload, FailuresLeaveNoPartFile) {
    struct Case {
        const char* name;
        HubFault fault;
        VoiceErrorKind kind;
        std::string starts_with;
    };
    // The helper sets only the kind and the offset, so the status code is added by hand.
    HubFault missing = fault(Kind::Status);
    missing.status = 404;
    // Expected texts are prefixes, cut where the rest varies: the checksum message stops before
    // the digest that was actually found, and the status message stops before the host. The wrong
    // byte case has the full length, so only the checksum can reveal it.
    const std::vector<Case> cases = {
        {"wrong byte", fault(Kind::WrongByte, 1000), VoiceErrorKind::Backend,
         "the downloaded whisper-tiny-q5_1 does not match its published checksum and was "
         "deleted (expected " +
             m_digest + ", got "},
        {"status", missing, VoiceErrorKind::Backend, "cannot reach https://"},
        {"oversend", fault(Kind::Oversend, 500'000), VoiceErrorKind::Backend,
         "the download of whisper-tiny-q5_1 sent more than 1200000 bytes"},
        {"cut", fault(Kind::DisconnectAt, 300'000), VoiceErrorKind::Backend,
         "the download stopped: "},
    };
    // The cases share one fixture, so each starts with the folder the previous one left. A part
    // file that survived would carry over, which is why its absence is checked every time.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_hub->fault("/ggerganov/whisper.cpp/speech.bin", c.fault);
        const Outcome out = fetch(row());
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->voice_kind(), c.kind);
        EXPECT_TRUE(out.error->message().starts_with(c.starts_with)) << out.error->message();
        EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
        EXPECT_FALSE(installed_speech_model(speech(), "whisper-tiny-q5_1"));
    }
}

TEST_F(SpeechDownload, AShortBodyIsIncompleteRatherThanAChecksumMismatch) {
    // The hub serves 700000 bytes as a complete file, unlike the cut case, where the connection
    // breaks. The digest would not match either, so the expected message requires the length to be
    // checked first.
    m_hub->serve("/ggerganov/whisper.cpp/short.bin", m_bytes.substr(0, 700'000));
    const Outcome out = fetch(row("/ggerganov/whisper.cpp/short.bin"));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->voice_kind(), VoiceErrorKind::Backend);
    EXPECT_EQ(out.error->message(),
              "the download of whisper-tiny-q5_1 is incomplete (700000 of 1200000 bytes "
              "received) and was deleted");
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
}

TEST_F(SpeechDownload, ACancelOrAStallEndsTheDownload) {
    m_hub->fault("/ggerganov/whisper.cpp/speech.bin", fault(Kind::StallAt, 400'000));
    // The first report of at least one byte raises the cancel flag, well before the stall at
    // 400000.
    m_cancel_after = 1;
    const auto started = std::chrono::steady_clock::now();
    Outcome out = fetch(row());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->voice_kind(), VoiceErrorKind::Cancelled);
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));

    // Both the flag and its trigger must be cleared; otherwise the second fetch would end as
    // cancelled again instead of reaching the stall timeout. The 1000 ms set here appear in the
    // message as 1 s.
    m_cancel = false;
    m_cancel_after.reset();
    m_options.stall_timeout = std::chrono::milliseconds(1'000);
    out = fetch(row());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "the download of whisper-tiny-q5_1 stalled (1 s without data)");
    EXPECT_FALSE(fs::exists(speech() / "whisper-tiny-q5_1.part"));
    m_hub->release();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // Already cancelled: no request at all.
    m_cancel = true;
    // The earlier fetches are already in the journal, so the count is taken first and must not
    // grow.
    const std::size_t requests = m_hub->journal().size();
    out = fetch(row());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->voice_kind(), VoiceErrorKind::Cancelled);
    EXPECT_EQ(m_hub->journal().size(), requests);
}

TEST_F(SpeechDownload, RefusesAnAddressOffTheHub) {
    SpeechModelInfo r = row();
    // The path is the one the hub serves, so only the scheme, host and port differ. The refusal
    // has to come from comparing addresses, before a connection is tried.
    r.url = "http://127.0.0.1:1/ggerganov/whisper.cpp/speech.bin";
    const Outcome out = fetch(r);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "refusing to download whisper-tiny-q5_1 from " + r.url);
    EXPECT_TRUE(m_hub->journal().empty());
}

TEST_F(SpeechDownload, InstalledMeansTheExactSizeAndDeletingKeepsThePartFile) {
    fs::create_directories(speech());
    m_folder.write("speech/whisper-base-q5_1.bin", "too short");
    EXPECT_FALSE(installed_speech_model(speech(), "whisper-base-q5_1"));
    // Growing the file pads it with zeros to the size in the table. It then counts as installed
    // although its content is no model, because the lookup goes by size and does not hash.
    fs::resize_file(speech() / "whisper-base-q5_1.bin", 59'707'625);
    const auto installed = installed_speech_models(speech());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].id, "whisper-base-q5_1");
    EXPECT_EQ(installed[0].path, speech() / "whisper-base-q5_1.bin");

    m_folder.write("speech/whisper-base-q5_1.part", "partial");
    delete_speech_model_file(speech(), "whisper-base-q5_1");
    EXPECT_FALSE(fs::exists(speech() / "whisper-base-q5_1.bin"));
    EXPECT_TRUE(fs::exists(speech() / "whisper-base-q5_1.part"));
    // Deleting a known model whose file is already gone is not an error, whereas the unknown id
    // below throws NotFound.
    EXPECT_NO_THROW(delete_speech_model_file(speech(), "whisper-base-q5_1"));
    try {
        delete_speech_model_file(speech(), "whisper-huge");
        ADD_FAILURE() << "an unknown id was deleted";
    } catch (const core::CoreError& error) {
        EXPECT_EQ(error.kind(), core::ErrorKind::NotFound);
        EXPECT_EQ(error.message(), "no such speech model: whisper-huge");
    }
}

}  // namespace
}  // namespace sorvanel::voice::download

/*
 * Drives fetch_model against a local HTTPS hub that can be told to misbehave, then compares the
 * reported states, the thrown error, the files on disk and the hub's journal of requests. A test
 * registers a fault for a path, and fetch turns the callbacks and the exception of one call into
 * an Outcome. The download folder, the cancel flag and the journal last for the whole test, so a
 * second fetch meets whatever the first one left behind. The DownloadFiles tests at the end need
 * no hub; they check the sweep, the partial info, the marker text and header numbers on scratch
 * files and plain strings.
 */
#include "sorvanel/models/download.hpp"

#include "fake_hub.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::models::download {
namespace {

namespace fs = std::filesystem;
using core::CoreError;
using core::ErrorKind;
using test_support::FakeHub;
using test_support::HubFault;
using Kind = HubFault::Kind;

constexpr std::uint64_t kMiB = 1'048'576;
// Big enough for more than one progress report: the first comes at 2 MiB, and an undisturbed
// download is expected to give two of them.
constexpr std::uint64_t kFileSize = 5 * kMiB;

// A fault at `at` bytes for `times` requests (every request when negative).
HubFault fault(Kind kind, std::uint64_t at = 0, int times = -1) {
    HubFault f;
    f.kind = kind;
    f.at = at;
    f.times = times;
    return f;
}
// Leaves `times` at -1, so each request to the path gets this status until another fault is
// registered.
HubFault status_fault(int status) {
    HubFault f = fault(Kind::Status);
    f.status = status;
    return f;
}
HubFault redirect_fault(std::string location) {
    HubFault f = fault(Kind::Redirect);
    f.location = std::move(location);
    return f;
}
DownloadOptions stall_after(std::chrono::milliseconds timeout) {
    DownloadOptions options;
    options.stall_timeout = timeout;
    return options;
}

// A fixed seed gives the same bytes on each run, because the output of mt19937 is set by the
// standard. Each character takes the low 8 bits of one draw.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xFF);
    return out;
}

// What one call reported and how it ended.
struct Outcome {
    // Kept in the order of the callbacks, so tests can index it: states[0] is "queued" and
    // states[1] the first state after it.
    std::vector<DownloadState> states;
    // Set when fetch_model returned. After fetch, exactly one of path and error holds a value.
    std::optional<fs::path> path;
    std::optional<CoreError> error;

    // Reduces the states to their words, so a test can compare a whole sequence without knowing
    // the byte counts or the speed inside them.
    std::vector<std::string> words() const {
        std::vector<std::string> out;
        for (const auto& s : states) out.emplace_back(state_word(s));
        return out;
    }
};

class Download : public ::testing::Test {
protected:
    // The hub has to exist before its bytes, its port and its CA file can be used, so it is built
    // first. googletest runs this before each test, which gives each one an empty journal and no
    // faults.
    void SetUp() override {
        m_hub = std::make_unique<FakeHub>(m_certs.path());
        m_bytes = random_bytes(kFileSize, 7);
        // The copy goes into the certificate folder, so the download folder starts empty. It
        // exists to let sha256_file compute the expected digest from a file on disk.
        const fs::path copy = m_certs.write("model.bin", m_bytes);
        m_digest = sha256_file(copy);
        m_hub->serve("/m/model.gguf", m_bytes);
        m_agent = http_agent("Sorvanel", "1.1.0-beta.5");
        // Makes the agent accept the hub's certificate, which a system's own list of roots can't
        // be expected to cover.
        m_agent.ca_file = m_hub->ca_file().string();
    }

    // Builds a descriptor that succeeds as it stands; tests then spoil one field. `path` changes
    // the address alone: size and digest stay those of the model file, so a redirecting path must
    // end at the same bytes to verify.
    ModelDescriptor descriptor(const std::string& path = "/m/model.gguf") const {
        ModelDescriptor d;
        d.id = "tiny-test";
        d.name = "Tiny";
        d.source = ModelSource::Catalog;
        d.file_size_bytes = kFileSize;
        d.sha256 = m_digest;
        d.download_url = m_hub->url(path);
        return d;
    }

    // Catches CoreError and nothing else, so another kind of exception still fails the test.
    // m_cancel is passed by reference and not reset here: after a test has set it, a later fetch
    // in that test would see it too.
    Outcome fetch(const ModelDescriptor& d, DownloadOptions options = {},
                  const std::function<void(const DownloadState&)>& also = {}) {
        Outcome out;
        try {
            out.path = fetch_model(m_agent, d, m_folder.path(), m_cancel, options,
                                   [&](const DownloadState& s) {
                                       // Recorded before `also` runs, so the state in which a test
                                       // sets the cancel flag is itself part of the Outcome.
                                       out.states.push_back(s);
                                       if (also) also(s);
                                   });
        } catch (const CoreError& error) {
            out.error = error;
        }
        return out;
    }

    // The three names follow from the descriptor's id, "tiny-test". The bytes collect in .part,
    // the .meta marker tells what they belong to, and the plain name appears once the file is
    // installed.
    fs::path model() const { return m_folder / "tiny-test.gguf"; }
    fs::path part() const { return m_folder / "tiny-test.gguf.part"; }
    fs::path meta() const { return m_folder / "tiny-test.gguf.part.meta"; }

    // Declared before m_hub and therefore destroyed after it, so the folder outlives the hub that
    // was given its path.
    test_support::ScratchFolder m_certs{"hub"};
    test_support::ScratchFolder m_folder{"downloads"};
    std::unique_ptr<FakeHub> m_hub;
    std::string m_bytes;
    std::string m_digest;
    HttpAgent m_agent;
    // Atomic because some tests set it from a second thread while fetch_model is reading it.
    std::atomic<bool> m_cancel{false};
};

TEST_F(Download, AFullDownloadVerifiesInstallsAndWritesTheSidecar) {
    const Outcome out = fetch(descriptor());
    ASSERT_FALSE(out.error) << out.error->display();
    EXPECT_EQ(*out.path, model());
    EXPECT_EQ(out.words(), (std::vector<std::string>{"queued", "downloading", "downloading",
                                                     "verifying", "done"}));
    // Index 1 is the first progress report, after "queued".
    const auto& first = std::get<state::Downloading>(out.states[1]);
    EXPECT_EQ(first.received_bytes, 2 * kMiB);
    EXPECT_EQ(first.total_bytes, kFileSize);
    EXPECT_GT(first.bytes_per_second, 0u);

    EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    const auto sidecar = store::parse_sidecar(m_folder.read("tiny-test.gguf.json"));
    EXPECT_TRUE(sidecar.verified);
    EXPECT_EQ(sidecar.sha256, m_digest);

    // A fresh download takes a single request, and that request carries no Range header because
    // there are no kept bytes to continue.
    const auto journal = m_hub->journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_FALSE(journal[0].range);
    EXPECT_EQ(journal[0].user_agent, "Sorvanel/1.1.0-beta.5");
}

TEST_F(Download, ACutConnectionKeepsThePartialAndTheNextCallResumesWithARange) {
    // 2,621,440 bytes, so the resumed request must carry "bytes=2621440-".
    const std::uint64_t half = kFileSize / 2;
    // The last argument limits the fault to one request: the first call is cut, and the second
    // gets a good answer.
    m_hub->fault("/m/model.gguf", fault(Kind::DisconnectAt, half, 1));
    const Outcome cut = fetch(descriptor());
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->kind(), ErrorKind::Io);
    // Just the start is compared; what follows the colon is the text of the connection error.
    EXPECT_TRUE(cut.error->message().starts_with("download of tiny-test failed: "))
        << cut.error->message();
    // A cut connection gives the code "io", whereas a stall or an unreachable address gives
    // "network".
    EXPECT_EQ(core::to_command_error(*cut.error).code, "io");

    const auto partial = partial_download_info(m_folder.path(), "tiny-test");
    ASSERT_TRUE(partial);
    // Every byte received before the cut is on disk, so the resumed call fetches none of them
    // again.
    EXPECT_EQ(partial->received_bytes, half);
    EXPECT_EQ(partial->total_bytes, kFileSize);

    const Outcome resumed = fetch(descriptor());
    ASSERT_FALSE(resumed.error) << resumed.error->display();
    EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);
    const auto journal = m_hub->journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].range, "bytes=" + std::to_string(half) + "-");
    // Progress counts the resumed bytes: the first report is 2 MiB past the start.
    EXPECT_EQ(std::get<state::Downloading>(resumed.states[1]).received_bytes, half + 2 * kMiB);
}

TEST_F(Download, AWrongByteIsAMismatchAndTheFileIsRemoved) {
    // One byte is altered and the length stays right, so the digest is the one thing that can
    // reveal it.
    m_hub->fault("/m/model.gguf", fault(Kind::WrongByte, 12'345));
    const Outcome out = fetch(descriptor());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), ErrorKind::InvalidInput);
    EXPECT_TRUE(out.error->message().starts_with("tiny-test failed its integrity check: expected " +
                                                 m_digest + ", got "));
    EXPECT_TRUE(out.error->message().ends_with(". The file was deleted."));
    // Guards the index below: with fewer than two states, size() - 2 would wrap round.
    ASSERT_GE(out.states.size(), 2u);
    EXPECT_EQ(out.words()[out.states.size() - 2], "verifying");
    // The state carries a short fixed text, while the exception names both digests. It follows
    // "verifying", as the mismatch is known once the whole file has been hashed.
    EXPECT_EQ(std::get<state::Failed>(out.states.back()),
              (state::Failed{"invalid_input", "checksum mismatch"}));
    // With the partial file and its marker gone as well, the next call can't resume from the bad
    // bytes.
    for (const auto& p : {model(), part(), meta()}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(Download, DigestLetterCaseDoesNotMatterAndNoDigestInstallsUnverified) {
    ModelDescriptor upper = descriptor();
    // Turns the hex letters into capitals and leaves the digits alone, so the value is the same
    // and the text differs.
    for (auto& c : *upper.sha256) c = static_cast<char>(std::toupper(c));
    ASSERT_FALSE(fetch(upper).error);
    EXPECT_TRUE(store::parse_sidecar(m_folder.read("tiny-test.gguf.json")).verified);

    // Removes the model but not its sidecar, which still says verified. Reading false below
    // therefore shows that the second install wrote the sidecar again.
    fs::remove(model());
    ModelDescriptor none = descriptor();
    none.sha256.reset();
    ASSERT_FALSE(fetch(none).error);
    EXPECT_FALSE(store::parse_sidecar(m_folder.read("tiny-test.gguf.json")).verified);
}

TEST_F(Download, ACancelMidWayReportsCancelledAndKeepsThePartial) {
    // The first report comes at 2 MiB and the hub holds at 3 MiB, so the transfer can't finish
    // before the flag set in the callback is noticed.
    m_hub->fault("/m/model.gguf", fault(Kind::StallAt, 3 * kMiB));
    const Outcome out = fetch(descriptor(), {}, [&](const DownloadState& s) {
        if (std::holds_alternative<state::Downloading>(s)) m_cancel = true;
    });
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->display(), "runtime error: the download of tiny-test was cancelled");
    EXPECT_EQ(out.words(), (std::vector<std::string>{"queued", "downloading", "cancelled"}));
    EXPECT_TRUE(fs::exists(meta()));
    // A lower bound, because up to 1 MiB more may arrive between the report and the moment the
    // flag is seen.
    EXPECT_GE(fs::file_size(part()), 2 * kMiB);
}

// A server that accepts the connection and never answers: the cancel flag
// still ends the call, and the reader does not linger.
TEST_F(Download, ACancelWhileWaitingForTheAnswerEndsTheCall) {
    m_hub->fault("/m/model.gguf", fault(Kind::NoAnswer));
    std::thread canceller([this] {
        // Gives the call time to send its request, so that the flag changes while it waits for an
        // answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        m_cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = fetch(descriptor());
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the program.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind(), ErrorKind::Runtime);
    // No "downloading", since not a single byte arrived.
    EXPECT_EQ(out.words(), (std::vector<std::string>{"queued", "cancelled"}));
    m_hub->release();
}

TEST_F(Download, AServerThatNeverAnswersStallsAfterTheTimeOut) {
    m_hub->fault("/m/model.gguf", fault(Kind::NoAnswer));
    const Outcome out = fetch(descriptor(), stall_after(std::chrono::seconds(1)));
    ASSERT_TRUE(out.error);
    // The "1 s" is the stall_timeout passed above, not a fixed text.
    EXPECT_EQ(out.error->message(),
              "download of tiny-test: the connection stalled (1 s without data)");
    // One request and two retries, even though there is nothing to resume from.
    EXPECT_EQ(m_hub->journal().size(), 3u);
    m_hub->release();
}

TEST_F(Download, AStallIsResumedUpToTwiceThenFailsAsANetworkError) {
    m_hub->fault("/m/model.gguf", fault(Kind::StallAt, 3 * kMiB));
    const auto started = std::chrono::steady_clock::now();
    const Outcome out = fetch(descriptor(), stall_after(std::chrono::seconds(1)));
    // Three attempts of one second each, with room for the loop's step.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(),
              "download of tiny-test: the connection stalled (1 s without data)");
    // Here the error maps to "network", though a connection cut at the same stage would map to
    // "io".
    EXPECT_EQ(core::to_command_error(*out.error).code, "network");
    // Each retry reports "queued" again. The retries add no "downloading" because the hub holds at
    // 3 MiB, where they begin, so they receive nothing new.
    EXPECT_EQ(out.words(), (std::vector<std::string>{"queued", "downloading", "queued", "queued"}));
    const auto journal = m_hub->journal();
    ASSERT_EQ(journal.size(), 3u);
    // 3 MiB is 3,145,728 bytes. Both retries ask for the same place, which shows that the second
    // attempt neither lost nor gained any.
    EXPECT_EQ(journal[1].range, "bytes=" + std::to_string(3 * kMiB) + "-");
    EXPECT_EQ(journal[2].range, "bytes=" + std::to_string(3 * kMiB) + "-");
    m_hub->release();
}

TEST_F(Download, AStallFollowedByAGoodAnswerVerifies) {
    // Faults the first request only. The retry happens inside the same fetch call, unlike a cut
    // connection, which ends the call and leaves resuming to the next one.
    m_hub->fault("/m/model.gguf", fault(Kind::StallAt, 3 * kMiB, 1));
    const Outcome out = fetch(descriptor(), stall_after(std::chrono::seconds(1)));
    ASSERT_FALSE(out.error) << out.error->display();
    EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);
    m_hub->release();
}

TEST_F(Download, RedirectsAreFollowedUpToTenAndOnlyToHttps) {
    // Ten redirects are the last number allowed; the eleven below are one too many.
    ASSERT_FALSE(fetch(descriptor("/hop/10/m/model.gguf")).error);
    fs::remove(model());

    const Outcome eleven = fetch(descriptor("/hop/11/m/model.gguf"));
    ASSERT_TRUE(eleven.error);
    // The message names the address that was asked for, not the hop at which the chain was given
    // up.
    EXPECT_TRUE(eleven.error->message().starts_with("cannot reach " + m_hub->url("/hop/11")))
        << eleven.error->message();
    EXPECT_EQ(core::to_command_error(*eleven.error).code, "network");

    // Same host, port and file as a good download; the scheme is what differs.
    m_hub->fault("/plain", redirect_fault("http://127.0.0.1:" + std::to_string(m_hub->port()) +
                                          "/m/model.gguf"));
    const Outcome plain = fetch(descriptor("/plain"));
    ASSERT_TRUE(plain.error);
    EXPECT_TRUE(plain.error->message().starts_with("cannot reach ")) << plain.error->message();
    EXPECT_FALSE(fs::exists(model()));
}

TEST_F(Download, ErrorStatusesAreRequestsThatFailed) {
    for (const int status : {404, 500, 503}) {
        // Takes the place of the fault from the pass before, or the second pass would still get
        // 404.
        m_hub->fault("/m/model.gguf", status_fault(status));
        const Outcome out = fetch(descriptor());
        ASSERT_TRUE(out.error) << status;
        EXPECT_EQ(out.error->message(), "cannot reach " + m_hub->url("/m/model.gguf") +
                                            ": http status: " + std::to_string(status));
        // A single "queued" means the request was not repeated: an error status ends the call at
        // once, where a stall would be retried.
        EXPECT_EQ(out.words(), std::vector<std::string>{"queued"});
    }
    // Nothing was received, so no partial download is left behind.
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(Download, OnlyHttpsAddressesAreAcceptedBeforeTheDiskIsTouched) {
    // A folder that does not exist yet. fetch_model is called directly because fetch would pass
    // m_folder, which already exists.
    const fs::path folder = m_folder / "not-yet";
    for (const std::string url : {"http://127.0.0.1/m.gguf", "HTTPS://127.0.0.1/m.gguf"}) {
        ModelDescriptor d = descriptor();
        d.download_url = url;
        try {
            fetch_model(m_agent, d, folder, m_cancel, {}, [](const DownloadState&) {});
            ADD_FAILURE() << url;
        } catch (const CoreError& error) {
            EXPECT_EQ(error.display(),
                      "invalid input: refusing to download tiny-test over a non-https url");
        }
    }
    ModelDescriptor none = descriptor();
    none.download_url.reset();
    EXPECT_EQ(fetch(none).error->display(), "unsupported: tiny-test has no download url");
    // The refusal comes before the folder is created and, as the empty journal shows, before any
    // request.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(m_hub->journal().empty());
}

TEST_F(Download, TheFreeSpaceRuleCountsWhatIsStillToCome) {
    constexpr std::uint64_t kGiB = 1024 * kMiB;
    try {
        // The arguments are the full size, the bytes already kept, the free space and the name. 5
        // GiB still to come needs 7168 MB, that is 2 GiB more than the download itself, and 6144
        // MB are free.
        ensure_free_space(5 * kGiB, 0, 6 * kGiB, "big");
        ADD_FAILURE();
    } catch (const CoreError& error) {
        EXPECT_EQ(error.display(),
                  "invalid input: big needs 7168 MB and this disk has 6144 MB free. Free up space "
                  "or choose a smaller model.");
        EXPECT_EQ(core::to_command_error(error).code, "invalid_input");
    }
    // With 4 GiB already kept, 1 GiB is still to come. Adding the same 2 GiB gives 3 GiB, which
    // fits into 6.
    EXPECT_NO_THROW(ensure_free_space(5 * kGiB, 4 * kGiB, 6 * kGiB, "big"));
    // Unknown free space lets the download go ahead.
    EXPECT_NO_THROW(ensure_free_space(5 * kGiB, 0, std::nullopt, "big"));

    // Refused by the descriptor's size before any request.
    ModelDescriptor d = descriptor();
    d.file_size_bytes = 5 * kGiB;
    DownloadOptions options;
    // Sets the free space by option, so the result doesn't depend on the disk the test runs on.
    options.free_disk_bytes = 6 * kGiB;
    const Outcome out = fetch(d, options);
    ASSERT_TRUE(out.error);
    // Refused before even "queued" is reported.
    EXPECT_TRUE(out.states.empty());
    EXPECT_TRUE(m_hub->journal().empty());
}

TEST_F(Download, AKeptPartialIsOnlyResumedWhenItsMarkerMatches) {
    struct Case {
        const char* name;
        std::string marker;
        // Length of the .part file, cut from the start of the real bytes. A wrongly resumed file
        // would thus still verify, which is why the Range header is checked as well.
        std::uint64_t kept;
        bool resumes;
    };
    const std::string url = m_hub->url("/m/model.gguf");
    // A marker holds the address, the total size, the digest and the start time. Address and
    // digest must both match the descriptor, and a missing digest counts as different. The last
    // row keeps all 5 MiB: a range from there would have no bytes left to ask for, so the download
    // starts again from 0.
    const std::vector<Case> cases = {
        {"matching", marker_to_text({url, kFileSize, m_digest, 1}), kMiB, true},
        {"other address", marker_to_text({url + "?x", kFileSize, m_digest, 1}), kMiB, false},
        {"other digest", marker_to_text({url, kFileSize, std::string(64, '0'), 1}), kMiB, false},
        {"digest missing", marker_to_text({url, kFileSize, std::nullopt, 1}), kMiB, false},
        {"unreadable", "{\"url\":", kMiB, false},
        {"complete already", marker_to_text({url, kFileSize, m_digest, 1}), kFileSize, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(model(), ignored);
        m_folder.write("tiny-test.gguf.part", m_bytes.substr(0, c.kept));
        m_folder.write("tiny-test.gguf.part.meta", c.marker);
        // The journal grows over all cases, so each one is measured from its own starting count.
        const std::size_t before = m_hub->journal().size();
        const Outcome out = fetch(descriptor());
        ASSERT_FALSE(out.error) << out.error->display();
        EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);
        const auto journal = m_hub->journal();
        ASSERT_EQ(journal.size(), before + 1);
        EXPECT_EQ(journal.back().range.has_value(), c.resumes);
    }
}

TEST_F(Download, AnswersThatDoNotContinueWhereAskedAreNeverAppended) {
    const std::string url = m_hub->url("/m/model.gguf");
    // Sets up a partial that qualifies for resuming. It is called before each part because a
    // finished download and a refused one both take the partial away.
    auto keep_half = [&] {
        std::error_code ignored;
        fs::remove(model(), ignored);
        m_folder.write("tiny-test.gguf.part", m_bytes.substr(0, kFileSize / 2));
        m_folder.write("tiny-test.gguf.part.meta", marker_to_text({url, kFileSize, m_digest, 1}));
    };

    // 200 to a Range request: the file is written again from byte 0.
    keep_half();
    // Appending this full answer to the kept half would give 2.5 + 5 = 7.5 MiB, so the kept bytes
    // have to be overwritten.
    m_hub->fault("/m/model.gguf", fault(Kind::IgnoreRange, 0, 1));
    ASSERT_FALSE(fetch(descriptor()).error);
    EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);

    // 206 from byte 0: the same.
    keep_half();
    m_hub->fault("/m/model.gguf", fault(Kind::RangeFrom, 0, 1));
    ASSERT_FALSE(fetch(descriptor()).error);
    EXPECT_EQ(m_folder.read("tiny-test.gguf"), m_bytes);

    // 206 from another place: refused, and the kept bytes are dropped.
    keep_half();
    // Bytes from 1,048,576 can't follow the 2,621,440 already kept, and unlike an answer from 0
    // they can't replace the file either.
    m_hub->fault("/m/model.gguf", fault(Kind::RangeFrom, kMiB, 1));
    const Outcome out = fetch(descriptor());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "download of tiny-test failed: the server sent bytes from " +
                                        std::to_string(kMiB) + " instead of " +
                                        std::to_string(kFileSize / 2));
    EXPECT_FALSE(partial_download_info(m_folder.path(), "tiny-test"));
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
}

TEST_F(Download, BytesBeyondTheAnnouncedSizeAreCutAndFail) {
    m_hub->fault("/m/model.gguf", fault(Kind::Oversend, 1000));
    const Outcome out = fetch(descriptor());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "download of tiny-test failed: the server sent more than " +
                                        std::to_string(kFileSize) + " bytes");
    // The 1000 surplus bytes are not stored. As a partial of full length is not resumed, the next
    // call starts from byte 0.
    EXPECT_EQ(fs::file_size(part()), kFileSize);
    EXPECT_FALSE(fs::exists(model()));
}

TEST_F(Download, APartialFileIsWrittenByOneTransferOnly) {
    // The fault stays on for each request, which keeps the first transfer open while the calls
    // below run.
    m_hub->fault("/m/model.gguf", fault(Kind::StallAt, 3 * kMiB));
    std::atomic<bool> downloading{false};
    std::thread first([&] {
        (void)fetch(descriptor(), {}, [&](const DownloadState& s) {
            if (std::holds_alternative<state::Downloading>(s)) downloading = true;
        });
    });
    while (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // A flag of its own, so the second call depends on nothing that controls the first.
    std::atomic<bool> other_cancel{false};
    try {
        fetch_model(m_agent, descriptor(), m_folder.path(), other_cancel, {},
                    [](const DownloadState&) {});
        ADD_FAILURE() << "a second transfer started";
    } catch (const CoreError& error) {
        EXPECT_EQ(error.display(), "invalid input: tiny-test is already downloading");
    }
    try {
        // Removing the files is refused for the same reason as a second transfer: the first one
        // still writes to them.
        remove_partial_files(m_folder.path(), "tiny-test");
        ADD_FAILURE() << "a partial file in use was removed";
    } catch (const CoreError& error) {
        EXPECT_EQ(error.display(),
                  "invalid input: tiny-test is still downloading; stop the download first");
    }
    // The order counts: the flag ends the transfer, the join waits until it has let go of the
    // partial file, and then the removal below is accepted.
    m_cancel = true;
    first.join();
    m_hub->release();

    remove_partial_files(m_folder.path(), "tiny-test");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(meta()));
    // Removing files that are already gone is not an error.
    EXPECT_NO_THROW(remove_partial_files(m_folder.path(), "tiny-test"));
}

// A process killed half-way leaves its partial file and marker; its lock
// dies with it, the start-up sweep keeps the fresh partial file, and the next
// download resumes it and verifies.
TEST_F(Download, AKilledProcessLeavesAPartialThatTheNextStartResumes) {
    m_hub->fault("/m/model.gguf", fault(Kind::StallAt, 3 * kMiB, 1));
    platform::SpawnOptions options;
    options.program = SORVANEL_DOWNLOAD_PROBE;
    // The probe takes its arguments by position: folder, id, address, digest, size and CA file.
    options.args = {m_folder.path().string(),    "tiny-test",
                    m_hub->url("/m/model.gguf"), m_digest,
                    std::to_string(kFileSize),   m_hub->ca_file().string()};
    options.stdout_mode = platform::Output::Pipe;
    platform::Child child = platform::spawn(options);
    auto out = *child.take_stdout();
    // "downloading" comes once 2 MiB are stored; the fake then holds at 3 MiB.
    std::string seen;
    char buffer[256];
    // One read may bring part of a word or several lines, so the output is collected and searched
    // as a whole.
    while (seen.find("downloading") == std::string::npos) {
        const auto n = out.read_some(buffer, sizeof buffer);
        // Ends the test with the output so far if the probe exits early; otherwise the loop would
        // go on without a writer.
        ASSERT_TRUE(n && *n > 0) << "the probe ended: " << seen;
        seen.append(buffer, *n);
    }
    while (fs::file_size(part()) < 3 * kMiB)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(child.kill());
    // Waits until the process has really ended, and the signal proves that it was killed and
    // didn't finish by itself.
    EXPECT_EQ(child.wait().signal(), SIGKILL);
    m_hub->release();

    EXPECT_EQ(sweep_abandoned_partials(m_folder.path()), 0u);
    const auto partial = partial_download_info(m_folder.path(), "tiny-test");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->received_bytes, 3 * kMiB);

    const Outcome resumed = fetch(descriptor());
    ASSERT_FALSE(resumed.error) << resumed.error->display();
    EXPECT_EQ(sha256_file(model()), m_digest);
    EXPECT_EQ(m_hub->journal().back().range, "bytes=" + std::to_string(3 * kMiB) + "-");
}

TEST(DownloadFiles, TheSweepRemovesOnlyThisProgramsOldPartialFiles) {
    test_support::ScratchFolder folder("sweep");
    // The same instant dates the files and is passed to the sweep, so the file at the age limit is
    // exactly at it.
    const auto now = fs::file_time_type::clock::now();
    const auto eight_days = now - std::chrono::hours(24 * 8);
    const auto seven_days = now - std::chrono::seconds(kAbandonedAfterSeconds);
    struct Entry {
        const char* name;
        fs::file_time_type written;
        bool removed;
    };
    // Age alone is not enough: the name must end in .gguf.part or .gguf.part.meta. A file exactly
    // at the limit stays, as does one dated in the future, and finished models and sidecars stay
    // at whatever age.
    const std::vector<Entry> entries = {
        {"a.gguf.part", eight_days, true},
        {"a.gguf.part.meta", eight_days, true},
        {"b.gguf.part", seven_days, false},
        {"c.gguf.part.meta", now + std::chrono::hours(1), false},
        {"browser-download.zip.part", eight_days, false},
        {"notes.part.meta", eight_days, false},
        {"a.gguf", eight_days, false},
        {"a.gguf.json", eight_days, false},
    };
    for (const auto& e : entries) {
        fs::last_write_time(folder.write(e.name, "x"), e.written);
    }
    // Counts files rather than downloads: a.gguf.part and its marker make two.
    EXPECT_EQ(sweep_abandoned_partials(folder.path(), now), 2u);
    for (const auto& e : entries) EXPECT_EQ(!fs::exists(folder / e.name), e.removed) << e.name;
    EXPECT_EQ(sweep_abandoned_partials(folder / "missing"), 0u);
}

TEST(DownloadFiles, PartialInfoNeedsBytesAndAReadableMarker) {
    test_support::ScratchFolder folder("partial");
    EXPECT_FALSE(partial_download_info(folder.path(), "m"));
    // An empty partial with a good marker still counts as nothing to resume.
    folder.write("m.gguf.part", "");
    folder.write("m.gguf.part.meta", marker_to_text({"https://x/m.gguf", 9, std::nullopt, 5}));
    EXPECT_FALSE(partial_download_info(folder.path(), "m"));
    folder.write("m.gguf.part", "abc");
    // The 3 is the length of the .part file; the total of 9 and the start time 5 come from the
    // marker.
    EXPECT_EQ(partial_download_info(folder.path(), "m"), (PartialDownload{"m", 3, 9, 5}));
    EXPECT_EQ(core::json::dump_compact(to_json(PartialDownload{"m", 3, std::nullopt, 5})),
              R"({"model_id":"m","received_bytes":3,"total_bytes":null,"started_at":5})");
    // A repeated key makes the marker unreadable, so the three bytes on disk are no longer
    // reported.
    folder.write("m.gguf.part.meta", R"({"url":"u","url":"v","started_at":1})");
    EXPECT_FALSE(partial_download_info(folder.path(), "m"));
}

TEST(DownloadFiles, MarkersReadLeniently) {
    EXPECT_EQ(marker_to_text({"https://h/f", std::nullopt, "AB", -1}),
              R"({"url":"https://h/f","total_bytes":null,"sha256":"AB","started_at":-1})");
    // Unknown keys are skipped, order is free, and a missing total or digest is left empty.
    EXPECT_EQ(parse_marker(R"({"started_at":3,"extra":[1],"url":"u"})"),
              (PartialMarker{"u", std::nullopt, std::nullopt, 3}));
    // The address and start time are required with the right type. Repeated keys, a value that is
    // not an object and empty text are refused, with an empty result rather than an exception.
    for (const char* bad : {R"({"url":"u"})", R"({"started_at":1})", R"({"url":1,"started_at":1})",
                            R"({"url":"u","started_at":1,"started_at":2})", "[]", ""}) {
        EXPECT_FALSE(parse_marker(bad)) << bad;
    }
    // The suffix is added to the whole file name, so .gguf stays in it. The sweep relies on that
    // ending.
    EXPECT_EQ(partial_path("/m/a.gguf"), "/m/a.gguf.part");
    EXPECT_EQ(marker_path("/m/a.gguf"), "/m/a.gguf.part.meta");
}

TEST(DownloadFiles, HeaderNumbersFollowTheNumberRule) {
    // One leading plus is allowed and otherwise digits alone. 18446744073709551615 is the largest
    // 64-bit value; one more gives no value instead of wrapping to 0.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {"123", 123},
        {"+7", 7},
        {"18446744073709551615", 18'446'744'073'709'551'615ull},
        {"18446744073709551616", std::nullopt},
        {"*", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"12a", std::nullopt},
        {"1\x01", std::nullopt},
        {" 1", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_header_number(text), expected) << text;
}

}  // namespace
}  // namespace sorvanel::models::download

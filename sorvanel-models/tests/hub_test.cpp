/*
 * Tests the way from a pasted Hugging Face link to a model descriptor. parse_link splits the link,
 * resolve_hub_link asks the hub for the commit, the folder listing and the start of the file, and
 * descriptor_from_link turns the result into an id, a name and a memory need. Links and
 * descriptors are tested from tables without a server. The rest runs against a FakeHub whose
 * answers SetUp makes valid, so each test replaces just the answer or fault it is about before it
 * resolves the link.
 */
#include "sorvanel/models/hub.hpp"

#include "fake_hub.hpp"
#include "gguf_writer.hpp"
#include "model_folder.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace sorvanel::models::hub {
namespace {

namespace fs = std::filesystem;
using core::CoreError;
using core::ErrorKind;
using models::test_support::kTinyModelSize;
using models::test_support::tiny_model;
using sorvanel::test_support::FakeHub;

constexpr std::string_view kBase = "https://huggingface.co";
// Forty hex digits in mixed case; the resolved revision is expected to keep that case.
constexpr std::string_view kCommit = "0123456789abcdef0123456789ABCDEF01234567";
// Upper case on purpose: the resolved file is expected to carry the digest in lower case.
const std::string kOid(64, 'A');

struct LinkCase {
    const char* name;
    std::string link;
    std::string expected;  // "owner|repo|revision|path" or the problem key
};

class LinkForms : public ::testing::TestWithParam<LinkCase> {};

// Both outcomes are compared with the same string. A link that parses by mistake yields text with
// "|" in it, which can't equal a problem key, so the try block needs no failure of its own.
TEST_P(LinkForms, ResolveToPartsOrTheExactProblem) {
    const LinkCase& c = GetParam();
    try {
        const HubLink link = parse_link(c.link, kBase);
        EXPECT_EQ(link.owner + "|" + link.repo + "|" + link.revision + "|" + link.path, c.expected);
    } catch (const CoreError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(error.message(), c.expected);
    }
}

const std::string kHf = "https://huggingface.co/";
// Scheme and host must match letter for letter, so capitals are refused, and host_prefix shows
// that a matching start isn't enough. Escapes are refused rather than decoded, as percent_escape
// expects. The query is dropped before the extension is judged: gguf_in_query_only leaves
// readme.md and fails. The names become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkForms,
    ::testing::Values(
        LinkCase{"blob", kHf + "Org/Repo/blob/main/m.Q4_K_M.gguf", "Org|Repo|main|m.Q4_K_M.gguf"},
        LinkCase{"resolve_in_folder", kHf + "o/r/resolve/v1.0/sub/dir/m.gguf",
                 "o|r|v1.0|sub/dir/m.gguf"},
        LinkCase{"blanks_around", "  " + kHf + "o/r/blob/main/m.gguf\t\n", "o|r|main|m.gguf"},
        LinkCase{"query_dropped", kHf + "o/r/resolve/main/m.gguf?download=true", "o|r|main|m.gguf"},
        LinkCase{"fragment_dropped", kHf + "o/r/blob/main/m.gguf#top", "o|r|main|m.gguf"},
        LinkCase{"upper_extension", kHf + "o/r/blob/main/M.GGUF", "o|r|main|M.GGUF"},
        LinkCase{"mixed_extension", kHf + "o/r/blob/main/M.Gguf", "o|r|main|M.Gguf"},
        LinkCase{"other_host", "https://example.com/o/r/blob/main/m.gguf",
                 "models.link.problem.not_huggingface"},
        LinkCase{"capital_host", "https://HuggingFace.co/o/r/blob/main/m.gguf",
                 "models.link.problem.not_huggingface"},
        LinkCase{"capital_scheme", "HTTPS://huggingface.co/o/r/blob/main/m.gguf",
                 "models.link.problem.not_huggingface"},
        LinkCase{"plain_http", "http://huggingface.co/o/r/blob/main/m.gguf",
                 "models.link.problem.not_huggingface"},
        LinkCase{"host_prefix", "https://huggingface.co.evil.net/o/r/blob/main/m.gguf",
                 "models.link.problem.not_huggingface"},
        LinkCase{"front_page", kHf + "o/r", "models.link.problem.not_a_file"},
        LinkCase{"tree_link", kHf + "o/r/tree/main/m.gguf", "models.link.problem.not_a_file"},
        LinkCase{"trailing_slash", kHf + "o/r/blob/main/m.gguf/", "models.link.problem.not_a_file"},
        LinkCase{"double_slash", kHf + "o/r/blob/main//m.gguf", "models.link.problem.not_a_file"},
        LinkCase{"dot_dot", kHf + "o/r/blob/main/../m.gguf", "models.link.problem.not_a_file"},
        LinkCase{"dot_owner", kHf + "./r/blob/main/m.gguf", "models.link.problem.not_a_file"},
        LinkCase{"percent_escape", kHf + "o/r/blob/main/%2e%2e/m.gguf",
                 "models.link.problem.not_a_file"},
        LinkCase{"blank_inside", kHf + "o/r/blob/main/my model.gguf",
                 "models.link.problem.not_a_file"},
        LinkCase{"non_ascii", kHf + "o/r/blob/main/\xc3\xa9.gguf",
                 "models.link.problem.not_a_file"},
        LinkCase{"long_segment", kHf + "o/r/blob/main/" + std::string(129, 'a') + ".gguf",
                 "models.link.problem.not_a_file"},
        LinkCase{"not_gguf", kHf + "o/r/blob/main/model.bin", "models.link.problem.not_gguf"},
        LinkCase{"gguf_in_query_only", kHf + "o/r/blob/main/readme.md?x=.gguf",
                 "models.link.problem.not_gguf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HubDescriptor, IdsFromOwnerAndFileName) {
    // Ids are lower case with runs of other characters turned into single hyphens, and none at the
    // end: owner "a" with "__.gguf" gives "hf-a". If nothing usable is left, the id falls back to
    // "hf-model". The suffix is removed as .gguf or .GGUF but not as .Gguf, which therefore stays
    // in both id and name.
    const struct {
        const char* owner;
        const char* file_name;
        const char* id;
        const char* name;
    } cases[] = {
        {"Example-Org", "Tiny-Model.Q4_K_M.gguf", "hf-example-org-tiny-model-q4-k-m",
         "Tiny-Model.Q4_K_M"},
        {"a", "__.gguf", "hf-a", "__"},
        {"_", ".gguf", "hf-model", ""},
        {"o", "M.GGUF", "hf-o-m", "M"},
        {"o", "M.Gguf", "hf-o-m-gguf", "M.Gguf"},
    };
    for (const auto& c : cases) {
        HubFile file;
        file.owner = c.owner;
        file.file_name = c.file_name;
        file.size_bytes = 1000;
        file.sha256 = std::string(64, 'a');
        file.url = "https://huggingface.co/x";
        const ModelDescriptor d = descriptor_from_link(file);
        EXPECT_EQ(d.id, c.id) << c.file_name;
        EXPECT_EQ(d.name, c.name) << c.file_name;
        EXPECT_EQ(d.source, ModelSource::Link);
        EXPECT_EQ(d.publisher, std::string(c.owner) + " (Hugging Face)");
        // No inspection is set, so the need is the file size plus a fixed overhead, and the
        // quantization stays Other even where the file name contains Q4_K_M.
        EXPECT_EQ(d.min_memory_bytes, 1000u + kUnreadHeaderOverhead);
        EXPECT_EQ(d.quantization, Quantization::Other);
        EXPECT_EQ(d.sha256, file.sha256);
    }
    // The size is 2^64 - 6, so adding more than 5 would wrap. The owner alone has 100 characters,
    // yet the id must stop at 83, which is "hf-" and 80 more.
    HubFile huge;
    huge.owner = std::string(100, 'x');
    huge.file_name = "m.gguf";
    huge.size_bytes = ~std::uint64_t{0} - 5;
    const ModelDescriptor d = descriptor_from_link(huge);
    EXPECT_EQ(d.id.size(), 83u);
    // Saturates: a size near 2^64 never wraps into a small need.
    EXPECT_EQ(d.min_memory_bytes, ~std::uint64_t{0});
}

// Builds a fault within a call expression. The tests here pass a status only along with
// Kind::Status.
sorvanel::test_support::HubFault hub_fault(sorvanel::test_support::HubFault::Kind kind,
                                           int status = 0) {
    sorvanel::test_support::HubFault f;
    f.kind = kind;
    f.status = status;
    return f;
}

// A repository with one GGUF file served through the fake hub.
class HubResolution : public ::testing::Test {
protected:
    // Prepares a hub on which the link resolves, so a test that changes one answer knows where its
    // error comes from.
    void SetUp() override {
        m_hub = std::make_unique<FakeHub>(m_folder.path());
        m_client = new_client(m_hub->url(""), download::http_agent("Sorvanel", "test"));
        m_client.agent.ca_file = m_hub->ca_file().string();
        // Bounds a hanging request, so a mistake shows as a failed test and not as a stuck run.
        m_client.overall_timeout = std::chrono::seconds(10);
        const fs::path model = m_folder.file("real.gguf");
        fs::copy_file(tiny_model(), model);
        // Served under the commit and not under "main", so a resolver that kept the branch name in
        // the file address would not reach the model.
        m_hub->serve_file("/o/r/resolve/" + std::string(kCommit) + "/sub/m.gguf", model);
        // The "extra" field has no meaning to the resolver and checks that unknown fields are
        // tolerated.
        revision(R"({"sha":")" + std::string(kCommit) +
                 R"(","gated":false,"cardData":{"license":"mit"},"extra":[1,2]})");
        // The first entry has a null lfs and another path, so the resolver has to pass over it to
        // find the right one. The size is that of the real model, which the tests compare with the
        // inspection.
        tree(R"([{"path":"sub/other.gguf","lfs":null},{"path":"sub/m.gguf","type":"file",)"
             R"("lfs":{"oid":")" +
             kOid + R"(","size":)" + std::to_string(kTinyModelSize) + "}}]");
    }
    // Called again within a test, it replaces the answer given by SetUp.
    void revision(std::string body) {
        m_hub->serve("/api/models/o/r/revision/main", std::move(body));
    }
    // The listing is keyed by the commit and the file's folder, so it is only found once the
    // revision answer has supplied the commit.
    void tree(std::string body) {
        m_hub->serve("/api/models/o/r/tree/" + std::string(kCommit) + "/sub", std::move(body));
    }
    // The link is built on the fake hub's address and parsed against m_client.base, so both must
    // name the same host. The query is there to be dropped. The callback accepts any architecture,
    // which keeps the result independent of what a real engine supports.
    HubFile resolve(const std::string& link_form = "blob") {
        const HubLink link = parse_link(
            m_hub->url("/o/r/" + link_form + "/main/sub/m.gguf?download=true"), m_client.base);
        return resolve_hub_link(
            m_client, link, [](std::string_view) { return gguf::ArchitectureSupport::Supported; });
    }
    // Hands the error back by value so that callers can check kind and message.
    CoreError resolve_error() {
        try {
            resolve();
        } catch (const CoreError& error) {
            return error;
        }
        ADD_FAILURE() << "the link resolved";
        // ADD_FAILURE doesn't leave the function, so a value is still needed. Its empty message
        // also fails the callers' comparisons, and table loops go on to their next case.
        return CoreError::runtime("");
    }

    // Declared before the hub because members are destroyed in reverse order: the folder the hub
    // was given outlives it.
    models::test_support::ModelFolder m_folder;
    std::unique_ptr<FakeHub> m_hub;
    HubClient m_client;
};

TEST_F(HubResolution, PinsTheFileToTheCommitAndInspectsItsHeader) {
    const HubFile file = resolve();
    EXPECT_EQ(file.revision, kCommit);
    EXPECT_EQ(file.path, "sub/m.gguf");
    EXPECT_EQ(file.file_name, "m.gguf");
    EXPECT_EQ(file.size_bytes, kTinyModelSize);
    EXPECT_EQ(file.sha256, std::string(64, 'a'));
    EXPECT_EQ(file.license, "mit");
    EXPECT_EQ(file.url, m_hub->url("/o/r/resolve/" + std::string(kCommit) + "/sub/m.gguf"));
    ASSERT_TRUE(file.inspection.has_value());
    EXPECT_EQ(file.inspection->file_size_bytes, kTinyModelSize);
    EXPECT_EQ(file.inspection->architecture, "llama");
    // Both link forms must lead to an equal HubFile, inspection included.
    EXPECT_EQ(resolve("resolve"), file);

    // Requests are recorded in order: the revision, the listing, then the file. The size is
    // asserted first because the indexes below would otherwise read past the end.
    const auto journal = m_hub->journal();
    ASSERT_GE(journal.size(), 3u);
    // The end of a byte range is inclusive, so 16 MiB is 0 to 16 * 1048576 - 1 = 16777215.
    EXPECT_EQ(journal[2].range, "bytes=0-16777215");
    EXPECT_EQ(journal[0].user_agent, "Sorvanel/test");
    const ModelDescriptor d = descriptor_from_link(file);
    EXPECT_EQ(d.id, "hf-o-m");
    EXPECT_EQ(d.license, "mit");
    // With a header that was read, the estimate from the inspection replaces the sum of size and
    // overhead.
    EXPECT_EQ(d.min_memory_bytes, file.inspection->estimated_memory_bytes);
    // The probe's temporary file is gone again.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(
            "sorvanel-header-" + std::to_string(::getpid()) + "-"));
}

// An unreadable header doesn't make the link fail. Size and digest come from the listing, so the
// file still resolves, just without an inspection.
TEST_F(HubResolution, FileWithoutReadableHeaderHasNoInspection) {
    m_hub->serve("/o/r/resolve/" + std::string(kCommit) + "/sub/m.gguf", "not a gguf at all");
    const HubFile file = resolve();
    EXPECT_FALSE(file.inspection.has_value());
    EXPECT_TRUE(hub_file_to_json(file)["inspection"].is_null());
}

TEST_F(HubResolution, RepositoryAnswersAreJudged) {
    // The sha "x" is no commit either, so the first four cases also fix the order: private,
    // disabled and gated are judged before the sha. "gated" may be a boolean or a string. Problem
    // keys come as InvalidInput, unusable answers as Runtime.
    const struct {
        const char* name;
        std::string revision;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {"private", R"({"sha":"x","private":true})", ErrorKind::InvalidInput,
         "models.link.problem.private"},
        {"disabled", R"({"sha":"x","disabled":true})", ErrorKind::InvalidInput,
         "models.link.problem.private"},
        {"gated_mode", R"({"sha":"x","gated":"manual"})", ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"gated_true", R"({"sha":"x","gated":true})", ErrorKind::InvalidInput,
         "models.link.problem.gated"},
        {"short_sha", R"({"sha":"abc"})", ErrorKind::Runtime, "Hugging Face returned no commit"},
        {"no_sha", R"({"gated":false})", ErrorKind::Runtime,
         "unreadable answer from Hugging Face: missing field `sha`"},
        {"repeated_key", R"({"sha":"a","sha":"b"})", ErrorKind::Runtime,
         "unreadable answer from Hugging Face: duplicate field `sha`"},
    };
    for (const auto& c : cases) {
        revision(c.revision);
        const CoreError error = resolve_error();
        EXPECT_EQ(error.kind(), c.kind) << c.name;
        // Compares only the start, which leaves room for details after the expected text.
        EXPECT_TRUE(error.message().starts_with(c.message)) << c.name << ": " << error.message();
    }
}

TEST_F(HubResolution, MalformedAndOversizedAnswersAreRefusedWithinBounds) {
    revision(R"({"sha":)");
    EXPECT_TRUE(resolve_error().message().starts_with("unreadable answer from Hugging Face: "));
    // The object is complete and its sha valid, so only the text after it can cause the refusal.
    revision(R"({"sha":"0123456789abcdef0123456789abcdef01234567"} trailing)");
    EXPECT_TRUE(resolve_error().message().starts_with("unreadable answer from Hugging Face: "));
    // 100 MB of an answer: refused after 8 MiB, never read whole.
    std::string huge = "[";
    // Blanks are valid JSON whitespace, so the closed array would parse and only its length can be
    // at fault.
    huge.resize(100'000'000, ' ');
    revision(huge + "]");
    EXPECT_EQ(resolve_error().message(),
              "unreadable answer from Hugging Face: the answer is larger than 8 MiB");
}

TEST_F(HubResolution, StatusesAreToldApart) {
    // All three statuses lead to the same message, so the user is not told whether the repository
    // is missing or closed.
    for (const int status : {401, 403, 404}) {
        m_hub->fault("/api/models/o/r/revision/main",
                     hub_fault(sorvanel::test_support::HubFault::Kind::Status, status));
        EXPECT_EQ(resolve_error().message(), "models.link.problem.private") << status;
    }
    m_hub->fault("/api/models/o/r/revision/main",
                 hub_fault(sorvanel::test_support::HubFault::Kind::Status, 500));
    EXPECT_EQ(resolve_error().message(), "Hugging Face answered with status 500");
    // Clears the status fault.
    m_hub->fault("/api/models/o/r/revision/main",
                 hub_fault(sorvanel::test_support::HubFault::Kind::None));
    // Nothing is expected to listen on port 1, so the connection itself fails. The link is given
    // in parts because resolve() would parse the fake hub's address against this new base.
    m_client.base = "https://127.0.0.1:1";
    try {
        resolve_hub_link(m_client, {"o", "r", "main", "m.gguf"}, {});
        ADD_FAILURE();
    } catch (const CoreError& error) {
        EXPECT_TRUE(error.message().starts_with("Hugging Face could not be reached: "));
    }
}

TEST_F(HubResolution, TreeEntriesMustCarryTheFileAndItsDigest) {
    const std::string lfs = R"(,"lfs":{"oid":")";
    const std::string size = R"(","size":5}}])";
    // SetUp's revision answer stays valid, so each error comes from the listing. Paths are
    // compared with case, so M.gguf counts as missing. The digest must have 64 hex digits: one
    // case has 63, another has 64 characters ending in "g". A negative size or an object in place
    // of the array makes the whole answer unreadable.
    const struct {
        std::string tree;
        std::string message;
    } cases[] = {
        {R"([{"path":"sub/m.gguf"}])", "models.link.problem.missing"},
        {R"([{"path":"sub/m.gguf","lfs":null}])", "models.link.problem.missing"},
        {R"([{"path":"sub/M.gguf")" + lfs + kOid + size, "models.link.problem.missing"},
        {R"([{"path":"sub/m.gguf")" + lfs + kOid.substr(1) + size,
         "Hugging Face returned no SHA-256 for the file"},
        {R"([{"path":"sub/m.gguf")" + lfs + std::string(63, 'a') + "g" + size,
         "Hugging Face returned no SHA-256 for the file"},
        {R"([{"path":"sub/m.gguf","lfs":{"oid":"a","size":-1}}])",
         "unreadable answer from Hugging Face: "},
        {R"({"path":"sub/m.gguf"})", "unreadable answer from Hugging Face: "},
    };
    for (const auto& c : cases) {
        tree(c.tree);
        const CoreError error = resolve_error();
        EXPECT_TRUE(error.message().starts_with(c.message)) << c.tree << ": " << error.message();
    }
}

TEST_F(HubResolution, ProbeReadsOnlyTheFirst16MiBOfAServerThatIgnoresTheRange) {
    const std::string path = "/o/r/resolve/" + std::string(kCommit) + "/sub/m.gguf";
    std::string whole;
    // 40 MiB is well past the 16 MiB range, and the content doesn't begin with the GGUF magic. The
    // probe has to return empty here and not throw.
    whole.resize(std::size_t{40} * 1'048'576, 'x');
    m_hub->serve(path, whole);
    m_hub->fault(path, hub_fault(sorvanel::test_support::HubFault::Kind::IgnoreRange));
    EXPECT_FALSE(probe_remote_gguf(m_client, m_hub->url(path), "m.gguf", 1, {}).has_value());
}

}  // namespace
}  // namespace sorvanel::models::hub

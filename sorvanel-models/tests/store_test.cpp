/*
 * Checks the model store against real files in scratch folders, from mapping an id to a path
 * through reading, listing, verifying and deleting models. Most tests lay out a folder by hand,
 * call one store function, and compare the returned value, the captured CoreError or the names
 * that remain. A model file and its JSON sidecar form a pair: the reading tests feed in sidecars
 * built by sidecar_text(), while the writing and verifying tests read back what the store wrote.
 * The digest tests at the end cover the hashing and comparison on their own.
 */
#include "sorvanel/models/store.hpp"

#include "model_folder.hpp"

#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace sorvanel::models::store {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
using core::CoreError;
using core::ErrorKind;
using test_support::ModelFolder;
using test_support::read_text;

constexpr std::string_view kTinyDigest = test_support::kTinyModelSha256;

// Hands back a copy of the CoreError so that a test can check its kind, message and display text
// separately. If nothing is thrown, the test is marked as failed but goes on with a placeholder
// error. Other exception types pass through.
template <class F>
CoreError failure_of(F&& f) {
    try {
        f();
    } catch (const CoreError& error) {
        return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return CoreError::runtime("no failure");
}

ModelDescriptor imported(std::string id) {
    ModelDescriptor d;
    d.id = id;
    // The id is copied into d.id first and moved only here; the other way round, d.id would be
    // taken from a moved-from string.
    d.name = std::move(id);
    d.quantization = Quantization::Q4KM;
    d.source = ModelSource::Imported;
    return d;
}

// Builds the sidecar without write_sidecar(), so the reading tests do not depend on the writer and
// can choose the installation time. It claims to be verified but has no digest, a state that
// verification is later seen to overwrite.
std::string sidecar_text(const ModelDescriptor& d, std::int64_t installed_at) {
    json::Json s = json::Json::object();
    s["descriptor"] = descriptor_to_json(d);
    s["installed_at"] = installed_at;
    s["verified"] = true;
    s["sha256"] = nullptr;
    return json::dump_pretty(s);
}

std::vector<std::string> ids_of(const std::vector<InstalledModel>& models) {
    std::vector<std::string> ids;
    ids.reserve(models.size());
    for (const auto& m : models) ids.push_back(m.descriptor.id);
    return ids;
}

std::vector<std::string> folder_names(const ModelFolder& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    // Directory iteration order is unspecified; sorting makes the result comparable with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- ids and paths ------------------------------------------------------------------------

struct StemCase {
    // Becomes the suffix of the generated test name, so it must be unique and made of characters
    // that GoogleTest accepts there.
    const char* name;
    std::string id;
    std::string file;  // empty: the id is refused as invalid
};

class ModelPathForId : public ::testing::TestWithParam<StemCase> {};

TEST_P(ModelPathForId, MapsTheIdToAFileInsideTheFolder) {
    const fs::path folder = "/data/models";
    const auto& c = GetParam();
    if (c.file.empty()) {
        const auto error = failure_of([&] { model_path_for_id(folder, c.id); });
        EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(error.message(), "invalid model id");
        // The same id that makes model_path_for_id() throw is simply "not installed" here, so
        // callers can ask without catching anything.
        EXPECT_FALSE(is_installed(folder, c.id));
        return;
    }
    const fs::path path = model_path_for_id(folder, c.id);
    EXPECT_EQ(path, folder / c.file);
    // Shows that no separator survived. "../../etc/passwd" becomes ".._.._etc_passwd.gguf": the
    // full stops stay, but with the slashes replaced it is one name directly inside the folder.
    EXPECT_EQ(path.parent_path(), folder);
}

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// The limit counts the bytes of the id before replacement, while the replacement works per
// character. 66 three-byte characters are 198 bytes and pass, giving 66 underscores; 67 of them
// are 201 bytes and are refused, although the resulting name would be short. Exactly 200 bytes is
// still accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelPathForId,
    ::testing::Values(
        StemCase{"CatalogId", "gemma-4-e2b-it-q4_k_m", "gemma-4-e2b-it-q4_k_m.gguf"},
        StemCase{"SeparatorsAndColon", "a/b:c", "a_b_c.gguf"}, StemCase{"Blank", "a b", "a_b.gguf"},
        StemCase{"CaseIsKept", "Qwen3.5-4B_x", "Qwen3.5-4B_x.gguf"},
        StemCase{"OneUnderscorePerCharacter", "äöü", "___.gguf"},
        StemCase{"FourByteCharacter", "x😀", "x_.gguf"}, StemCase{"TwoFullStops", "..", "...gguf"},
        StemCase{"LeavesTheFolder", "../../etc/passwd", ".._.._etc_passwd.gguf"},
        StemCase{"AbsolutePath", "/etc/passwd", "_etc_passwd.gguf"},
        StemCase{"Backslashes", "..\\..\\x", ".._.._x.gguf"},
        StemCase{"TwoHundredBytes", std::string(200, 'a'), std::string(200, 'a') + ".gguf"},
        StemCase{"SixtySixThreeByteCharacters", repeat("€", 66), std::string(66, '_') + ".gguf"},
        StemCase{"Empty", "", ""}, StemCase{"TwoHundredOneBytes", std::string(201, 'a'), ""},
        StemCase{"SixtySevenThreeByteCharacters", repeat("€", 67), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever the last extension is, it gives way to ".gguf.json", so "model.bin" and "model" map to
// the same sidecar. For "...gguf" only the final ".gguf" counts as the extension, and the two
// leading full stops are kept.
TEST(SidecarPath, ReplacesTheLastExtension) {
    EXPECT_EQ(sidecar_path("/m/gemma-4-e2b-it-q4_k_m.gguf"),
              fs::path("/m/gemma-4-e2b-it-q4_k_m.gguf.json"));
    EXPECT_EQ(sidecar_path("/m/...gguf"), fs::path("/m/...gguf.json"));
    EXPECT_EQ(sidecar_path("/m/model.bin"), fs::path("/m/model.gguf.json"));
    EXPECT_EQ(sidecar_path("/m/model"), fs::path("/m/model.gguf.json"));
}

TEST(ModelsFolderProblem, MakesAMissingFolderAndNamesOneThatCannotBeMade) {
    ModelFolder folder;
    // Neither "new" nor "models" exists yet, so the whole chain of folders has to be created. No
    // value means that there is no problem.
    EXPECT_EQ(models_folder_problem(folder.file("new/models")), std::nullopt);
    EXPECT_TRUE(fs::is_directory(folder.file("new/models")));

    // A file where a folder of the path should be, as a drive that is gone
    // or a read-only mount would refuse it.
    folder.write("occupied", "not a folder");
    const fs::path blocked = folder.file("occupied") / "models";
    EXPECT_EQ(models_folder_problem(blocked), "the models folder " + blocked.string() +
                                                  " is unavailable: Not a directory (os error 20)");
}

TEST(IsInstalled, NeedsARegularFile) {
    ModelFolder folder;
    EXPECT_FALSE(is_installed(folder.path(), "m"));
    fs::create_directory(folder.file("m.gguf"));
    // A directory with the right name is not a model, so a mere existence check would not be
    // enough.
    EXPECT_FALSE(is_installed(folder.path(), "m"));
    EXPECT_EQ(failure_of([&] { get_installed_model(folder.path(), "m"); }).display(),
              "not found: model m");
    folder.write("target", "GGUF");
    fs::create_symlink(folder.file("target"), folder.file("linked.gguf"));
    // A symbolic link is judged by its target, so a link to a regular file counts as installed.
    EXPECT_TRUE(is_installed(folder.path(), "linked"));
}

// ---- reading and listing ------------------------------------------------------------------

TEST(LoadInstalledModel, ReadsTheSidecar) {
    ModelFolder folder;
    const auto model = folder.write("mine.gguf", "GGUF");
    ModelDescriptor d = imported("mine");
    // Only the temperature is set; the empty members check that unset sampling values survive the
    // round trip as unset.
    d.profile.sampling = Sampling{0.95f, {}, {}, {}, {}, {}};
    // White space around the JSON document is allowed, unlike the other trailing characters that
    // the damaged-sidecar test rejects.
    folder.write("mine.gguf.json", "\n " + sidecar_text(d, 1700000000) + "\r\n\t ");
    const InstalledModel m = load_installed_model(model);
    EXPECT_EQ(m.descriptor, d);
    EXPECT_EQ(m.path, model.string());
    EXPECT_EQ(m.installed_at, 1700000000);
    EXPECT_TRUE(m.verified);
    // Compares the text rather than parsed values, which also fixes the member order and shows
    // that the sidecar's "sha256" is not passed on.
    EXPECT_EQ(json::dump_compact(installed_model_to_json(m)),
              R"({"descriptor":)" + json::dump_compact(descriptor_to_json(d)) + R"(,"path":")" +
                  model.string() + R"(","installed_at":1700000000,"verified":true})");
}

TEST(LoadInstalledModel, FileWithoutDescriptionGetsTheFallBack) {
    ModelFolder folder;
    const auto model = folder.write("my-model.gguf", "GGUF1234");
    const InstalledModel m = load_installed_model(model);
    ModelDescriptor expected;
    expected.id = "my-model";
    expected.name = "my-model";
    expected.quantization = Quantization::Other;
    expected.file_size_bytes = 8;
    // The memory estimate is the file size plus a fixed 512 MiB: for this 8-byte file, 8 +
    // 536870912 = 536870920.
    expected.min_memory_bytes = 8 + 536'870'912ull;
    expected.source = ModelSource::Imported;
    EXPECT_EQ(m.descriptor, expected);
    // Without a sidecar there is no installation time, and the zero used instead places such
    // models last in a listing.
    EXPECT_EQ(m.installed_at, 0);
    EXPECT_FALSE(m.verified);
}

TEST(LoadInstalledModel, DamagedSidecarsCountAsMissing) {
    ModelFolder folder;
    const auto model = folder.write("gemma-4-e2b-it-q4_k_m.gguf", "GGUF");
    // The file is named after a catalog id, so a model without a usable sidecar is described by
    // the catalog. The valid sidecar text uses "other-id", so taking anything from a damaged one
    // would show up in the comparison.
    const auto catalog_entry = *catalog::find_catalog_entry("gemma-4-e2b-it-q4_k_m");
    const std::string good = sidecar_text(imported("other-id"), 5);
    // Each text must be dropped as a whole, without an exception and without keeping the parts
    // that did parse. The cases include a byte order mark, trailing characters, a repeated known
    // member, a fractional time, invalid UTF-8 and a trailing NUL. The last one nests 100000
    // arrays, where a parser recursing without a limit could exhaust the stack.
    for (const std::string& text :
         {std::string(), std::string("{}"), std::string("not json"), "\xEF\xBB\xBF" + good,
          good + "x",
          std::string(R"({"descriptor":{"id":"a","name":"a","quantization":"f16","source":"link"},)"
                      R"("installed_at":1,"verified":true,"verified":false})"),
          std::string(R"({"descriptor":{"id":"a","name":"a","quantization":"f16","source":"link"},)"
                      R"("installed_at":1.5,"verified":true})"),
          std::string(R"({"descriptor":{"id":"a","id":"b","name":"a","quantization":"f16",)"
                      R"("source":"link"},"installed_at":1,"verified":true})"),
          std::string("{\"descriptor\":{\"id\":\"\xFF\"}}"), good + '\0',
          "{\"x\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}"}) {
        folder.write("gemma-4-e2b-it-q4_k_m.gguf.json", text);
        const InstalledModel m = load_installed_model(model);
        EXPECT_EQ(m.descriptor, catalog_entry) << text;
        EXPECT_EQ(m.installed_at, 0);
        EXPECT_FALSE(m.verified);
    }
    // The sidecar's own "sha256" is optional and not carried over.
    folder.write("gemma-4-e2b-it-q4_k_m.gguf.json",
                 R"({"verified":false,"installed_at":-3,"descriptor":)" +
                     json::dump_compact(descriptor_to_json(imported("x"))) + "}");
    // The members come in another order than the writer uses, and a negative time is returned
    // unchanged.
    EXPECT_EQ(load_installed_model(model).installed_at, -3);

    // A FIFO in place of the sidecar reads as missing instead of waiting for a writer.
    fs::remove(model.string() + ".json");
    // The old sidecar had to be removed first, because mkfifo fails when the name already exists.
    ASSERT_EQ(::mkfifo((model.string() + ".json").c_str(), 0600), 0);
    EXPECT_EQ(load_installed_model(model).descriptor, catalog_entry);
}

TEST(LoadInstalledModel, MembersTheReaderSkipsMayHoldAnyWellFormedValue) {
    ModelFolder folder;
    const auto model = folder.write("mine.gguf", "GGUF");
    const ModelDescriptor d = imported("mine");
    std::string text = sidecar_text(d, 7);
    // Position 1 is just behind the opening brace, so these members come before all the known
    // ones. They repeat a name and hold numbers beyond the range of a double, which is tolerated
    // in skipped members but would be damage in "verified" or "id".
    text.insert(1, R"("later":{"a":1,"a":[1e400,-1e999]},"later":0,)");
    std::string descriptor_extra = text;
    // The blank after the colon must match what dump_pretty() writes, or the insertion point would
    // not be found.
    const std::string opening = R"("descriptor": {)";
    // The copy was taken after the first insertion, so this variant has skipped members at both
    // levels.
    descriptor_extra.insert(descriptor_extra.find(opening) + opening.size(),
                            R"("extra":{"k":1,"k":2},"extra":1e400,)");
    for (const std::string& t : {text, descriptor_extra}) {
        folder.write("mine.gguf.json", t);
        const InstalledModel m = load_installed_model(model);
        EXPECT_EQ(m.descriptor, d) << t;
        EXPECT_EQ(m.installed_at, 7);
    }
}

TEST(LoadInstalledModel, MissingFileIsAnIoError) {
    ModelFolder folder;
    // A missing sidecar has a fall-back, but a missing model file does not and is reported as an
    // error.
    const auto error = failure_of([&] { load_installed_model(folder.file("gone.gguf")); });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
}

TEST(ListInstalled, MissingFolderIsEmpty) {
    ModelFolder folder;
    // A folder that does not exist counts as holding no models; one that exists but cannot be
    // opened is an error, as a later test shows.
    EXPECT_TRUE(list_installed(folder.file("nowhere")).empty());
}

TEST(ListInstalled, TakesOnlyLowerCaseGgufFiles) {
    ModelFolder folder;
    // Only the last extension decides, and it must be exactly ".gguf" in lower case. The bare
    // ".gguf" is left out because std::filesystem treats a name with just a leading full stop as
    // having no extension.
    for (const char* name : {"Model.GGUF", "x.gguf.json", "x.gguf.part", "x.gguf.part.meta",
                             "x.gguf.importing", ".gguf", "notes.txt", "kept.gguf"})
        folder.write(name, "GGUF");
    EXPECT_EQ(ids_of(list_installed(folder.path())), std::vector<std::string>{"kept"});
}

TEST(ListInstalled, TakesOnlyRegularFiles) {
    ModelFolder folder;
    folder.write("kept.gguf", "GGUF");
    ASSERT_EQ(::mkfifo(folder.file("pipe.gguf").c_str(), 0600), 0);
    fs::create_directory(folder.file("folder.gguf"));
    // The link leads to a character device. Following links must therefore be combined with a
    // check of the target's type, or reading it would never reach an end.
    fs::create_symlink("/dev/zero", folder.file("zero.gguf"));
    EXPECT_EQ(ids_of(list_installed(folder.path())), std::vector<std::string>{"kept"});
}

TEST(ListInstalled, NewestSidecarFirstAndFallBacksLast) {
    ModelFolder folder;
    // The times are chosen so that the right order, a, c, b, matches neither the names nor the
    // order of writing.
    for (auto [id, at] : {std::pair{"a", 300}, std::pair{"b", 100}, std::pair{"c", 200}}) {
        folder.write(std::string(id) + ".gguf", "GGUF");
        folder.write(std::string(id) + ".gguf.json", sidecar_text(imported(id), at));
    }
    folder.write("plain.gguf", "GGUF");
    const auto models = list_installed(folder.path());
    EXPECT_EQ(ids_of(models), (std::vector<std::string>{"a", "c", "b", "plain"}));
    EXPECT_EQ(models[3].installed_at, 0);
}

TEST(ListInstalled, SkipsAnUnreadableModelWithAWarning) {
    ModelFolder folder;
    folder.write("fine.gguf", "GGUF");
    // The link's target does not exist, so the entry cannot be examined. It costs the caller that
    // one model and a warning, not the whole listing.
    fs::create_symlink(folder.file("missing-target"), folder.file("broken.gguf"));
    core::log::Capture capture;
    EXPECT_EQ(ids_of(list_installed(folder.path())), std::vector<std::string>{"fine"});
    const auto events = capture.find("skipping unreadable model");
    // Asserted rather than expected, because the lines below index into the result.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::log::Level::Warn);
    EXPECT_EQ(events[0].target, "sorvanel_models::store");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].value, folder.file("broken.gguf").string());
    EXPECT_EQ(events[0].fields[1].value, "io error: No such file or directory (os error 2)");
}

TEST(ListInstalled, UnopenableFolderIsAnIoError) {
    ModelFolder folder;
    const auto file = folder.write("not-a-folder", "x");
    const auto error = failure_of([&] { list_installed(file); });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(), "cannot list models: Not a directory (os error 20)");
}

// ---- magic check and deletion -------------------------------------------------------------

TEST(ReadMagic, AcceptsOnlyFilesStartingWithGguf) {
    ModelFolder folder;
    // The length is passed explicitly, since the literal would otherwise end at the NUL. What
    // follows the first four bytes has no influence on the result.
    EXPECT_NO_THROW(read_magic(folder.write("ok.gguf", std::string("GGUF\0\xFF", 6))));
    EXPECT_NO_THROW(read_magic(folder.write("exact.gguf", "GGUF")));

    // Three bytes cannot hold the magic, and this gets its own message instead of being reported
    // as a wrong magic.
    const auto small = folder.write("small.gguf", "GGU");
    auto error = failure_of([&] { read_magic(small); });
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(error.message(), small.string() + " is too small to be a GGUF file");

    // The comparison is case-sensitive: lower-case letters are refused even though the file is
    // long enough.
    const auto lower = folder.write("lower.gguf", "gguf....");
    error = failure_of([&] { read_magic(lower); });
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(error.message(), lower.string() + " is not a GGUF model file");

    // A file that cannot be opened is an Io error, whereas bad content is InvalidInput, so callers
    // can tell the two apart.
    error = failure_of([&] { read_magic(folder.file("absent.gguf")); });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(), "cannot open " + folder.file("absent.gguf").string() +
                                   ": No such file or directory (os error 2)");
}

TEST(ModelFileForId, ChecksInstallationThenMagic) {
    ModelFolder folder;
    folder.write("good.gguf", "GGUF");
    folder.write("bad.gguf", "PK\x03\x04");
    const ModelStore store(folder.path());
    EXPECT_EQ(store.model_file("good"), folder.file("good.gguf"));
    // This file counts as installed, since installation looks at the name and file type; the magic
    // is checked only when the file is asked for.
    EXPECT_EQ(failure_of([&] { store.model_file("bad"); }).kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(core::to_command_error(failure_of([&] { store.model_file("none"); })).code,
              "not_found");
}

TEST(DeleteModelFiles, RemovesFileAndSidecarOnly) {
    ModelFolder folder;
    for (const char* name :
         {"m.gguf", "m.gguf.json", "m.gguf.part", "m.gguf.part.meta", "m.gguf.importing"})
        folder.write(name, "GGUF");
    core::log::Capture capture;
    delete_model_files(folder.path(), "m");
    // The three remaining names start with "m.gguf" as well, so deletion must name its two files
    // exactly and not match by prefix.
    EXPECT_EQ(folder_names(folder),
              (std::vector<std::string>{"m.gguf.importing", "m.gguf.part", "m.gguf.part.meta"}));
    const auto events = capture.find("model deleted");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "sorvanel_models::store");
    EXPECT_EQ(events[0].fields[0].value, "m");
}

TEST(DeleteModelFiles, WorksWithoutSidecarAndRefusesWhatIsNotInstalled) {
    ModelFolder folder;
    folder.write("lonely.gguf", "GGUF");
    // A missing sidecar is no obstacle to deleting the model.
    delete_model_files(folder.path(), "lonely");
    EXPECT_TRUE(folder_names(folder).empty());

    // Deleting is not idempotent: the second call finds no model file and reports that instead of
    // succeeding quietly.
    const auto error = failure_of([&] { delete_model_files(folder.path(), "lonely"); });
    EXPECT_EQ(core::to_command_error(error),
              (core::CommandError{"not_found", "not found: model lonely"}));
    EXPECT_EQ(failure_of([&] { delete_model_files(folder.path(), ""); }).kind(),
              ErrorKind::InvalidInput);
}

// ---- sidecar writing and re-verification --------------------------------------------------

TEST(WriteSidecar, WritesThePrettyRecordWithoutFinalLineBreak) {
    ModelFolder folder;
    const auto model = folder.write("golden.gguf", "GGUF");
    ModelDescriptor d = imported("golden");
    d.languages = {"de"};
    d.profile.sampling = Sampling{0.95f, {}, 40, {}, {}, {}};
    const std::string digest(64, 'c');
    // The writer reads the clock itself, so the test can only bound the time from both sides. The
    // value found in the file is then placed into the expected text.
    const auto before = core::unix_now();
    write_sidecar(model, d, VerifyOutcome::verified(digest));
    const auto after = core::unix_now();

    const std::string text = read_text(folder.file("golden.gguf.json"));
    const auto at = json::parse_strict_value(text)["installed_at"].get<std::int64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    // Fixes the exact format: member order, two-space indentation, null for unset values, empty
    // arrays written out and no line break at the end.
    const std::string expected = R"({
  "descriptor": {
    "id": "golden",
    "name": "golden",
    "publisher": null,
    "parameters": null,
    "quantization": "q4_k_m",
    "context_length": null,
    "file_size_bytes": null,
    "min_memory_bytes": null,
    "license": null,
    "source": "imported",
    "sha256": null,
    "download_url": null,
    "languages": [
      "de"
    ],
    "use_cases": [],
    "profile": {
      "thinking": "unknown",
      "sampling": {
        "temperature": 0.95,
        "top_p": null,
        "top_k": 40,
        "min_p": null,
        "presence_penalty": null,
        "repeat_penalty": null
      },
      "sampling_thinking": null,
      "publisher_language_count": null,
      "verified_languages": [],
      "verified_with": null,
      "caveat": null
    }
  },
  "installed_at": )" + std::to_string(at) +
                                 R"(,
  "verified": true,
  "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
})";
    EXPECT_EQ(text, expected);
    // Nothing besides the model and its sidecar is in the folder, so the write left no temporary
    // file.
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{"golden.gguf", "golden.gguf.json"}));
}

TEST(WriteSidecar, OutcomeDecidesVerifiedAndDigest) {
    ModelFolder folder;
    const auto model = folder.write("m.gguf", "GGUF");
    const std::string digest(64, 'd');
    // Reads the file anew on each call, so every check sees the latest write.
    const auto read_back = [&] { return parse_sidecar(read_text(folder.file("m.gguf.json"))); };

    write_sidecar(model, imported("m"), VerifyOutcome::mismatch("EXPECTED", digest));
    EXPECT_FALSE(read_back().verified);
    // After a mismatch the computed digest is left out of the sidecar, although the outcome
    // carries it.
    EXPECT_FALSE(read_back().sha256);

    write_sidecar(model, imported("m"), VerifyOutcome::no_trusted_checksum(digest));
    EXPECT_FALSE(read_back().verified);
    // Without a trusted checksum the digest is kept while verified stays false. A stored digest
    // therefore does not by itself mean that the file was verified.
    EXPECT_EQ(read_back().sha256, digest);
    EXPECT_EQ(read_back().descriptor, imported("m"));
}

TEST(WriteSidecar, FailureNamesTheSystemError) {
    ModelFolder folder;
    const auto error = failure_of([&] {
        // The parent folder is missing, and the writer reports this rather than creating it.
        write_sidecar(folder.file("no-folder/m.gguf"), imported("m"),
                      VerifyOutcome::no_trusted_checksum("x"));
    });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(),
              "cannot write model metadata: No such file or directory (os error 2)");
}

class VerifyInstalled : public ::testing::Test {
protected:
    // The tiny fixture model, installed under the id "tiny".
    fs::path install_tiny() {
        fs::path model = folder.file("tiny.gguf");
        fs::copy_file(test_support::tiny_model(), model);
        return model;
    }
    // Starts from verified true, no digest and a time of 1, so a test can tell from each of these
    // members that verification rewrote the sidecar.
    void describe(const ModelDescriptor& d) { folder.write("tiny.gguf.json", sidecar_text(d, 1)); }
    Sidecar sidecar() const { return parse_sidecar(read_text(folder.file("tiny.gguf.json"))); }

    ModelFolder folder;
};

TEST_F(VerifyInstalled, MatchingFileIsVerifiedWhateverTheLetterCase) {
    install_tiny();
    ModelDescriptor d = imported("tiny");
    std::string upper(kTinyDigest);
    // The expected digest is upper case while the computed one is lower case, so an exact string
    // comparison would report a mismatch.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    d.sha256 = upper;
    describe(d);
    const auto before = core::unix_now();

    const VerifyOutcome outcome = verify_installed(folder.path(), "tiny");
    EXPECT_EQ(outcome, VerifyOutcome::verified(std::string(kTinyDigest)));
    const Sidecar s = sidecar();
    EXPECT_TRUE(s.verified);
    // The sidecar's own digest is the computed lower-case one, while the descriptor keeps the
    // upper-case spelling it came with.
    EXPECT_EQ(s.sha256, std::string(kTinyDigest));
    // Verification sets the time anew; describe() had written 1.
    EXPECT_GE(s.installed_at, before);
    EXPECT_EQ(s.descriptor, d);
}

TEST_F(VerifyInstalled, ChangedByteIsAMismatchAndTheFileStays) {
    const auto model = install_tiny();
    {
        // Opening for both reading and writing keeps the existing content, so one byte changes and
        // the length does not. The block closes the stream, which flushes the byte before the file
        // is hashed.
        std::fstream f(model, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        // The fixture must hold a different value at this offset, or the digest would stay the
        // same and no mismatch would arise.
        f.put('\x7F');
    }
    ModelDescriptor d = imported("tiny");
    d.sha256 = std::string(kTinyDigest);
    describe(d);

    const VerifyOutcome outcome = verify_installed(folder.path(), "tiny");
    EXPECT_EQ(outcome.kind, VerifyOutcome::Kind::Mismatch);
    EXPECT_EQ(outcome.expected, kTinyDigest);
    EXPECT_NE(outcome.computed, kTinyDigest);
    // describe() had written true, so a failed check withdraws an earlier verified mark. The model
    // file itself is left for the caller to deal with.
    EXPECT_FALSE(sidecar().verified);
    EXPECT_FALSE(sidecar().sha256);
    EXPECT_TRUE(fs::exists(model));
}

TEST_F(VerifyInstalled, ModelWithoutSidecarGetsOneWithoutTrustedChecksum) {
    install_tiny();
    const VerifyOutcome outcome = verify_installed(folder.path(), "tiny");
    EXPECT_EQ(outcome, VerifyOutcome::no_trusted_checksum(std::string(kTinyDigest)));
    // The descriptor written here is the fall-back one, with the id taken from the file name and
    // the size from the file.
    const Sidecar s = sidecar();
    EXPECT_FALSE(s.verified);
    EXPECT_EQ(s.sha256, std::string(kTinyDigest));
    EXPECT_EQ(s.descriptor.id, "tiny");
    EXPECT_EQ(s.descriptor.file_size_bytes, test_support::kTinyModelSize);
}

TEST_F(VerifyInstalled, ModelNotInstalledIsNotFound) {
    EXPECT_EQ(failure_of([&] { verify_installed(folder.path(), "tiny"); }).display(),
              "not found: model tiny");
    // The failed call must not create a sidecar for a model that does not exist.
    EXPECT_TRUE(folder_names(folder).empty());
}

// Whatever the interleaving, a verification racing a deletion must not leave
// a sidecar behind for a model file that is gone. A large sparse file keeps
// the hashing busy long enough for the deletion to land in the middle.
TEST_F(VerifyInstalled, RacingADeletionLeavesNoOrphanSidecar) {
    // 256 << 20 is 268435456 bytes, all of which must be hashed although the file takes up hardly
    // any disk space.
    folder.sparse("big.gguf", 256ull << 20);
    // Written by the verifier thread and read only after join(), which is what makes the access
    // without a lock valid.
    std::optional<CoreError> verify_error;
    std::thread verifier([&] {
        try {
            verify_installed(folder.path(), "big");
        } catch (const CoreError& error) {
            // The error has to be caught inside the thread, because an exception leaving a thread
            // function ends the program.
            verify_error = error;
        }
    });
    // The pause makes an overlap likely but does not guarantee it, so the checks below must hold
    // for every order of the two calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    delete_model_files(folder.path(), "big");
    verifier.join();
    EXPECT_TRUE(folder_names(folder).empty());
    // If the verification finished first, there is no error and the deletion removed its sidecar
    // as well. Otherwise the only accepted failure is that the model is gone.
    if (verify_error) {
        EXPECT_EQ(verify_error->display(), "not found: model big");
    }
}

// ---- digests ------------------------------------------------------------------------------

TEST(Sha256File, HashesTheWholeFile) {
    EXPECT_EQ(download::sha256_file(test_support::tiny_model()), kTinyDigest);
    ModelFolder folder;
    EXPECT_EQ(download::sha256_file(folder.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // One byte more than a piece, so the pieces must be joined correctly.
    EXPECT_EQ(download::sha256_file(folder.sparse("zeros", download::kPieceSize + 1)),
              "b27a032984ea8a6bec700c3d6f63f8fcfbf8ff8ef87e972891feda4eea4aad0c");
}

TEST(Sha256File, NamesThePathAndTheSystemError) {
    ModelFolder folder;
    auto error = failure_of([&] { download::sha256_file(folder.file("absent")); });
    EXPECT_EQ(error.kind(), ErrorKind::Io);
    EXPECT_EQ(error.message(), "cannot open " + folder.file("absent").string() +
                                   ": No such file or directory (os error 2)");
    // A directory can be opened for reading and fails only at the first read, so the message says
    // "cannot read" rather than "cannot open".
    error = failure_of([&] { download::sha256_file(folder.path()); });
    EXPECT_EQ(error.message(),
              "cannot read " + folder.path().string() + ": Is a directory (os error 21)");
}

TEST(VerifyDigest, ComparesWithTheExpectedDigest) {
    const auto tiny = test_support::tiny_model();
    const std::string digest(kTinyDigest);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string other_digit = digest;
    // Guarantees a real change whatever the digit was: a 0 becomes 1 and anything else becomes 0.
    other_digit[10] = other_digit[10] == '0' ? '1' : '0';

    // With no expected digest the file is still hashed, and the outcome carries the result.
    EXPECT_EQ(download::verify_digest(tiny, std::nullopt),
              VerifyOutcome::no_trusted_checksum(digest));
    EXPECT_EQ(download::verify_digest(tiny, digest), VerifyOutcome::verified(digest));
    // The outcome holds the computed lower-case digest, not the spelling that was passed in.
    EXPECT_EQ(download::verify_digest(tiny, upper), VerifyOutcome::verified(digest));
    EXPECT_EQ(download::verify_digest(tiny, other_digit),
              VerifyOutcome::mismatch(other_digit, digest));
    // The first 63 digits agree, yet this is a mismatch: the lengths must match too. The outcome
    // keeps the expected text exactly as it was given.
    EXPECT_EQ(download::verify_digest(tiny, digest.substr(0, 63)),
              VerifyOutcome::mismatch(digest.substr(0, 63), digest));
    EXPECT_EQ(download::verify_digest(tiny, ""), VerifyOutcome::mismatch("", digest));
}

}  // namespace
}  // namespace sorvanel::models::store

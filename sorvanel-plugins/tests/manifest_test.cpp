/*
 * Feeds manifest texts to the parser and checks either the exact fields read or the kind and
 * beginning of the error. Most texts come from one valid skill manifest that small helpers change
 * by a single field, so a refusal can be traced to that field. The refusals form one parameterised
 * table, and the tests after it cover defaults, limits and alternative spellings. The last tests
 * go through read_manifest on a real folder, where the type and size of the file matter too.
 */
#include "sorvanel/plugins/manifest.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace {

using sorvanel::core::CoreError;
using sorvanel::core::ErrorKind;
using namespace sorvanel::plugins;

// A skill manifest with only what is required, with `extra` spliced in
// before the closing brace.
std::string minimal(std::string_view kind = "skill", std::string_view extra = "") {
    return std::string(R"({"id":"my-tool","name":"Tools","version":"1.0.0","host_api":"0.2",)") +
           R"("kind":")" + std::string(kind) + R"(","capabilities":[{"id":"run","title":"Run"}])" +
           std::string(extra) + "}";
}

// Returns the minimal manifest with one field set to `value`, which is raw JSON: a string needs
// its own quotes. A field already present is replaced in place, and another is added at the end.
// For example, "id" with 7 gives {"id":7,"name":"Tools",...}.
std::string with_field(std::string_view key, std::string_view value) {
    // Keys later in the text do not repeat earlier ones in these cases.
    std::string text = minimal();
    const std::string needle = "\"" + std::string(key) + "\":";
    // Takes the first match at whatever depth. For "id" that is the manifest's own, because the
    // capability's id comes later in the text.
    const auto at = text.find(needle);
    if (at == std::string::npos) {
        // Goes in just before the closing brace, so "permissions" with null ends the text with
        // ,"permissions":null}.
        text.insert(text.size() - 1, "," + needle + std::string(value));
        return text;
    }
    // From here the scan looks for the end of the old value: the first comma or closing bracket
    // that lies neither in a string nor in a nested array or object.
    auto end = at + needle.size();
    int depth = 0;
    bool in_string = false;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (in_string) {
            // The character after a backslash is stepped over, so an escaped quote does not end
            // the string early.
            if (c == '\\')
                ++end;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the object around the value, which means
            // that the field was the last one. The capabilities value ends this way: its own
            // brackets bring the depth back to 0, and the next character is the manifest's closing
            // brace.
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0)
            break;
    }
    text.replace(at + needle.size(), end - at - needle.size(), value);
    return text;
}

// Removes a field in two steps. Setting it to 0 first gives it a known text, so the second step
// can find and cut the piece without scanning for the end of the value.
std::string without_field(std::string_view key) {
    std::string text = with_field(key, "0");
    const std::string piece = "\"" + std::string(key) + "\":0";
    const auto at = text.find(piece);
    text.erase(at, piece.size());
    // One neighbouring comma must go too, or the text would no longer be JSON and the parser would
    // complain about that instead of the missing field. Cutting "id" leaves {,"name" and the comma
    // after it goes; for a last field it is the comma before.
    if (text[at] == ',')
        text.erase(at, 1);
    else if (text[at - 1] == ',')
        text.erase(at - 1, 1);
    return text;
}

struct Refusal {
    // Becomes part of the GoogleTest name, so it must be unique in the table and use only letters
    // and digits.
    const char* name;
    std::string text;
    // Compared exactly, separately from the text, because message() does not contain the words
    // that display() puts in front for the kind.
    ErrorKind kind;
    std::string message;  // the message begins with this
};

class ManifestRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(ManifestRefusal, IsRefusedWithItsText) {
    const Refusal& c = GetParam();
    try {
        (void)registry::parse_manifest(c.text);
        FAIL() << "accepted: " << c.text;
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), c.kind) << e.display();
        // Comparing only the beginning lets the table leave out column numbers, which would shift
        // whenever the minimal manifest changed.
        EXPECT_TRUE(e.message().starts_with(c.message)) << e.message();
    }
}

// One character more than the longest id that is accepted; the test of the limits uses 128.
const std::string k129(129, 'a');

// Some rows fix the order of checks. BadIdBeforeBlankName has two faults and must report the id;
// BlankCapabilityBeforeDuplicate has a blank id second and a repeated one third, and must report
// the blank. Others sit just past a limit: 4294967296 is one more than a u32 holds, and
// ArrayTooLong has a fifteenth element after the fourteen fields. NotUtf8 is the one row with the
// kind Io, since bytes that are not text fail before any JSON is read.
INSTANTIATE_TEST_SUITE_P(
    Fields, ManifestRefusal,
    testing::Values(
        Refusal{"NoId", without_field("id"), ErrorKind::Plugin,
                "invalid manifest: missing field `id` at line"},
        Refusal{"NoName", without_field("name"), ErrorKind::Plugin,
                "invalid manifest: missing field `name`"},
        Refusal{"NoVersion", without_field("version"), ErrorKind::Plugin,
                "invalid manifest: missing field `version`"},
        Refusal{"NoHostApi", without_field("host_api"), ErrorKind::Plugin,
                "invalid manifest: missing field `host_api`"},
        Refusal{"NoKind", without_field("kind"), ErrorKind::Plugin,
                "invalid manifest: missing field `kind`"},
        Refusal{"IdNotText", with_field("id", "7"), ErrorKind::Plugin,
                "invalid manifest: invalid type: integer `7`, expected a string at line 1 column"},
        Refusal{"IdNull", with_field("id", "null"), ErrorKind::Plugin,
                "invalid manifest: invalid type: null"},
        Refusal{"UnknownKind", with_field("kind", R"("native")"), ErrorKind::Plugin,
                "invalid manifest: unknown variant `native`, expected `wasm` or `skill`"},
        Refusal{"UnknownPermission", with_field("permissions", R"(["camera"])"), ErrorKind::Plugin,
                "invalid manifest: unknown variant `camera`, expected one of `ai_inference`, "
                "`documents_read`, `documents_write`, `clipboard_read`, `clipboard_write`, "
                "`fs_read_scoped`, `fs_write_scoped`, `network_hosts`, `storage_local`, "
                "`notifications`"},
        Refusal{"PermissionsNull", with_field("permissions", "null"), ErrorKind::Plugin,
                "invalid manifest: invalid type: null, expected a sequence"},
        Refusal{"CapabilitiesNull", with_field("capabilities", "null"), ErrorKind::Plugin,
                "invalid manifest: invalid type: null"},
        Refusal{"RequirementNull", with_field("model_requirement", "null"), ErrorKind::Plugin,
                "invalid manifest: invalid type: null"},
        Refusal{"PreferredNull", with_field("model_requirement", R"({"preferred_model_ids":null})"),
                ErrorKind::Plugin, "invalid manifest: invalid type: null"},
        Refusal{"ContextTooLarge",
                with_field("model_requirement", R"({"min_context_length":4294967296})"),
                ErrorKind::Plugin,
                "invalid manifest: invalid value: integer `4294967296`, expected u32"},
        Refusal{"ContextNegative", with_field("model_requirement", R"({"min_context_length":-1})"),
                ErrorKind::Plugin, "invalid manifest: invalid value: integer `-1`"},
        Refusal{"ContextFraction", with_field("model_requirement", R"({"min_context_length":1.5})"),
                ErrorKind::Plugin, "invalid manifest: invalid type: floating point `1.5`"},
        Refusal{"DuplicateKey", R"({"id":"a","name":"x","name":"y"})", ErrorKind::Plugin,
                "invalid manifest: duplicate field `name` at line 1 column"},
        Refusal{"ByteOrderMark", "\xEF\xBB\xBF" + minimal(), ErrorKind::Plugin,
                "invalid manifest: expected value at line 1 column"},
        Refusal{"NotUtf8", minimal() + "\xFF", ErrorKind::Io, "stream did not contain valid UTF-8"},
        Refusal{"SecondValue", minimal() + " {}", ErrorKind::Plugin,
                "invalid manifest: trailing characters at line 1 column"},
        Refusal{"EndsEarly", R"({"id":"my-tool",)", ErrorKind::Plugin,
                "invalid manifest: EOF while parsing"},
        Refusal{"NotJson", "plugin", ErrorKind::Plugin, "invalid manifest: expected value"},
        Refusal{"ArrayTooShort", R"(["my-tool","Tools","1.0.0","0.2"])", ErrorKind::Plugin,
                "invalid manifest: invalid length 4"},
        Refusal{
            "ArrayTooLong",
            R"(["a","T","1.0.0","0.2","skill",null,null,null,null,null,[],[{"id":"r","title":""}],{},null,1])",
            ErrorKind::Plugin, "invalid manifest: trailing characters"},
        Refusal{"IdEmpty", with_field("id", R"("")"), ErrorKind::Plugin,
                "plugin id: invalid input: empty path component"},
        Refusal{"IdTooLong", with_field("id", "\"" + k129 + "\""), ErrorKind::Plugin,
                "plugin id: invalid input: path component too long"},
        Refusal{"IdHidden", with_field("id", R"(".hidden")"), ErrorKind::Plugin,
                "plugin id: invalid input: unsafe path component: .hidden"},
        Refusal{"IdDotDot", with_field("id", R"("..")"), ErrorKind::Plugin,
                "plugin id: invalid input: unsafe path component: .."},
        Refusal{"IdSlash", with_field("id", R"("a/b")"), ErrorKind::Plugin,
                "plugin id: invalid input: path separator in component: a/b"},
        Refusal{"IdBackslash", with_field("id", R"("a\\b")"), ErrorKind::Plugin,
                "plugin id: invalid input: path separator in component: a\\b"},
        Refusal{"IdBlank", with_field("id", R"("my plugin")"), ErrorKind::Plugin,
                "plugin id may only contain letters, digits, '-', '_' and '.': my plugin"},
        Refusal{"IdNonAscii", with_field("id", R"("ü")"), ErrorKind::Plugin,
                "plugin id may only contain letters, digits, '-', '_' and '.': ü"},
        Refusal{"IdOfTheRegistryFile", with_field("id", R"("registry.json.bak")"),
                ErrorKind::Plugin, "plugin id is reserved for the registry: registry.json.bak"},
        Refusal{
            "BadIdBeforeBlankName",
            R"({"id":"","name":" ","version":"1.0.0","host_api":"0.2","kind":"skill","capabilities":[{"id":"r","title":""}]})",
            ErrorKind::Plugin, "plugin id: "},
        Refusal{"NameBlank", with_field("name", R"(" \t ")"), ErrorKind::Plugin,
                "plugin name must not be empty"},
        Refusal{"VersionShort", with_field("version", R"("1.0")"), ErrorKind::Plugin,
                "plugin version: "},
        Refusal{"VersionWithV", with_field("version", R"("v1.0.0")"), ErrorKind::Plugin,
                "plugin version: "},
        Refusal{"HostApiEmpty", with_field("host_api", R"("")"), ErrorKind::Plugin,
                "host_api range: "},
        Refusal{"WasmWithoutEntry", minimal("wasm"), ErrorKind::Plugin,
                "wasm plugins must declare an entrypoint"},
        Refusal{"WasmEmptyEntry", minimal("wasm", R"(,"entrypoint":"")"), ErrorKind::Plugin,
                "wasm plugins must declare an entrypoint"},
        Refusal{"NoCapability", with_field("capabilities", "[]"), ErrorKind::Plugin,
                "plugin must declare at least one capability"},
        Refusal{"BlankCapabilityBeforeDuplicate",
                with_field(
                    "capabilities",
                    R"([{"id":"run","title":""},{"id":"  ","title":""},{"id":"run","title":""}])"),
                ErrorKind::Plugin, "capability id must not be empty"},
        Refusal{"DuplicateCapability",
                with_field("capabilities", R"([{"id":"run","title":""},{"id":"run","title":""}])"),
                ErrorKind::Plugin, "duplicate capability id: run"},
        Refusal{"CapabilityWithoutTitle", with_field("capabilities", R"([{"id":"run"}])"),
                ErrorKind::Plugin, "invalid manifest: missing field `title`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Manifest, MinimalSkillTakesEveryDefault) {
    const PluginManifest m = registry::parse_manifest(minimal());
    EXPECT_EQ(m.id, "my-tool");
    EXPECT_EQ(m.kind, PluginKind::Skill);
    // Each of these is optional, and the condition is true as soon as one of them has a value.
    EXPECT_FALSE(m.entrypoint || m.description || m.sha256);
    EXPECT_TRUE(m.permissions.empty());
    // A missing model_requirement reads the same as an empty one, although an explicit null is
    // refused in the table above.
    EXPECT_EQ(m.model_requirement, PluginModelRequirement{});
    ASSERT_EQ(m.capabilities.size(), 1u);
    EXPECT_EQ(m.capabilities[0], (PluginCapability{"run", "Run", std::nullopt, std::nullopt}));
}

TEST(Manifest, AcceptsValuesAtTheirLimits) {
    const std::string id128(128, 'x');
    // Several of these are near neighbours of a refused text. An entrypoint of one blank passes
    // where an empty one does not, null is fine for the description but not for the permissions,
    // and capability ids that differ only in case or by a leading blank are not duplicates.
    for (
        const std::string& text : {
            // The numbers further down are the largest that fit: 4294967295 for 32 bits and
            // 18446744073709551615 for 64. Unknown keys are ignored both at the top level and
            // inside model_requirement.
            with_field("id", "\"" + id128 + "\""),
            with_field("id", R"("my-plugin_1.0")"),
            with_field("name", R"(" Tools ")"),
            with_field("version", R"("1.0.0-beta.1+build.5")"),
            with_field("host_api", R"("0.1")"),
            with_field("description", "null"),
            with_field("unknown", R"({"deep":[1,2]})"),
            minimal("wasm", R"(,"entrypoint":" ")"),
            with_field(
                "capabilities",
                R"([{"id":"run","title":""},{"id":"Run","title":""},{"id":" run","title":""}])"),
            with_field(
                "model_requirement",
                R"({"min_context_length":4294967295,"min_memory_bytes":18446744073709551615,"x":1})"),
            with_field("model_requirement", R"({"min_context_length":null})"),
        }) {
        EXPECT_NO_THROW((void)registry::parse_manifest(text)) << text;
    }
    // Blanks matter only to the check for an empty name. The stored name keeps them, so code that
    // displays it has to expect them.
    EXPECT_EQ(registry::parse_manifest(with_field("name", R"(" Tools ")")).name, " Tools ");
    // An id at the limit is kept whole, not cut short.
    EXPECT_EQ(registry::parse_manifest(with_field("id", "\"" + id128 + "\"")).id, id128);
}

TEST(Manifest, KeepsRepeatedPermissionsAndReadsWordObjects) {
    // A permission may be written as a word or as an object with that word as its key and null as
    // its value. Both forms give the same result, here storage_local twice.
    const PluginManifest m = registry::parse_manifest(
        with_field("permissions", R"(["storage_local",{"storage_local":null},"ai_inference"])"));
    // The list keeps its order and its repeats, so code that counts or shows permissions cannot
    // assume that they are unique.
    EXPECT_EQ(m.permissions,
              (std::vector<Permission>{Permission::StorageLocal, Permission::StorageLocal,
                                       Permission::AiInference}));
    EXPECT_EQ(registry::parse_manifest(with_field("kind", R"({"skill":null})")).kind,
              PluginKind::Skill);
}

TEST(Manifest, ArrayFormReadsLikeTheObjectForm) {
    const std::string object =
        R"({"id":"a","name":"A","version":"1.0.0","host_api":"0.2","kind":"wasm","description":"d",)"
        R"("author":null,"license":"MIT","homepage":null,"entrypoint":"m.wasm",)"
        R"("permissions":["clipboard_read"],"capabilities":[{"id":"r","title":"R","entry":"go"}],)"
        R"("model_requirement":{"min_context_length":2048},"sha256":"ab"})";
    // In the array form the position decides the field, so the two nulls stand for the author and
    // the homepage. The capability needs a null in third place, for a field the object leaves out,
    // to reach its entry. The model requirement may stop after its first value, whereas a manifest
    // of only four elements is refused.
    const std::string array =
        R"(["a","A","1.0.0","0.2","wasm","d",null,"MIT",null,"m.wasm",["clipboard_read"],)"
        R"([["r","R",null,"go"]],[2048],"ab"])";
    // Compares the whole manifests, so two fields swapped in the array form would show up here.
    EXPECT_EQ(registry::parse_manifest(object), registry::parse_manifest(array));
}

TEST(Manifest, ConvertsPermissionsBothWays) {
    for (std::size_t i = 0; i < kPermissionCount; ++i) {
        // The cast expects the permissions to be numbered from 0 without gaps and kPermissionCount
        // to match them. A new permission without a word of its own would fail the round trip
        // below.
        const auto p = static_cast<Permission>(i);
        EXPECT_EQ(permission_from_word(permission_word(p)), p);
        EXPECT_EQ(permission_index(p), i);
        EXPECT_EQ(permission_key(p), "permission." + std::string(permission_word(p)));
    }
    EXPECT_EQ(permission_name(Permission::NetworkHosts), "NetworkHosts");
    // The name and the word are two spellings, NetworkHosts and network_hosts, and only the word
    // is accepted when reading.
    EXPECT_FALSE(permission_from_word("NetworkHosts"));
    EXPECT_EQ(kind_from_word(kind_word(PluginKind::Wasm)), PluginKind::Wasm);
}

class ManifestFile : public testing::Test {
protected:
    sorvanel::test_support::ScratchFolder folder{"manifest"};
};

TEST_F(ManifestFile, MissingFolderOrSpecialFileIsNoManifest) {
    // The same text is expected whether the file is absent or something else bears its name, so
    // callers need to handle a single case.
    const auto expect_missing = [&] {
        try {
            (void)registry::read_manifest(folder.path());
            FAIL();
        } catch (const CoreError& e) {
            EXPECT_EQ(e.display(), "plugin error: package is missing sorvanel-plugin.json");
        }
    };
    expect_missing();
    std::filesystem::create_directory(folder / "sorvanel-plugin.json");
    expect_missing();
    // The folder has to go first, since mkfifo fails when the name is already taken.
    std::filesystem::remove(folder / "sorvanel-plugin.json");
    // A FIFO would block a plain open until a writer came.
    ASSERT_EQ(::mkfifo((folder / "sorvanel-plugin.json").c_str(), 0600), 0);
    // The fixture never opens the FIFO for writing, so a reader that waited for a writer would
    // hang here.
    expect_missing();
}

TEST_F(ManifestFile, ReadsAtMostOneMebibyte) {
    std::string text = minimal();
    folder.write("sorvanel-plugin.json", text);
    // The small file is read first, to show that the manifest is valid before it is padded.
    EXPECT_EQ(registry::read_manifest(folder.path()).id, "my-tool");
    // The padding alone is as long as the limit, so the rest of the text takes the file over it.
    // It stays valid JSON with an unknown key, which is otherwise ignored, so the size is the only
    // ground for refusal.
    text.insert(text.size() - 1, ",\"pad\":\"" + std::string(kMaxManifestBytes, 'p') + "\"");
    folder.write("sorvanel-plugin.json", text);
    try {
        (void)registry::read_manifest(folder.path());
        FAIL();
    } catch (const CoreError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Plugin);
        EXPECT_NE(e.message().find("is larger than 1048576 bytes"), std::string::npos)
            << e.message();
    }
}

}  // namespace

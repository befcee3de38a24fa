/*
 * Builds the built-in list of downloadable models from a fixed table and looks single models up by
 * id. entries() creates the raw rows, descriptor_of turns each row into a ModelDescriptor with a
 * download address under the hub base, and builtin_catalog collects them in table order;
 * find_catalog_entry searches that same list. Nothing is cached, so a caller owns what it gets and
 * may change it. With SORVANEL_TESTING defined, the hub base and one entry's size and digest can
 * be replaced; both replacements are shared state behind g_hub_mutex, which hub_base locks itself
 * and must therefore not be called with it held.
 */
#include "sorvanel/models/catalog.hpp"

#include "sorvanel/core/units.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace sorvanel::models::catalog {
namespace {

using Q = Quantization;
using U = UseCase;
using T = ThinkingMode;

// Sampling sets shared by several entries; a member not named carries no
// recommendation.
Sampling set_a() { return {1.0f, 0.95f, 64, std::nullopt, std::nullopt, 1.0f}; }
// Members are filled by position, temperature first, so the nullopt placeholders have to stay in
// place: dropping one would shift a later value into another setting, and between float members
// that still compiles.
Sampling set_b() {
    return {0.1f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}
// The 0.0f here is a recommendation of zero, which is not the same as nullopt.
Sampling set_c() { return {0.7f, 0.8f, 20, 0.0f, 1.5f, 1.0f}; }
// Differs from set_c in the first two values only, 1.0 and 0.95 in place of 0.7 and 0.8. The
// entries that use set_c for plain answers pass this one as sampling_thinking.
Sampling set_d() { return {1.0f, 0.95f, 20, 0.0f, 1.5f, 1.0f}; }
Sampling set_e() { return {1.0f, 0.95f, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }
Sampling set_f() {
    return {0.15f, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

std::vector<std::string> publisher_list_11() {
    return {"en", "fr", "es", "de", "it", "pt", "nl", "zh", "ja", "ko", "ar"};
}
// Has the languages of publisher_list_11 plus "cs", in another order. A new vector is made per
// call, so each entry owns its list and descriptor_of can move it out.
std::vector<std::string> publisher_list_12() {
    return {"en", "de", "es", "fr", "ja", "pt", "ar", "cs", "it", "ko", "nl", "zh"};
}

// Stored unchanged as verified_with. Eleven entries share this text, so an entry that is checked
// again needs another constant; editing this one would change the statement for all of them.
constexpr std::string_view kCheckedNov10 = "2026-11-10, llama.cpp b11789";
constexpr std::string_view kCheckedNov11 = "2026-11-11, llama.cpp b11789";

// One table row. The string_view members point at literals, which live as long as the program, so
// a row can be moved about freely; descriptor_of copies them into strings. Rows are filled by
// position and most neighbours have the same type, so two swapped texts, such as repository and
// revision, would compile without a word.
struct Entry {
    std::string_view id;
    std::string_view name;
    std::string_view publisher;
    std::string_view parameters;
    Quantization quantization;
    // Exact length in bytes, kept in 64 bits because several files are larger than 4294967295
    // bytes.
    std::uint64_t file_size_bytes;
    // In MiB, unlike the file size. It is set per model and cannot be worked out from the file
    // size: the row with a 5347917952 byte file asks for 6750, the one with 6169341984 bytes for
    // only 6550.
    std::uint64_t min_memory_mib;
    std::string_view sha256;
    std::string_view repository;
    std::string_view revision;
    std::string_view file_name;
    std::vector<std::string> languages;
    std::vector<UseCase> use_cases;
    ModelProfile profile;
};

// Puts a ModelProfile together from the facts of one row. Either sampling set may be nullopt, and
// language_count is nullopt when no number is given. The caveat is a key such as
// "models.caveat.weak_uk", not text to show. In the table it goes with the verified list: of en,
// de, ru and uk, the ones not verified are those the caveat names, and a row with all four has
// none. Change both together.
ModelProfile profile(T thinking, std::optional<Sampling> sampling,
                     std::optional<Sampling> sampling_thinking,
                     std::optional<std::uint32_t> language_count, std::vector<std::string> verified,
                     std::string_view verified_with, std::optional<std::string> caveat) {
    ModelProfile p;
    p.thinking = thinking;
    p.sampling = sampling;
    p.sampling_thinking = sampling_thinking;
    p.publisher_language_count = language_count;
    p.verified_languages = std::move(verified);
    p.verified_with = std::string(verified_with);
    p.caveat = std::move(caveat);
    return p;
}

// Builds the whole table anew on each call, because the rows own vectors that descriptor_of
// empties by moving. The ids must stay distinct, as find_catalog_entry stops at the first match.
std::vector<Entry> entries() {
    const auto none = std::nullopt;
    std::vector<Entry> e;
    // Matches the number of rows below. A wrong number would cost a reallocation or some spare
    // room, not correctness.
    e.reserve(13);
    e.push_back(
        {"gemma-4-e2b-it-q4_k_m",
         "Gemma 4 E2B",
         "Google (GGUF by quenmora)",
         "5.1B (2.3B effective)",
         Q::Q4KM,
         3462680032,
         3700,
         "923c4c86177d2ee173a7f5b4fa3d0ac65f5962ab15e6d6a5bc250aec4fd7bf7e",
         "quenmora/google_gemma-4-E2B-it-GGUF",
         "81012ba3538e061d5ee003f11f25335b17f82e2d",
         "google_gemma-4-E2B-it-Q4_K_M.gguf",
         {},
         {U::GeneralChat, U::Multilingual, U::LowResource},
         profile(T::Optional, set_a(), none, 35, {"en", "de", "ru", "uk"}, kCheckedNov10, none)});
    // Where the languages are listed by name, the separate count stays none; the rows that do give
    // a count leave the list empty.
    e.push_back({"ministral-3-3b-instruct-2512-q4_k_m",
                 "Ministral 3 3B Instruct",
                 "Mistral AI",
                 "3.4B",
                 Q::Q4KM,
                 2147023008,
                 3200,
                 "9ed150d4367e68df0ac8e1540f6ddc65b42d0ee26378329d1ecbca60f93fc5f8",
                 "mistralai/Ministral-3-3B-Instruct-2512-GGUF",
                 "eb599d408350ea2bb60452cb86be7c7b2fc28227",
                 "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf",
                 publisher_list_11(),
                 {U::GeneralChat, U::Multilingual},
                 profile(T::No, set_b(), none, none, {"en", "de"}, kCheckedNov10,
                         "models.caveat.weak_ru_uk")});
    // Thinking is optional and the two modes have different recommendations, so both sets are
    // given: set_c without thinking, set_d with it. 201 is the publisher's language count; the
    // languages themselves are not listed.
    e.push_back({"qwen3.5-4b-q4_k_m",
                 "Qwen3.5 4B",
                 "Alibaba Qwen (GGUF by quenmora)",
                 "4B",
                 Q::Q4KM,
                 3013027808,
                 3500,
                 "13c16f426047e2de38cd075bdade4a7bcbc8c774384876f677740cda65f8a983",
                 "quenmora/Qwen_Qwen3.5-4B-GGUF",
                 "4168f45a16a1290d65a4ec0fa312ae917a4c15d6",
                 "Qwen_Qwen3.5-4B-Q4_K_M.gguf",
                 {},
                 {U::GeneralChat, U::Multilingual, U::Reasoning, U::Translation},
                 profile(T::Optional, set_c(), set_d(), 201, {"en", "de", "ru", "uk"},
                         kCheckedNov10, none)});
    e.push_back({"gemma-4-e4b-it-q4_k_m",
                 "Gemma 4 E4B",
                 "Google (GGUF by quenmora)",
                 "8B (4.5B effective)",
                 Q::Q4KM,
                 5405170144,
                 5650,
                 "d35a3aa7a6d47de237fd488bb6f7f3efd62908d828f85a63da0ee93acdbefe9f",
                 "quenmora/google_gemma-4-E4B-it-GGUF",
                 "029e94146666900b08caf49a3b47b413dfa8ec66",
                 "google_gemma-4-E4B-it-Q4_K_M.gguf",
                 {},
                 {U::GeneralChat, U::Multilingual, U::Writing, U::Translation},
                 profile(T::Optional, set_a(), none, 35, {"en", "de", "ru"}, kCheckedNov10,
                         "models.caveat.weak_uk")});
    e.push_back({"ministral-3-8b-instruct-2512-q4_k_m",
                 "Ministral 3 8B Instruct",
                 "Mistral AI",
                 "8.9B",
                 Q::Q4KM,
                 5198911904,
                 6400,
                 "33e7a72cf5e6e2cfc2f2847075acc013d68bba023e35310cef86b5cf8fdca761",
                 "mistralai/Ministral-3-8B-Instruct-2512-GGUF",
                 "0102285ad796bd99af90f58de616092e5630e970",
                 "Ministral-3-8B-Instruct-2512-Q4_K_M.gguf",
                 publisher_list_11(),
                 {U::GeneralChat, U::Multilingual, U::Writing},
                 profile(T::No, set_b(), none, none, {"en", "de", "uk"}, kCheckedNov10,
                         "models.caveat.weak_ru")});
    // Thinking can be switched on here too, but there is no second set, so sampling_thinking stays
    // empty and is not filled from set_e.
    e.push_back({"granite-4.2-8b-q4_k_m",
                 "Granite 4.2 8B",
                 "IBM",
                 "8B",
                 Q::Q4KM,
                 5347917952,
                 6750,
                 "16a9369d0805f80b7377d25d87f937a90c05dc04ad79173a52001e42c9aab311",
                 "ibm-granite/granite-4.2-8b-GGUF",
                 "93f3f6a8938ee922b784cf4e5b4203cd3428df8f",
                 "granite-4.2-8b-Q4_K_M.gguf",
                 publisher_list_12(),
                 {U::GeneralChat, U::Reasoning, U::Programming, U::Multilingual},
                 profile(T::Optional, set_e(), none, none, {"en", "de"}, kCheckedNov10,
                         "models.caveat.weak_ru_uk")});
    e.push_back({"qwen3.5-9b-q4_k_m",
                 "Qwen3.5 9B",
                 "Alibaba Qwen (GGUF by quenmora)",
                 "9B",
                 Q::Q4KM,
                 6169341984,
                 6550,
                 "d784ce9eda1a5a7b51e8f705a9e6310844bf4f173654d115823c775fdea56d43",
                 "quenmora/Qwen_Qwen3.5-9B-GGUF",
                 "182be2fd6c7bc44887d88a91cb03ff009cc9f549",
                 "Qwen_Qwen3.5-9B-Q4_K_M.gguf",
                 {},
                 {U::GeneralChat, U::Multilingual, U::Reasoning, U::Programming, U::Translation},
                 profile(T::Optional, set_c(), set_d(), 201, {"en", "de", "ru", "uk"},
                         kCheckedNov10, none)});
    e.push_back(
        {"gemma-4-12b-it-q4_k_m",
         "Gemma 4 12B",
         "Google (GGUF by quenmora)",
         "12B",
         Q::Q4KM,
         7662533088,
         8250,
         "3962624dcd25b947d889dc9ae1bf275b61db6cd4dbe694057f34fffef1671509",
         "quenmora/gemma-4-12B-it-GGUF",
         "2ae7d41be21ca62de00a2d320ee9cec50daa3aa6",
         "gemma-4-12B-it-Q4_K_M.gguf",
         {},
         {U::GeneralChat, U::Multilingual, U::Writing, U::Translation, U::Reasoning},
         profile(T::Optional, set_a(), none, 35, {"en", "de", "ru", "uk"}, kCheckedNov10, none)});
    e.push_back(
        {"ministral-3-14b-instruct-2512-q4_k_m",
         "Ministral 3 14B Instruct",
         "Mistral AI",
         "14B",
         Q::Q4KM,
         8239593024,
         9500,
         "824e0f3373e69b84f2cae46fdcb9bd1ebc6ab3bfc7acc125d818b7b8178cc613",
         "mistralai/Ministral-3-14B-Instruct-2512-GGUF",
         "74fac473c43357d7fb2671713608183cc72496d0",
         "Ministral-3-14B-Instruct-2512-Q4_K_M.gguf",
         publisher_list_11(),
         {U::GeneralChat, U::Multilingual, U::Writing},
         profile(T::No, set_b(), none, none, {"en", "de", "ru", "uk"}, kCheckedNov10, none)});
    // The only file outside the seven named schemes: MXFP4.
    e.push_back({"gpt-oss-20b-mxfp4",
                 "gpt-oss 20B",
                 "OpenAI (GGUF by quenmora)",
                 "21B (3.6B active)",
                 Q::Other,
                 12109565760,
                 12100,
                 "75acd89545d50126692df2116bc3fdf700408b4be1d74d58e8eed13bca028f17",
                 "quenmora/openai_gpt-oss-20b-GGUF",
                 "e39ba3aa000c47c83dacdc9e1ca2c9dd0808c205",
                 "openai_gpt-oss-20b-MXFP4.gguf",
                 {},
                 {U::Reasoning, U::GeneralChat, U::Programming},
                 profile(T::Always, none, none, none, {"en", "de", "ru"}, kCheckedNov10,
                         "models.caveat.weak_uk")});
    // Gives neither a language list nor a count, so model_facts hands languages_undocumented an
    // empty list and a profile without a number.
    e.push_back(
        {"devstral-small-2-24b-instruct-2512-q4_k_m",
         "Devstral Small 2 24B",
         "Mistral AI (GGUF by quenmora)",
         "24B",
         Q::Q4KM,
         14334438272,
         15400,
         "bfd11c8679c6b81eb43763505465d7dcfa72e460ab1c220ecc235a3efadd7f7f",
         "quenmora/mistralai_Devstral-Small-2-24B-Instruct-2512-GGUF",
         "027695770ae1de77c2f6fb19f8e1ba9d65fcd15d",
         "mistralai_Devstral-Small-2-24B-Instruct-2512-Q4_K_M.gguf",
         {},
         {U::Programming},
         profile(T::No, set_f(), none, none, {"en", "de", "ru", "uk"}, kCheckedNov10, none)});
    e.push_back(
        {"gemma-4-26b-a4b-it-q4_k_m",
         "Gemma 4 26B A4B",
         "Google (GGUF by quenmora)",
         "26B (4B active)",
         Q::Q4KM,
         17035039872,
         17350,
         "a07f72221e8e3f77455ab0d7f7652d01a9f63c262b954aa6932a53275a0e895a",
         "quenmora/google_gemma-4-26B-A4B-it-GGUF",
         "10f3b41bcf8d3047f4e136e7197ffc2dd1654c9d",
         "google_gemma-4-26B-A4B-it-Q4_K_M.gguf",
         {},
         {U::GeneralChat, U::Multilingual, U::Writing, U::Reasoning},
         profile(T::Optional, set_a(), none, 35, {"en", "de", "ru", "uk"}, kCheckedNov11, none)});
    // The memory figure looks smaller than the file but is not: 21900 MiB are 22963814400 bytes
    // against a file of 22285080192.
    e.push_back({"qwen3.6-35b-a3b-q4_k_m",
                 "Qwen3.6 35B A3B",
                 "Alibaba Qwen (GGUF by quenmora)",
                 "35B (3B active)",
                 Q::Q4KM,
                 22285080192,
                 21900,
                 "b46fedd33e0bfb0cae308aa3c158d0a4b2c4a1d2185a1ed6f093cdaf39064772",
                 "quenmora/Qwen_Qwen3.6-35B-A3B-GGUF",
                 "5c2410d71524f4f72b023ce8daf7a80528226d5f",
                 "Qwen_Qwen3.6-35B-A3B-Q4_K_M.gguf",
                 {},
                 {U::GeneralChat, U::Programming, U::Reasoning, U::Multilingual},
                 profile(T::Optional, set_c(), set_d(), none, {"en", "de", "ru", "uk"},
                         kCheckedNov11, none)});
    return e;
}

// Takes the row by value because it moves the lists out of it. The hub must come without a
// trailing slash, since one is added before the repository; the rest of the address is the
// repository, "/resolve/", the revision and the file name.
ModelDescriptor descriptor_of(Entry entry, const std::string& hub) {
    ModelDescriptor d;
    d.id = std::string(entry.id);
    d.name = std::string(entry.name);
    d.publisher = std::string(entry.publisher);
    d.parameters = std::string(entry.parameters);
    d.quantization = entry.quantization;
    // The context length and the license are the same for the whole catalog. A model that differs
    // in either needs a member of its own in Entry.
    d.context_length = 32768;
    d.file_size_bytes = entry.file_size_bytes;
    // The row's MiB become bytes here, in 64 bits: 3700 turns into 3879731200.
    d.min_memory_bytes = entry.min_memory_mib * core::kMiB;
    d.license = "Apache-2.0";
    d.source = ModelSource::Catalog;
    d.sha256 = std::string(entry.sha256);
    // Pinned to a full commit id, so the address always names the bytes whose
    // size and digest are given here.
    d.download_url = hub + "/" + std::string(entry.repository) + "/resolve/" +
                     std::string(entry.revision) + "/" + std::string(entry.file_name);
    d.languages = std::move(entry.languages);
    d.use_cases = std::move(entry.use_cases);
    d.profile = std::move(entry.profile);
    return d;
}

#ifdef SORVANEL_TESTING
std::mutex g_hub_mutex;
std::optional<std::string> g_hub_override;  // guarded by g_hub_mutex
// Replacement size and digest for the one entry whose id is equal to this one. An id that is not
// in the catalog changes nothing.
struct EntryFile {
    std::string id;
    std::uint64_t size = 0;
    std::string sha256;
};
std::optional<EntryFile> g_entry_file;  // guarded by g_hub_mutex
#endif

}  // namespace

// Returns the base that every download address starts with. In test builds the override wins, then
// a SORVANEL_TEST_HUB_BASE that is set and not empty, then the default; other builds go straight
// to the default. The result is a copy, so it stays valid after the lock is released.
std::string hub_base() {
#ifdef SORVANEL_TESTING
    std::lock_guard lock(g_hub_mutex);
    if (g_hub_override) return *g_hub_override;
    if (const char* env = std::getenv("SORVANEL_TEST_HUB_BASE"); env && *env) return env;
#endif
    return std::string(kDefaultHubBase);
}

#ifdef SORVANEL_TESTING
// An empty base removes the override, so hub_base looks at the environment variable again. Lists
// that were already built keep their old addresses.
void set_hub_base_for_testing(std::string base) {
    std::lock_guard lock(g_hub_mutex);
    if (base.empty())
        g_hub_override.reset();
    else
        g_hub_override = std::move(base);
}

// An empty id removes the replacement, and the other two arguments are then ignored. The download
// address and the memory figure of the entry are left as they are.
void set_entry_file_for_testing(std::string id, std::uint64_t size, std::string sha256) {
    std::lock_guard lock(g_hub_mutex);
    if (id.empty())
        g_entry_file.reset();
    else
        g_entry_file = EntryFile{std::move(id), size, std::move(sha256)};
}
#endif

// Works on any descriptor, not just those of the catalog, since it reads nothing but its argument.
core::ModelFacts model_facts(const ModelDescriptor& descriptor) {
    return {descriptor.id, descriptor.file_size_bytes, descriptor.min_memory_bytes,
            core::languages_undocumented(descriptor.languages, descriptor.profile)};
}

std::vector<ModelDescriptor> builtin_catalog() {
    // Read once before the loop, so all entries share one base even if the override changes
    // meanwhile. It also has to come before the lock below: hub_base takes the same mutex, and
    // std::mutex cannot be locked twice by one thread.
    const std::string hub = hub_base();
    std::vector<ModelDescriptor> out;
    out.reserve(13);
    for (auto& entry : entries()) out.push_back(descriptor_of(std::move(entry), hub));
#ifdef SORVANEL_TESTING
    std::lock_guard lock(g_hub_mutex);
    for (auto& d : out)
        if (g_entry_file && d.id == g_entry_file->id) {
            // Size and digest are replaced together because they describe the same bytes; changing
            // one alone would leave an entry that no file can match.
            d.file_size_bytes = g_entry_file->size;
            d.sha256 = g_entry_file->sha256;
        }
#endif
    return out;
}

// Compares ids exactly, including case, and answers nullopt for an unknown one. Every call builds
// the full catalog, so a caller with many ids does better to fetch the list once. The match can be
// moved out because the list is a temporary that lives until the loop ends.
std::optional<ModelDescriptor> find_catalog_entry(std::string_view id) {
    for (auto& entry : builtin_catalog())
        if (entry.id == id) return std::move(entry);
    return std::nullopt;
}

}  // namespace sorvanel::models::catalog

#pragma once

// What one model of the library is: its descriptor with the profile inside,
// the enumerations it uses, and the outcome of checking a model file against
// the digest the descriptor trusts.
//
// A descriptor has one JSON form, used both pretty-printed in sidecar files
// and compact towards the interface: every member in declared order, every
// member every time (absent values as null), single-precision values in their
// shortest form. The reader is strict where a silent guess would hide damage
// (a repeated member, an integer too wide, an unknown enumeration word) and
// lenient where a later version may have added something (unknown members are
// skipped).

#include "sorvanel/core/json.hpp"
#include "sorvanel/core/thinking.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models {

// The profile records are shared with the request rules of the core library.
using core::ModelProfile;
using core::Sampling;
using core::ThinkingMode;

// Declared order is the order in which error messages list the words.
enum class Quantization { Q2K, Q3KM, Q4KM, Q5KM, Q6K, Q80, F16, Other };
enum class ModelSource { Catalog, Imported, Link };
enum class UseCase {
    GeneralChat,
    Programming,
    Writing,
    Translation,
    Reasoning,
    Multilingual,
    LowResource
};

std::string_view quantization_word(Quantization value);  // "q2_k" … "f16", "other"
std::string_view source_word(ModelSource value);         // "catalog", "imported", "link"
std::string_view use_case_word(UseCase value);           // "general_chat" … "low_resource"

struct ModelDescriptor {
    std::string id;  // unique in the library; the store derives the file name from it
    std::string name;
    std::optional<std::string> publisher;
    std::optional<std::string> parameters;  // display text, "5.1B (2.3B effective)"
    Quantization quantization = Quantization::Other;
    std::optional<std::uint32_t> context_length;
    std::optional<std::uint64_t> file_size_bytes;
    std::optional<std::uint64_t> min_memory_bytes;
    std::optional<std::string> license;  // SPDX identifier
    ModelSource source = ModelSource::Imported;
    std::optional<std::string> sha256;        // expected digest; compared without regard to case
    std::optional<std::string> download_url;  // pinned file address on the model hub
    std::vector<std::string> languages;       // the publisher's codes, in the publisher's order
    std::vector<UseCase> use_cases;
    ModelProfile profile;

    bool operator==(const ModelDescriptor&) const = default;
};

// The result of hashing a model file and comparing it with the digest its
// descriptor trusts. `computed` is always 64 lower-case hexadecimal digits.
struct VerifyOutcome {
    enum class Kind { Verified, Mismatch, NoTrustedChecksum };

    Kind kind = Kind::NoTrustedChecksum;
    std::string computed;
    std::string expected;  // Mismatch only: the descriptor's digest exactly as stored

    static VerifyOutcome verified(std::string computed) {
        return {Kind::Verified, std::move(computed), {}};
    }
    static VerifyOutcome mismatch(std::string expected, std::string computed) {
        return {Kind::Mismatch, std::move(computed), std::move(expected)};
    }
    static VerifyOutcome no_trusted_checksum(std::string computed) {
        return {Kind::NoTrustedChecksum, std::move(computed), {}};
    }

    bool operator==(const VerifyOutcome&) const = default;
};

// ---- JSON ---------------------------------------------------------------------------------

core::json::Json sampling_to_json(const Sampling& sampling);
core::json::Json profile_to_json(const ModelProfile& profile);
core::json::Json descriptor_to_json(const ModelDescriptor& descriptor);
// {"result": "verified", "sha256"} / {"result": "mismatch", "expected", "actual"} /
// {"result": "no_trusted_checksum", "actual"}
core::json::Json verify_outcome_to_json(const VerifyOutcome& outcome);

// Each reader takes the record's object and throws core::json::JsonError with
// the reader's standard wording ("missing field `source`", "duplicate field
// `id`", "unknown variant `q4_0`, expected one of …"). A repeated member is
// refused by the parse (RepeatedKeys::Refuse) or, when the parse kept the
// last of the repeats, by the object reader for each member it reads.
Sampling read_sampling(const core::json::ObjectReader& object);
ModelProfile read_profile(const core::json::ObjectReader& object);
ModelDescriptor read_descriptor(const core::json::ObjectReader& object);

}  // namespace sorvanel::models

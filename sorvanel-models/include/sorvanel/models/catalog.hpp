#pragma once

// The built-in catalogue: thirteen models the program offers for download,
// each pinned to one revision of one file on the model hub with its exact
// size and digest. The list is part of the program; no file or request
// supplies it. Every call builds it afresh, so callers may keep or change what
// they receive, and any thread may call at any time.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/models/descriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::models::catalog {

// The hub's scheme and host at the start of every "download_url".
inline constexpr std::string_view kDefaultHubBase = "https://huggingface.co";

// The thirteen entries, in catalogue order.
std::vector<ModelDescriptor> builtin_catalog();

// The first entry whose id equals `id` byte for byte (letter case counts).
std::optional<ModelDescriptor> find_catalog_entry(std::string_view id);

// What the fit and recommendation rules read of a model's descriptor.
core::ModelFacts model_facts(const ModelDescriptor& descriptor);

// The hub base the catalogue's addresses start with. In release builds this
// is always kDefaultHubBase.
std::string hub_base();

#ifdef SORVANEL_TESTING
// Test builds only: points every catalogue address at a stand-in hub, such
// as a loopback HTTPS server ("https://127.0.0.1:8443"); an empty text
// removes the override. Without an override the environment variable
// SORVANEL_TEST_HUB_BASE is used when set, so that a program started by a
// test follows the stand-in too.
void set_hub_base_for_testing(std::string base);

// Test builds only: the entry `id` names a file of `size` bytes with the
// digest `sha256` in place of its pinned one, so a stand-in hub can serve a
// small real model under a real entry's address. An empty id removes the
// override.
void set_entry_file_for_testing(std::string id, std::uint64_t size, std::string sha256);
#endif

}  // namespace sorvanel::models::catalog

#pragma once

// The arguments of the call that hands events to the page: one batch, the
// JSON text of a list of [name, payload] pairs (each payload itself JSON
// text), which the page function receives as its parameter.

#include "glib_ptr.hpp"

#include <string>
#include <utility>
#include <vector>

namespace sorvanel::shell {

// An owned, non-floating GVariant: the web view's call does not sink a
// floating argument, so the caller keeps the reference and releases it.
GVariantPtr event_arguments(const std::string& batch_json);

std::string event_batch_json(const std::vector<std::pair<std::string, std::string>>& events);

}  // namespace sorvanel::shell

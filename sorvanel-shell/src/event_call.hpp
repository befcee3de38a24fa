#pragma once

// The arguments of the call that hands one event to the page: its name and
// its payload (JSON text), which the page function receives as parameters.

#include "glib_ptr.hpp"

#include <string>

namespace sorvanel::shell {

// An owned, non-floating GVariant: the web view's call does not sink a
// floating argument, so the caller keeps the reference and releases it.
GVariantPtr event_arguments(const std::string& name, const std::string& payload);

}  // namespace sorvanel::shell

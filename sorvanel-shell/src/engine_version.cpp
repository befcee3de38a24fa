#include "sorvanel/shell/shell.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace sorvanel::shell {

// The library loaded at run time, not the headers built against: a distribution
// update changes it without a rebuild.
std::string web_engine_version() {
    return std::to_string(webkit_get_major_version()) + "." +
           std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
}

}  // namespace sorvanel::shell

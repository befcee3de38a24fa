#pragma once

// What every part of the engine adapter shares about wabt: the features a
// plug-in module may use and how wabt's errors read. Includes wabt's headers:
// only the C++17 engine target may include it.

#include <wabt/error-formatter.h>
#include <wabt/feature.h>

#include <string>

namespace sorvanel::plugin_host::engine {

inline wabt::Features module_features() {
    // wabt's defaults: the finished proposals (bulk memory, reference types,
    // multi-value, SIMD, ...), without threads, memory64, multiple memories
    // or exceptions, which no plug-in needs.
    return wabt::Features{};
}

inline std::string format_errors(const wabt::Errors& errors) {
    std::string text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

}  // namespace sorvanel::plugin_host::engine

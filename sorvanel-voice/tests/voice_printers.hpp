#pragma once

// Readable failure messages for the voice library's values.

#include "sorvanel/voice/error.hpp"

#include <ostream>

namespace sorvanel::voice {

inline void PrintTo(const VoiceError& error, std::ostream* out) {
    *out << "VoiceError(" << error.code() << ", \"" << error.message() << "\")";
}

}  // namespace sorvanel::voice

#pragma once

// Whether a clip holds sound worth transcribing: a clip whose loudest sample
// stays below -50 dBFS is silence, and one whose 30 ms stretches are all
// about as loud as each other (the loud tenth within 6 dB of the quiet
// tenth) is a steady noise such as a hum or a fan, not speech.

#include <cstdint>
#include <span>
#include <string>

namespace sorvanel::voice::level {

enum class Verdict { Silence, SteadyNoise, Sound };

struct LevelVerdict {
    Verdict verdict = Verdict::Silence;
    // The loudest sample relative to full scale; -infinity without signal.
    float peak_dbfs = 0;
    // Between loud and quiet stretches; +infinity when too short to tell.
    // Not used by Silence.
    float spread_db = 0;

    // For log fields: "SteadyNoise { peak_dbfs: -31.5, spread_db: 3.2 }".
    std::string debug() const;
};

// All arithmetic in single precision, as the thresholds are stated in it.
LevelVerdict analyze_level(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace sorvanel::voice::level

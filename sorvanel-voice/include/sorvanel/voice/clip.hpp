#pragma once

// The voice clip: the finished recording written as a 16 kHz mono 16-bit WAV
// file `voice/clip.wav` in the data folder, which the speech program reads.
// It exists on disk only while it is transcribed: its handle deletes it, and
// one left behind by a crash is removed at the next start. Also the WAV
// reader the level gate reads a clip back with.

#include "sorvanel/voice/error.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sorvanel::voice {

inline constexpr std::string_view kClipLogTarget = "sorvanel_voice";
inline constexpr std::uint32_t kClipSampleRate = 16'000;

// voice/clip.wav below the data folder's root.
std::filesystem::path clip_path(const std::filesystem::path& data_root);

// Owns the written clip: releasing it deletes the file (a failure to delete
// is ignored: the next start removes a leftover). Move-only.
class VoiceClip {
public:
    explicit VoiceClip(std::filesystem::path path) : m_path(std::move(path)) {}
    ~VoiceClip();
    VoiceClip(VoiceClip&& other) noexcept;
    VoiceClip& operator=(VoiceClip&& other) noexcept;
    VoiceClip(const VoiceClip&) = delete;
    VoiceClip& operator=(const VoiceClip&) = delete;

    const std::filesystem::path& path() const noexcept { return m_path; }

private:
    std::filesystem::path m_path;  // empty once moved from
};

// Writes 16 kHz mono samples (nominally -1..1) as the clip, replacing an older
// one. Each sample is clamped, scaled by 32767 and cut toward zero; NaN is 0.
// Throws VoiceError Audio; a partly written file is deleted.
VoiceClip write_clip(const std::filesystem::path& data_root, std::span<const float> samples);

// Deletes a clip an earlier run left behind and logs what happened; never fails.
void remove_leftover_clip(const std::filesystem::path& data_root);

// A WAV file read back as mono samples: integer samples divided by
// 2^(bits - 1), float samples as they are, each frame averaged over its
// channels (a shorter last group over its own size).
struct WavAudio {
    std::uint32_t sample_rate = 0;
    std::vector<float> samples;
};

// Nothing when the bytes are not a WAV file this reader understands (PCM 8,
// 16, 24 or 32 bits, or 32/64-bit float, with at least one channel). No
// buffer is ever sized from a header field: only from the bytes present.
std::optional<WavAudio> read_wav(std::string_view bytes);
std::optional<WavAudio> read_wav_file(const std::filesystem::path& path);

// The same reading of a file of any size, in blocks: `block` receives the
// sample rate and the mono samples in order, at most kWavBlockSamples at a
// time, so the memory
// used stays bounded whatever the file's size. The sample rate, or nothing
// when the file is not a WAV file this reader understands (then `block` may
// already have been called) or cannot be read.
inline constexpr std::size_t kWavBlockSamples = std::size_t{1} << 20;
std::optional<std::uint32_t> read_wav_file_blocks(
    const std::filesystem::path& path,
    const std::function<void(std::uint32_t rate, std::span<const float>)>& block);

// The transcription language and the code the speech program receives.
enum class VoiceLanguage { Auto, En, De, Ru, Uk };
std::string_view language_code(VoiceLanguage language);
// Exactly one of the codes, letter case included; nothing otherwise.
std::optional<VoiceLanguage> parse_language(std::string_view text);

}  // namespace sorvanel::voice

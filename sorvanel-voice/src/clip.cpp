/*
 * Stores recordings as mono 16-bit WAV files, reads WAV files back as mono floats and maps
 * languages to their codes. Writing returns a VoiceClip handle that owns the file and deletes it
 * when destroyed; a separate cleanup removes a file that outlived its handle. The two readers walk
 * the chunks by the same rules, one over bytes in memory and one over a file in blocks, so a
 * change in the accepted formats belongs in both.
 */
#include "sorvanel/voice/clip.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/platform/file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvanel::voice {

namespace log = core::log;

namespace {

constexpr std::size_t kHeaderSize = 44;
// A clip is at most ten minutes; anything larger than this is not one of ours.
constexpr std::size_t kMaxWavBytes = std::size_t{1} << 30;
// How much of a file the block reader holds at once.
constexpr std::uint64_t kWavBlockBytes = std::uint64_t{8} << 20;

// WAV numbers are little-endian; shifting the bytes out gives that order on any host.
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The RIFF size leaves out its own first 8 bytes, so it is the 44-byte header minus 8, plus the
// data: 32,000 data bytes give 32,036.
std::string header(std::uint32_t data_bytes) {
    std::string h;
    h.reserve(kHeaderSize);
    h += "RIFF";
    put_u32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_u32(h, 16);
    put_u16(h, 1);  // integer PCM
    put_u16(h, 1);  // mono
    put_u32(h, kClipSampleRate);
    // Bytes per second, then bytes per frame and bits per sample: one channel of two bytes.
    put_u32(h, kClipSampleRate * 2);
    put_u16(h, 2);
    put_u16(h, 16);
    h += "data";
    put_u32(h, data_bytes);
    return h;
}

// NaN is handled first because converting it to an integer is undefined. The clamp keeps the
// product in range: 2.0 gives 32767, and -1.0 gives -32767, so -32768 is never written.
std::int16_t to_pcm16(float sample) {
    if (std::isnan(sample)) return 0;
    // Cut toward zero: 0.5 gives 16383, -0.99999 gives -32766.
    return static_cast<std::int16_t>(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
}

// write(2) until everything is written; the errno value of a failure, or 0.
int write_all(int fd, std::string_view bytes) {
    // write may accept only part of the bytes, so the rest is offered again. An interrupted call
    // is simply repeated.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Each byte passes through unsigned char because plain char may be signed, and 0xFF would then
// widen to all ones. The caller must make sure that four bytes exist at `at`.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t get_u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                      static_cast<unsigned char>(b[at + 1]) << 8);
}

// One sample of `bytes_per_sample` little-endian bytes as a float.
float decode_sample(std::string_view b, std::size_t at, std::uint16_t tag, std::uint16_t bits) {
    // The readers have already restricted the formats, so a float sample is 32 or 64 bits here and
    // an integer one 8, 16, 24 or 32.
    if (tag == 3) {
        if (bits == 32) {
            float f;
            const std::uint32_t raw = get_u32(b, at);
            std::memcpy(&f, &raw, sizeof f);
            return f;
        }
        double d;
        const std::uint64_t raw = get_u32(b, at) | static_cast<std::uint64_t>(get_u32(b, at + 4))
                                                       << 32;
        std::memcpy(&d, &raw, sizeof d);
        return static_cast<float>(d);
    }
    if (bits == 8) {
        // 8-bit PCM is the one unsigned width.
        return static_cast<float>(static_cast<unsigned char>(b[at]) - 128) / 128.0F;
    }
    std::uint32_t raw = 0;
    const std::size_t bytes = bits / 8;
    for (std::size_t i = 0; i < bytes; ++i)
        raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
    // Sign-extend from the sample's own width.
    const std::uint32_t shift = 32 - bits;
    // The sample is moved to the top of the word and shifted back so its sign bit fills the upper
    // bits. The 24-bit bytes FF FF FF become 0xFFFFFF00 and then -1.
    const auto value = static_cast<std::int32_t>(raw << shift) >> shift;
    // Divides by half the range, so -32768 in 16 bits is exactly -1. The double holds 32-bit
    // values exactly before the final rounding to float.
    return static_cast<float>(static_cast<double>(value) / std::ldexp(1.0, bits - 1));
}

}  // namespace

std::filesystem::path clip_path(const std::filesystem::path& data_root) {
    return data_root / "voice" / "clip.wav";
}

// An empty path marks a handle that was moved from and owns no file.
VoiceClip::~VoiceClip() {
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

// A moved-from path has no guaranteed content, so it is cleared explicitly; otherwise both handles
// could delete the same file.
VoiceClip::VoiceClip(VoiceClip&& other) noexcept : m_path(std::move(other.m_path)) {
    other.m_path.clear();
}

VoiceClip& VoiceClip::operator=(VoiceClip&& other) noexcept {
    if (this != &other) {
        if (!m_path.empty()) ::unlink(m_path.c_str());
        m_path = std::move(other.m_path);
        other.m_path.clear();
    }
    return *this;
}

VoiceClip write_clip(const std::filesystem::path& data_root, std::span<const float> samples) {
    const auto path = clip_path(data_root);
    const auto folder = path.parent_path();
    try {
        platform::create_private_folders(folder);
    } catch (const platform::FileError& e) {
        throw VoiceError::audio(fmt::format("cannot create {}: {}", folder.string(),
                                            core::io_error_text(e.os_error())));
    }
    const std::uint64_t data_bytes = std::uint64_t{samples.size()} * 2;
    // The 36 leaves room for the header's share of the RIFF size, which would otherwise wrap. The
    // limit is 4,294,967,259 data bytes. Checking before the open leaves an existing file
    // untouched when the recording is too long.
    if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36) {
        // The sizes of a WAV file are 32-bit: a longer recording cannot be one.
        throw VoiceError::audio(fmt::format(
            "cannot write {}: the recording is too long for a WAV file", path.string()));
    }

    // An earlier clip is emptied and reused, a symbolic link in the file's place is refused, and a
    // newly created file is accessible to its owner only. The handle is made after this succeeds,
    // so a failed open deletes nothing.
    platform::Fd fd = platform::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd.valid()) {
        throw VoiceError::audio(
            fmt::format("cannot write {}: {}", path.string(), core::io_error_text(errno)));
    }
    // From here on the handle owns the file, so every failure deletes it.
    VoiceClip clip(path);
    // A header declaring no data holds the first 44 bytes, and the true sizes replace it only
    // after the samples are written.
    if (const int err = write_all(fd.get(), header(0))) {
        throw VoiceError::audio(
            fmt::format("cannot write {}: {}", path.string(), core::io_error_text(err)));
    }
    std::string body;
    body.reserve(static_cast<std::size_t>(data_bytes));
    for (const float s : samples) put_u16(body, static_cast<std::uint16_t>(to_pcm16(s)));
    if (const int err = write_all(fd.get(), body)) {
        throw VoiceError::audio(fmt::format("cannot write a sample: {}", core::io_error_text(err)));
    }
    const auto finished = header(static_cast<std::uint32_t>(data_bytes));
    int err = 0;
    // pwrite goes to offset 0 whatever the current file position. A short write need not set
    // errno, so EIO is used when it is 0.
    if (::pwrite(fd.get(), finished.data(), finished.size(), 0) !=
        static_cast<ssize_t>(finished.size()))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    // The file is closed even after an earlier failure, but the first error is the one reported.
    if (const int close_err = fd.close(); err == 0) err = close_err;
    if (err != 0) {
        throw VoiceError::audio(
            fmt::format("cannot finish the recording: {}", core::io_error_text(err)));
    }
    return clip;
}

// Deletes by the fixed clip path, so it has to run before a new clip is written, not while one is
// in use. A missing file is the normal case and is not logged; other failures only give a warning.
void remove_leftover_clip(const std::filesystem::path& data_root) {
    const auto path = clip_path(data_root);
    if (::unlink(path.c_str()) == 0) {
        log::info(kClipLogTarget, "removed a voice clip left by an earlier run");
    } else if (errno != ENOENT) {
        log::warn(kClipLogTarget, "could not remove a leftover voice clip",
                  {{"error", core::io_error_text(errno)}, {"path", path.string()}});
    }
}

// Walks the chunks until the first "data" one, skipping unknown ones. "fmt " must come before it,
// since the samples cannot be decoded without it. Input that is not WAV, is incomplete or uses
// another format gives nothing.
std::optional<WavAudio> read_wav(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::uint16_t> tag;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string_view id = b.substr(at, 4);
        // Every size is checked against the bytes that are really there.
        const std::size_t declared = get_u32(b, at + 4);
        const std::size_t body = at + 8;
        // A data chunk that claims more than the input holds is cut to what is there, so a
        // truncated recording still yields its samples. The loop condition keeps the subtraction
        // from wrapping.
        const std::size_t size = std::min(declared, b.size() - body);
        if (id == "fmt ") {
            if (size < 16) return std::nullopt;
            tag = get_u16(b, body);
            channels = get_u16(b, body + 2);
            rate = get_u32(b, body + 4);
            bits = get_u16(b, body + 14);
            // The extensible format keeps the real tag in the first two bytes of its subformat
            // field, at offset 24, hence the need for 26 bytes.
            if (*tag == 0xFFFE && size >= 26) tag = get_u16(b, body + 24);  // extensible
        } else if (id == "data") {
            if (!tag || channels == 0 || rate == 0) return std::nullopt;
            const bool pcm = *tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool flt = *tag == 3 && (bits == 32 || bits == 64);
            if (!pcm && !flt) return std::nullopt;
            const std::size_t width = bits / 8;
            // The format check above rules out a zero width. A partial sample at the end is
            // dropped by the division.
            const std::size_t count = size / width;
            WavAudio audio{rate, {}};
            audio.samples.reserve((count + channels - 1) / channels);
            for (std::size_t first = 0; first < count; first += channels) {
                // An incomplete last frame is averaged over the channels it has: 5 stereo values
                // form groups of 2, 2 and 1, giving 3 samples.
                const std::size_t group = std::min<std::size_t>(channels, count - first);
                float sum = 0;
                for (std::size_t c = 0; c < group; ++c)
                    sum += decode_sample(b, body + (first + c) * width, *tag, bits);
                audio.samples.push_back(sum / static_cast<float>(group));
            }
            return audio;
        }
        // Chunks are padded to an even size.
        if (declared > b.size() - body) break;
        // A chunk of 5 bytes takes up 6, so the next header starts after the padding byte.
        at = body + declared + (declared & 1);
    }
    return std::nullopt;
}

std::optional<WavAudio> read_wav_file(const std::filesystem::path& path) {
    const auto bytes = platform::try_read_file(path, kMaxWavBytes);
    if (!bytes) return std::nullopt;
    return read_wav(*bytes);
}

// Passes the mono samples on block by block and returns the rate. Blocks may already have been
// delivered when a later read fails, so a caller has to discard them if the result is empty. The
// span is valid only during the call, as its storage is reused. With no samples the callback never
// runs, but the rate is still returned.
std::optional<std::uint32_t> read_wav_file_blocks(
    const std::filesystem::path& path,
    const std::function<void(std::uint32_t rate, std::span<const float>)>& block) {
    const platform::Fd fd = platform::open_fd(path, O_RDONLY);
    if (!fd.valid()) return std::nullopt;
    struct stat st {};
    // Only a regular file has a size that the chunk checks can rely on; pipes and devices are
    // turned away.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // Exactly `n` bytes at `at`, or nothing when the file holds fewer.
    std::string buffer;
    // The views returned share one buffer, so each call invalidates the previous view. That is why
    // the chunk id is copied and the declared size read before the next read_at().
    const auto read_at = [&](std::uint64_t at, std::size_t n) -> std::optional<std::string_view> {
        buffer.resize(n);
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got =
                ::pread(fd.get(), buffer.data() + done, n - done, static_cast<off_t>(at + done));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the file ended early, for example because it shrank after its size was
            // taken.
            if (got <= 0) return std::nullopt;
            done += static_cast<std::size_t>(got);
        }
        return std::string_view(buffer);
    };

    const auto head = read_at(0, 12);
    if (!head || head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "WAVE") return std::nullopt;
    std::optional<std::uint16_t> tag;
    std::uint16_t channels = 0, bits = 0;
    std::uint32_t rate = 0;
    std::uint64_t at = 12;
    while (at + 8 <= file_size) {
        const auto chunk = read_at(at, 8);
        if (!chunk) return std::nullopt;
        const std::string id(chunk->substr(0, 4));
        // Every size is checked against the bytes that are really there.
        const std::uint64_t declared = get_u32(*chunk, 4);
        const std::uint64_t body = at + 8;
        const std::uint64_t size = std::min(declared, file_size - body);
        if (id == "fmt ") {
            if (size < 16) return std::nullopt;
            const auto fmt_bytes = read_at(body, size >= 26 ? 26 : 16);
            if (!fmt_bytes) return std::nullopt;
            tag = get_u16(*fmt_bytes, 0);
            channels = get_u16(*fmt_bytes, 2);
            rate = get_u32(*fmt_bytes, 4);
            bits = get_u16(*fmt_bytes, 14);
            if (*tag == 0xFFFE && size >= 26) tag = get_u16(*fmt_bytes, 24);  // extensible
        } else if (id == "data") {
            if (!tag || channels == 0 || rate == 0) return std::nullopt;
            const bool pcm = *tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
            const bool flt = *tag == 3 && (bits == 32 || bits == 64);
            if (!pcm && !flt) return std::nullopt;
            const std::size_t width = bits / 8;
            const std::uint64_t count = size / width;
            // Whole frames per block, so a block never splits one, and at
            // most 8 MiB of the file at a time.
            const std::uint64_t block_frames = std::clamp<std::uint64_t>(
                kWavBlockBytes / (std::uint64_t{width} * channels), 1, kWavBlockSamples);
            // One frame holds a value per channel. For 16-bit stereo, 8 MiB / 4 bytes is 2,097,152
            // frames, or 4,194,304 values, unless kWavBlockSamples sets a lower cap.
            const std::uint64_t block_values = block_frames * channels;
            std::vector<float> mono;
            for (std::uint64_t first = 0; first < count; first += block_values) {
                const std::uint64_t values = std::min(block_values, count - first);
                const auto bytes = read_at(body + first * width, values * width);
                if (!bytes) return std::nullopt;
                // Clearing keeps the capacity, so later blocks reuse the memory of the first.
                mono.clear();
                for (std::uint64_t v = 0; v < values; v += channels) {
                    const auto group =
                        static_cast<std::size_t>(std::min<std::uint64_t>(channels, values - v));
                    float sum = 0;
                    for (std::size_t c = 0; c < group; ++c)
                        sum += decode_sample(*bytes, (v + c) * width, *tag, bits);
                    mono.push_back(sum / static_cast<float>(group));
                }
                block(rate, mono);
            }
            return rate;
        }
        // Chunks are padded to an even size.
        if (declared > file_size - body) break;
        at = body + declared + (declared & 1);
    }
    return std::nullopt;
}

std::string_view language_code(VoiceLanguage language) {
    switch (language) {
        case VoiceLanguage::Auto:
            return "auto";
        case VoiceLanguage::En:
            return "en";
        case VoiceLanguage::De:
            return "de";
        case VoiceLanguage::Ru:
            return "ru";
        case VoiceLanguage::Uk:
            return "uk";
    }
    // Reached only for a value outside the enumeration, which is treated as automatic.
    return "auto";
}

// Compares with language_code(), so both directions share one set of codes. The match is exact:
// "de" is accepted, "DE" is not. A new language must also be added to this list to be parsed.
std::optional<VoiceLanguage> parse_language(std::string_view text) {
    for (const auto language : {VoiceLanguage::Auto, VoiceLanguage::En, VoiceLanguage::De,
                                VoiceLanguage::Ru, VoiceLanguage::Uk}) {
        if (language_code(language) == text) return language;
    }
    return std::nullopt;
}

}  // namespace sorvanel::voice

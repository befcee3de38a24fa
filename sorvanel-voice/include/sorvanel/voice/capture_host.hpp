#pragma once

// What the recorder needs of the system's audio input, so that the recorder's
// rules can be tested with a fake and the real facility (the PulseAudio
// client library, which PipeWire also serves) stays a small adapter. Every
// fallible call throws a `VoiceError` that the host has already classified:
// the PulseAudio host reads the library's error codes, never its texts.

#include "sorvanel/voice/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::voice::capture {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8", ..., "F64".
std::string_view format_name(SampleFormat format);

struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputConfig&) const = default;
};

enum class Direction { Capture, Render };

struct Device {
    std::string id;                   // what the host opens the device by
    std::optional<std::string> name;  // none when it cannot be read
    Direction direction = Direction::Capture;
};

// An open input stream. After `close` returns the data callback is not
// called again. Destroying an open stream closes it.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Begins delivery. Throws VoiceError.
    virtual void start() = 0;
    virtual void close() noexcept = 0;
};

// Interleaved samples in the stream's format, in chunks, on the host's thread.
using DataCallback = std::function<void(std::span<const std::byte>)>;
// A failure while the stream runs, classified by the host: a sound server
// that went away is NoSoundServer.
using ErrorCallback = std::function<void(const VoiceError&)>;

class CaptureHost {
public:
    virtual ~CaptureHost() = default;
    // The audio host's name for reports.
    virtual std::string name() = 0;
    // None when the system has no default capture device. Throws VoiceError
    // when the audio system cannot be asked.
    virtual std::optional<Device> default_input_device() = 0;
    // Throws VoiceError.
    virtual InputConfig default_input_config(const Device& device) = 0;
    // Every device with its direction. Throws VoiceError.
    virtual std::vector<Device> list_devices() = 0;
    // Throws VoiceError.
    virtual std::unique_ptr<InputStream> open_input_stream(const Device& device,
                                                           const InputConfig& config,
                                                           DataCallback on_data,
                                                           ErrorCallback on_error) = 0;
};

// The system's audio input through the PulseAudio client library, which is
// opened when the host is first used; a system without it has no sound
// server.
std::shared_ptr<CaptureHost> pulse_capture_host();

#ifdef SORVANEL_TESTING
// The PulseAudio host opens this file instead of the library from the next
// use on (each name is opened once); an empty name returns to the library.
void set_pulse_library_for_testing(std::string name);
#endif

}  // namespace sorvanel::voice::capture

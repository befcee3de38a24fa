#pragma once

// The recorder: one microphone capture at a time, on a thread of its own
// (`sorvanel-microphone`), with a running peak for the level meter. On stop
// the recording becomes mono samples at 16 kHz for the clip; a cancel
// discards it.
//
// The recorder and its thread talk through three one-message channels
// (ready, command, reply). The data callback never waits for the recorder:
// it updates the peak with a compare-and-exchange and appends under the
// buffer's own mutex, which the recording thread takes only after the stream
// is closed. The buffer holds at most ten minutes of interleaved audio.

#include "sorvanel/voice/capture_host.hpp"
#include "sorvanel/voice/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sorvanel::voice {

inline constexpr std::string_view kRecorderLogTarget = "sorvanel_voice";
inline constexpr std::uint32_t kMonoRate = 16'000;

// The peak since the level was last read, shared with the data callback.
// Peaks are never negative, so their bit patterns order like the numbers.
class PeakMeter {
public:
    // Raises the stored peak to `chunk_peak` when it is higher (any thread).
    void offer(float chunk_peak) noexcept;
    // The peak since the last reading, or the last reading again when nothing
    // arrived since (0 before the first chunk). Readers are serialised by the
    // recorder's mutex.
    float take() noexcept;

private:
    static constexpr std::uint32_t kNothingNew = 0xFFFFFFFF;
    std::atomic<std::uint32_t> m_peak{kNothingNew};
    float m_last = 0;  // touched only by `take`
};

namespace capture {
struct ActiveCapture;
}

// How far an active capture has come: the seconds of audio the microphone
// delivered (not the time that passed), and whether the stream failed in a
// way that ends the recording (the sound server went away).
struct CaptureProgress {
    double seconds = 0;
    bool failed = false;
};

// At most one capture at a time. All methods may be called from any thread.
class Recorder {
public:
    explicit Recorder(std::shared_ptr<capture::CaptureHost> host = capture::pulse_capture_host());
    ~Recorder();  // cancels an active capture
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Returns once the default microphone is open, holding the recorder the
    // whole time. Throws VoiceError: WrongState "already recording", the
    // device's failures, Audio.
    void start();
    // The recording as mono 16 kHz samples. Throws VoiceError: WrongState
    // "not recording", TooShort, Audio, and NoSoundServer when the sound
    // server went away during the recording (its audio is discarded).
    std::vector<float> stop();
    // Discards an active recording; does nothing when idle. Never fails.
    void cancel() noexcept;
    // The level in dBFS (at least -120) of the peak since the last reading;
    // none when idle.
    std::optional<float> level_dbfs();
    // A capture is active; unlike the level, reading this takes no peak.
    bool is_recording();
    // None when idle.
    std::optional<CaptureProgress> progress();

private:
    std::shared_ptr<capture::CaptureHost> m_host;
    std::mutex m_mutex;
    std::unique_ptr<capture::ActiveCapture> m_active;  // guarded by m_mutex
};

inline std::vector<float> stop_recording(Recorder& recorder) { return recorder.stop(); }
inline void cancel_recording(Recorder& recorder) noexcept { recorder.cancel(); }
inline std::optional<float> current_level_dbfs(Recorder& recorder) { return recorder.level_dbfs(); }

namespace capture {

inline constexpr std::string_view kLogTarget = "sorvanel_voice::capture";

inline void start_recording(Recorder& recorder) { recorder.start(); }

// `channels` interleaved channels at `rate` Hz to mono 16 kHz by linear
// interpolation. Throws VoiceError TooShort for less than a quarter second.
std::vector<float> to_mono_16k(std::span<const float> interleaved, std::uint16_t channels,
                               std::uint32_t rate);

// A device failure reported only as text, by words in it.
VoiceError classify_device_error(std::string_view text);

// Is a microphone present: none when the devices cannot be listed.
std::optional<bool> list_input_devices(CaptureHost& host);
std::optional<bool> list_input_devices();

struct InputDeviceReport {
    std::string host;
    std::vector<std::string> devices;
    struct Default {
        std::string name;
        std::string config;  // "2 channel(s), 48000 Hz, F32" or "format unknown: ..."
    };
    std::optional<Default> default_device;
    std::optional<std::string> error;
};
InputDeviceReport describe_device(CaptureHost& host);
InputDeviceReport describe_device();

}  // namespace capture

}  // namespace sorvanel::voice

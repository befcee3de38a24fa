// The recorder and its recording thread. The thread owns the stream and the
// buffer; the recorder owns only the ends of the channels, the thread handle
// and the meter. Start holds the recorder's mutex until the device is open,
// so every other operation waits for a start in progress; stop lets the
// mutex go as soon as it has taken the capture out.

#include "sorvanel/voice/capture.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/thread_name.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace sorvanel::voice {

namespace log = core::log;

namespace capture {

namespace {

constexpr std::uint64_t kBufferSeconds = 600;
// Counted after resampling, so at 16 kHz this is a quarter of a second whatever rate the device
// used.
constexpr std::size_t kMinOutputSamples = 4'000;
// The lowest level reported. It also stands in for a peak of zero, whose logarithm would be minus
// infinity.
constexpr float kFloorDbfs = -120.0F;

enum class CaptureCommand { Stop, Cancel };
using Reply = std::variant<std::vector<float>, VoiceError>;

// Interleaved samples as they arrive, up to ten minutes of them.
struct CaptureBuffer {
    explicit CaptureBuffer(std::uint64_t limit_samples) : limit(limit_samples) {}
    std::mutex mutex;
    std::vector<float> samples;         // guarded by mutex
    std::optional<VoiceError> failure;  // guarded by mutex; ends the recording
    const std::uint64_t limit;
};

// What the recorder reads of a running capture without the buffer's lock.
struct ProgressCells {
    std::atomic<std::uint64_t> samples{0};     // interleaved samples received
    std::atomic<std::uint64_t> per_second{0};  // rate × channels, once known
    std::atomic<bool> failed{false};
};

// NaN is skipped and infinity is cut to the largest finite float, so the result is finite and
// never negative. PeakMeter::offer() depends on that, as it compares bit patterns instead of
// floats.
float chunk_peak(std::span<const float> values) {
    float peak = 0;
    for (const float v : values) {
        if (std::isnan(v)) continue;
        peak = std::max(peak, std::min(std::fabs(v), std::numeric_limits<float>::max()));
    }
    return peak;
}

// Once the limit is reached, new samples are dropped and the earlier ones stay; the recording
// itself goes on. A chunk that crosses the limit is cut: with a limit of 10 and 8 held, a chunk of
// 5 adds 2.
void append_samples(CaptureBuffer& buffer, std::span<const float> values) {
    const std::lock_guard lock(buffer.mutex);
    const std::uint64_t held = buffer.samples.size();
    if (held >= buffer.limit) return;
    const auto room =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.limit - held, values.size()));
    buffer.samples.insert(buffer.samples.end(), values.begin(),
                          values.begin() + static_cast<std::ptrdiff_t>(room));
}

// Copies each sample out with memcpy because the bytes need not be aligned for T. Bytes left over
// at the end are ignored: 7 bytes of 16-bit samples give 3 values.
template <class T>
std::vector<float> convert(std::span<const std::byte> bytes, float (*to_float)(T)) {
    std::vector<float> out(bytes.size() / sizeof(T));
    for (std::size_t i = 0; i < out.size(); ++i) {
        T raw;
        std::memcpy(&raw, bytes.data() + i * sizeof(T), sizeof(T));
        out[i] = to_float(raw);
    }
    return out;
}

float from_f32(float x) { return x; }
// Dividing by 32768 maps -32768 to exactly -1, while 32767 stays just below 1.
float from_i16(std::int16_t x) { return static_cast<float>(x) / 32768.0F; }
// Unsigned samples rest at 32768, which has to become 0: an input of 0 gives -1 and 65535 gives
// about 0.99997.
float from_u16(std::uint16_t x) { return (static_cast<float>(x) - 32768.0F) / 32768.0F; }

// The data callback for a format, or none for a format that cannot be read.
std::optional<DataCallback> data_callback(SampleFormat format, std::shared_ptr<PeakMeter> meter,
                                          std::shared_ptr<CaptureBuffer> buffer,
                                          std::shared_ptr<ProgressCells> progress) {
    auto make = [&](auto converter) -> DataCallback {
        // The shared pointers are captured by value, so the meter, buffer and cells live as long
        // as the callback does. The meter and the progress count see the whole chunk even when the
        // full buffer drops it, so both keep moving after the limit.
        return [meter, buffer, progress, converter](std::span<const std::byte> bytes) {
            const std::vector<float> values = converter(bytes);
            meter->offer(chunk_peak(values));
            append_samples(*buffer, values);
            progress->samples += values.size();
        };
    };
    switch (format) {
        case SampleFormat::F32:
            return make([](std::span<const std::byte> b) { return convert<float>(b, from_f32); });
        case SampleFormat::I16:
            return make(
                [](std::span<const std::byte> b) { return convert<std::int16_t>(b, from_i16); });
        case SampleFormat::U16:
            return make(
                [](std::span<const std::byte> b) { return convert<std::uint16_t>(b, from_u16); });
        default:
            return std::nullopt;
    }
}

// Every stream failure is logged; one that took the sound server away ends
// the recording, as nothing more can arrive and what came is a fragment.
ErrorCallback stream_error_callback(const std::shared_ptr<CaptureBuffer>& buffer,
                                    const std::shared_ptr<ProgressCells>& progress) {
    return [buffer, progress](const VoiceError& error) {
        log::warn(kLogTarget, "the microphone stream reported an error",
                  {{"error", error.message()}});
        if (error.voice_kind() != VoiceErrorKind::NoSoundServer) return;
        const std::lock_guard lock(buffer->mutex);
        // The first failure is the one kept, and stop() later reports it in place of the samples.
        // The flag lets progress() show it without taking the buffer's lock.
        if (!buffer->failure) buffer->failure = error;
        progress->failed = true;
    };
}

// A one-message channel: a message, or closed when the sender is gone.
template <class T>
struct Channel {
    // The receiver is initialised from the sender, so the sender must stay declared first.
    std::promise<T> sender;
    std::future<T> receiver = sender.get_future();
};

// Nothing when the sender went away without a message.
template <class T>
std::optional<T> receive(std::future<T>& receiver) {
    // Blocks until a value arrives. A promise destroyed unset makes get() throw a future_error,
    // which is how a thread that died early shows up as nothing instead of leaving the caller
    // waiting.
    try {
        return receiver.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

template <class T>
void send(std::promise<T>& sender, T value) {
    try {
        sender.set_value(std::move(value));
    } catch (const std::future_error&) {
        // Sent already: a channel carries one message.
    }
}

// The recording thread's side of the three channels plus the shared state. The thread owns these
// promises, so if it ends early their destruction wakes a recorder that is waiting on them.
struct ThreadEnds {
    std::promise<std::optional<VoiceError>> ready;
    std::future<CaptureCommand> command;
    std::promise<Reply> reply;
    std::shared_ptr<PeakMeter> meter;
    std::shared_ptr<CaptureHost> host;
    std::shared_ptr<ProgressCells> progress;
};

// Sends one ready message, and if that carries an error the thread ends there. Otherwise it waits
// for one command, closes the stream and sends one reply: mono samples or an error. Exceptions
// from opening and from converting are turned into messages, because one leaving a thread function
// would terminate the process.
void recording_thread(ThreadEnds ends) {
    std::unique_ptr<InputStream> stream;
    std::shared_ptr<CaptureBuffer> buffer;
    InputConfig config;
    try {
        const auto device = ends.host->default_input_device();
        if (!device) throw VoiceError(VoiceErrorKind::NoMicrophone);
        config = ends.host->default_input_config(*device);
        // The rate is widened first so the product is computed in 64 bits. At 48,000 Hz in stereo
        // the limit is 48,000 × 2 × 600 = 57,600,000 samples.
        buffer = std::make_shared<CaptureBuffer>(std::uint64_t{config.sample_rate} *
                                                 config.channels * kBufferSeconds);
        auto on_data = data_callback(config.format, ends.meter, buffer, ends.progress);
        if (!on_data) {
            throw VoiceError::audio(
                fmt::format("the microphone reports a sample format Sorvanel cannot read: {}",
                            format_name(config.format)));
        }
        ends.progress->per_second = std::uint64_t{config.sample_rate} * config.channels;
        stream = ends.host->open_input_stream(*device, config, std::move(*on_data),
                                              stream_error_callback(buffer, ends.progress));
        // A stream that opened but would not start is closed here; the rethrown error then reaches
        // the outer handler, which reports it to start().
        try {
            stream->start();
        } catch (const VoiceError&) {
            stream->close();
            throw;
        }
    } catch (const VoiceError& e) {
        send(ends.ready, std::optional<VoiceError>(e));
        return;
    } catch (const std::exception& e) {
        send(ends.ready, std::optional<VoiceError>(VoiceError::audio(e.what())));
        return;
    }
    log::info(kLogTarget, "recording from the microphone",
              {{"source_rate", config.sample_rate}, {"source_channels", config.channels}});
    // An empty optional means the device is open. start() is blocked on this message and returns
    // only after it.
    send(ends.ready, std::optional<VoiceError>());

    // The thread sleeps here for the length of the recording while the callbacks fill the buffer.
    // A command sender that vanished unused is treated as a cancel, so the audio is dropped.
    const auto command = receive(ends.command);
    // Closing comes before the buffer is cleared or moved out; in the other order, a later chunk
    // could be appended after the samples had been taken.
    stream->close();
    if (!command || *command == CaptureCommand::Cancel) {
        {
            const std::lock_guard lock(buffer->mutex);
            buffer->samples.clear();
            buffer->samples.shrink_to_fit();
        }
        log::info(kLogTarget, "recording cancelled; the audio was discarded");
        send(ends.reply, Reply(VoiceError(VoiceErrorKind::Cancelled)));
        return;
    }
    std::vector<float> copy;
    {
        const std::lock_guard lock(buffer->mutex);
        // A recorded failure wins over the samples: the fragment is thrown away and the caller
        // gets the error.
        if (buffer->failure) {
            buffer->samples.clear();
            buffer->samples.shrink_to_fit();
            log::warn(kLogTarget, "the recording ended with the sound server; nothing was kept");
            send(ends.reply, Reply(*buffer->failure));
            return;
        }
        // The samples are moved, not copied, so ten minutes of audio are not held twice, and the
        // conversion below runs after the lock is released.
        copy = std::move(buffer->samples);
    }
    try {
        send(ends.reply, Reply(to_mono_16k(copy, config.channels, config.sample_rate)));
    } catch (const VoiceError& e) {
        send(ends.reply, Reply(e));
    } catch (const std::exception& e) {
        send(ends.reply, Reply(VoiceError::audio(e.what())));
    }
}

}  // namespace

// The recorder's side of a running capture. The thread must be joined before this is destroyed,
// since destroying a joinable std::thread terminates the process; stop() and cancel() both do so
// after the reply.
struct ActiveCapture {
    std::promise<CaptureCommand> command;
    std::future<Reply> reply;
    std::thread thread;
    std::shared_ptr<PeakMeter> meter;
    std::shared_ptr<ProgressCells> progress;
};

std::string_view format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::I24:
            return "I24";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I64:
            return "I64";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::U64:
            return "U64";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::F64:
            return "F64";
    }
    return "unknown";
}

// Averages the channels of each frame, then resamples by linear interpolation. An incomplete last
// frame is dropped: 7 values in stereo give 3 frames. Empty input, a zero rate or channel count,
// less than one frame, and too short a result all throw TooShort.
std::vector<float> to_mono_16k(std::span<const float> interleaved, std::uint16_t channels,
                               std::uint32_t rate) {
    const std::size_t n = interleaved.size();
    if (n == 0 || channels == 0 || rate == 0 || n < channels)
        throw VoiceError(VoiceErrorKind::TooShort);
    const std::size_t m = n / channels;
    std::vector<float> mono(m);
    for (std::size_t i = 0; i < m; ++i) {
        // Negative zero is the neutral start for float addition: a frame of negative zeros stays
        // negative zero, where starting from +0 would change its sign.
        float sum = -0.0F;
        for (std::size_t c = 0; c < channels; ++c) sum += interleaved[i * channels + c];
        mono[i] = sum / static_cast<float>(channels);
    }
    std::vector<float> out;
    if (rate == kMonoRate) {
        out = std::move(mono);
    } else {
        // Multiplying before dividing keeps the precision and needs 64 bits: a minute at 48 kHz is
        // 2,880,000 × 16,000, far beyond 32 bits. The division rounds down, so each position
        // computed below lies before the end of the input.
        const std::uint64_t k = std::uint64_t{m} * kMonoRate / rate;
        out.resize(static_cast<std::size_t>(k));
        for (std::uint64_t j = 0; j < k; ++j) {
            // The output index is mapped back to a position in the input. From 44,100 Hz, j = 1
            // lands at 2.75625, so the result is 0.75625 of mono[3] plus 0.24375 of mono[2].
            const double p = static_cast<double>(j) * rate / kMonoRate;
            const auto i0 = static_cast<std::size_t>(std::floor(p));
            // When the rate is raised, the last positions fall after the final sample, which then
            // serves as its own neighbour. From 8 kHz with m = 100, j = 199 gives 99.5, and index
            // 100 would be out of range.
            const std::size_t i1 = std::min(i0 + 1, m - 1);
            const auto t = static_cast<float>(p - static_cast<double>(i0));
            out[j] = t * mono[i1] + (1.0F - t) * mono[i0];
        }
    }
    // At 48 kHz, 12,000 frames give exactly 4,000 samples and pass, while 11,999 give 3,999 and
    // throw.
    if (out.size() < kMinOutputSamples) throw VoiceError(VoiceErrorKind::TooShort);
    return out;
}

// Matches on lower-cased text, and the order decides when several words occur: "access denied: no
// device" counts as NotAllowed. Text that matches nothing is kept unchanged as an audio error.
VoiceError classify_device_error(std::string_view text) {
    const std::string lower = core::text::to_lower(text);
    const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (has("permission") || has("denied") || has("not authorized") || has("unauthorized"))
        return VoiceError(VoiceErrorKind::NotAllowed);
    if (has("no device") || has("device not available"))
        return VoiceError(VoiceErrorKind::NoMicrophone);
    return VoiceError::audio(std::string(text));
}

// Three answers: true, false, or nothing when the devices could not be read. A default device
// settles it without listing the rest.
std::optional<bool> list_input_devices(CaptureHost& host) {
    try {
        if (host.default_input_device()) return true;
        const auto devices = host.list_devices();
        return std::any_of(devices.begin(), devices.end(),
                           [](const Device& d) { return d.direction == Direction::Capture; });
    } catch (const VoiceError& e) {
        log::debug(kLogTarget, "could not enumerate input devices", {{"error", e.message()}});
        return std::nullopt;
    }
}

std::optional<bool> list_input_devices() { return list_input_devices(*pulse_capture_host()); }

// VoiceErrors from the device queries are put in the report or logged instead of thrown, so one
// failing query does not hide the others. A device whose format cannot be read keeps its name and
// gets the reason as its configuration.
InputDeviceReport describe_device(CaptureHost& host) {
    constexpr std::string_view kUnnamed = "(unnamed)";
    InputDeviceReport report;
    report.host = host.name();
    try {
        if (const auto device = host.default_input_device()) {
            InputDeviceReport::Default entry{device->name.value_or(std::string(kUnnamed)), {}};
            try {
                const InputConfig c = host.default_input_config(*device);
                entry.config = fmt::format("{} channel(s), {} Hz, {}", c.channels, c.sample_rate,
                                           format_name(c.format));
            } catch (const VoiceError& e) {
                entry.config = "format unknown: " + e.message();
            }
            report.default_device = std::move(entry);
        }
    } catch (const VoiceError& e) {
        // The listing below reports the same failure.
        log::debug(kLogTarget, "could not read the default input device", {{"error", e.message()}});
    }
    try {
        for (const Device& d : host.list_devices()) {
            if (d.direction == Direction::Capture)
                report.devices.push_back(d.name.value_or(std::string(kUnnamed)));
        }
    } catch (const VoiceError& e) {
        report.devices.clear();
        report.error = e.message();
    }
    return report;
}

InputDeviceReport describe_device() { return describe_device(*pulse_capture_host()); }

}  // namespace capture

// A lock-free maximum. For floats that are not negative, the bit patterns sort like the values:
// 0.25 is 0x3E800000 and 0.5 is 0x3F000000. A failed exchange reloads `current`, so the loop
// compares again with what another thread stored. The empty marker is replaced by any peak, zero
// included.
void PeakMeter::offer(float chunk_peak) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(chunk_peak);
    std::uint32_t current = m_peak.load();
    while (current == kNothingNew || current < bits) {
        if (m_peak.compare_exchange_weak(current, bits)) return;
    }
}

// Empties the cell, so each call covers the chunks since the previous one. If none arrived, the
// last peak is repeated, and a reader polling faster than the device delivers does not see false
// silence.
float PeakMeter::take() noexcept {
    const std::uint32_t held = m_peak.exchange(kNothingNew);
    if (held != kNothingNew) m_last = std::bit_cast<float>(held);
    return m_last;
}

Recorder::Recorder(std::shared_ptr<capture::CaptureHost> host) : m_host(std::move(host)) {}

Recorder::~Recorder() { cancel(); }

// On failure m_active stays empty, so start() can be called again.
void Recorder::start() {
    const std::lock_guard lock(m_mutex);
    if (m_active) throw VoiceError::wrong_state("already recording");

    capture::Channel<std::optional<VoiceError>> ready;
    capture::Channel<capture::CaptureCommand> command;
    capture::Channel<capture::Reply> reply;
    auto meter = std::make_shared<PeakMeter>();
    auto progress = std::make_shared<capture::ProgressCells>();
    capture::ThreadEnds ends{std::move(ready.sender),
                             std::move(command.receiver),
                             std::move(reply.sender),
                             meter,
                             m_host,
                             progress};
    std::thread thread;
    try {
        // The promises can only be moved, so the lambda owns the ends and must be mutable to pass
        // them on.
        thread = platform::start_thread("sorvanel-microphone", [ends = std::move(ends)]() mutable {
            capture::recording_thread(std::move(ends));
        });
    } catch (const std::system_error& e) {
        throw VoiceError::audio(fmt::format("cannot start the recording thread: {}", e.what()));
    }
    // Two levels of optional: an empty outer one means the thread died without reporting, and a
    // filled inner one is the error from opening the device.
    const auto outcome = capture::receive(ready.receiver);
    if (!outcome || *outcome) {
        // The thread is still local here and must be joined before the throw destroys it.
        thread.join();
        if (!outcome)
            throw VoiceError::audio("the recording thread stopped before it opened the microphone");
        throw **outcome;
    }
    m_active = std::make_unique<capture::ActiveCapture>(capture::ActiveCapture{
        std::move(command.sender), std::move(reply.receiver), std::move(thread), meter, progress});
}

// Once the capture is taken out, is_recording() is false and a second stop() throws wrong_state,
// even while this call is still waiting for the conversion.
std::vector<float> Recorder::stop() {
    std::unique_ptr<capture::ActiveCapture> active;
    {
        const std::lock_guard lock(m_mutex);
        active = std::move(m_active);
    }
    if (!active) throw VoiceError::wrong_state("not recording");
    capture::send(active->command, capture::CaptureCommand::Stop);
    // Waits through the closing of the stream and the resampling. The join comes after it and only
    // has the thread's last steps to wait for.
    auto reply = capture::receive(active->reply);
    active->thread.join();
    if (!reply) throw VoiceError::audio("the recording was lost");
    if (auto* error = std::get_if<VoiceError>(&*reply)) throw *error;
    return std::get<std::vector<float>>(std::move(*reply));
}

// Keeps the mutex until the thread has ended, unlike stop(), so a start() that follows waits for
// the old thread to finish. With nothing running it does nothing, which lets the destructor call
// it unconditionally.
void Recorder::cancel() noexcept {
    const std::lock_guard lock(m_mutex);
    if (!m_active) return;
    const auto active = std::move(m_active);
    capture::send(active->command, capture::CaptureCommand::Cancel);
    capture::receive(active->reply);
    active->thread.join();
    log::info(kRecorderLogTarget, "recording cancelled; the audio was discarded");
}

bool Recorder::is_recording() {
    const std::lock_guard lock(m_mutex);
    return m_active != nullptr;
}

// Time is derived from samples received: 96,000 at 48 kHz in stereo is 96,000 / 96,000 = 1 second.
// It keeps counting after the buffer is full, so it can exceed the length that stop() returns.
std::optional<CaptureProgress> Recorder::progress() {
    const std::lock_guard lock(m_mutex);
    if (!m_active) return std::nullopt;
    const auto& cells = *m_active->progress;
    const std::uint64_t per_second = cells.per_second;
    CaptureProgress out;
    out.seconds = per_second == 0
                      ? 0.0
                      : static_cast<double>(cells.samples.load()) / static_cast<double>(per_second);
    out.failed = cells.failed;
    return out;
}

std::optional<float> Recorder::level_dbfs() {
    const std::lock_guard lock(m_mutex);
    if (!m_active) return std::nullopt;
    const float value = m_active->meter->take();
    if (!(value > 0)) return capture::kFloorDbfs;
    return std::max(20.0F * std::log10(value), capture::kFloorDbfs);
}

}  // namespace sorvanel::voice

// The capture host on the PulseAudio client library (PipeWire serves the same
// protocol). Each call connects afresh, so a sound server that starts or
// restarts while the program runs is found on the next try. Every wait on the
// server is bounded: a server that accepts the connection and then never
// answers gives "no sound server" after ten seconds instead of freezing the
// caller. Failures are classified by the library's error codes. The library
// itself is opened at the first connection (see pulse_api.hpp).
//
// The stream asks for 32-bit floats at the source's own rate with at most two
// channels (the server converts; a 32-channel source must not size a huge
// buffer) and for fragments of about 50 ms: the server's default for a
// recording is about two seconds, which would leave the level meter still
// while the user speaks. Monitors of output sinks are not microphones.

#include "pulse_api.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/voice/capture.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace sorvanel::voice::capture {

namespace log = core::log;

namespace {

using Clock = std::chrono::steady_clock;
// Applies to each wait separately: list_devices waits for the connection and for two queries, so
// it can take up to about three times as long.
constexpr auto kServerDeadline = std::chrono::seconds(10);
constexpr pa_usec_t kFragmentUsec = 50'000;

// Called only once a connection has loaded the library.
const pulse::Api& loaded_api() { return pulse::api(); }

// A stream's sample format, rate and channel count.
using StreamFormat = pa_sample_spec;
// Applied in default_input_config; PulseStream::connect uses the channel count it is given.
constexpr std::uint8_t kMaxChannels = 2;

// Codes without a kind of their own become an audio error with the library's text. That text needs
// the loaded library, so call this only after pulse::api() has succeeded.
VoiceError from_pa_error(int code) {
    switch (code) {
        case PA_ERR_ACCESS:
            return VoiceError(VoiceErrorKind::NotAllowed);
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_CONNECTIONTERMINATED:
        case PA_ERR_TIMEOUT:
            return VoiceError(VoiceErrorKind::NoSoundServer);
        case PA_ERR_NOENTITY:
            return VoiceError(VoiceErrorKind::NoMicrophone);
        case PA_ERR_BUSY:
            return VoiceError(VoiceErrorKind::MicrophoneBusy);
        default:
            return VoiceError::audio(loaded_api().strerror(code));
    }
}

// Holds the event loop's lock for a scope. The event thread runs its callbacks with this lock
// held, so code under a LoopLock never overlaps with a callback. Take it once per call chain:
// wait_locked releases it a single time, and with a nested lock the event thread would stay
// blocked.
class LoopLock {
public:
    LoopLock(const pulse::Api& pa, pa_threaded_mainloop* loop) : m_pa(pa), m_loop(loop) {
        m_pa.threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { m_pa.threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    const pulse::Api& m_pa;
    pa_threaded_mainloop* m_loop;
};

// A connected context with its own event thread.
class Connection {
public:
    // Throws VoiceError.
    static std::unique_ptr<Connection> open() {
        const pulse::Api& pa = pulse::api();
        // Owned from the start, so a throw in any later step runs the destructor, which copes with
        // a loop or context that is still null.
        std::unique_ptr<Connection> c(new Connection(pa));
        c->m_loop = pa.threaded_mainloop_new();
        if (c->m_loop == nullptr) throw VoiceError::audio("cannot create the audio event loop");
        c->m_context = pa.context_new(pa.threaded_mainloop_get_api(c->m_loop), "Sorvanel");
        if (c->m_context == nullptr) throw VoiceError::audio("cannot create the audio context");
        // Only a server that runs is used: starting one on our own would hide
        // a missing session behind a server nobody hears.
        if (pa.context_connect(c->m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            throw from_pa_error(pa.context_errno(c->m_context));
        // No lock is needed up to this point, because the event thread does not run before this
        // call.
        if (pa.threaded_mainloop_start(c->m_loop) < 0)
            throw VoiceError::audio("cannot start the audio event loop");
        // Declared after c, so when the wait throws, the lock is released before the destructor
        // stops the loop.
        const LoopLock lock(pa, c->m_loop);
        c->wait_locked([&] { return pa.context_get_state(c->m_context) == PA_CONTEXT_READY; });
        return c;
    }

    // The inner scope gives the lock back before the loop is stopped: stopping waits for the event
    // thread, which needs the lock to finish.
    ~Connection() {
        if (m_loop == nullptr) return;
        if (m_context != nullptr) {
            {
                const LoopLock lock(m_pa, m_loop);
                m_pa.context_disconnect(m_context);
                m_pa.context_unref(m_context);
            }
        }
        m_pa.threaded_mainloop_stop(m_loop);
        m_pa.threaded_mainloop_free(m_loop);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    const pulse::Api& api() const { return m_pa; }
    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }

    // With the loop locked: waits until `done`, a failed context (its error)
    // or the deadline (no sound server). The event thread runs meanwhile.
    void wait_locked(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + kServerDeadline;
        // The result is tested before the context's state, so an answer that has already arrived
        // counts even if the connection failed right after it.
        while (!done()) {
            if (!PA_CONTEXT_IS_GOOD(m_pa.context_get_state(m_context))) {
                const int code = m_pa.context_errno(m_context);
                // A context can end without an error code. PA_OK would otherwise become an audio
                // error with a meaningless text, so it is treated as a refused connection.
                throw from_pa_error(code == PA_OK ? PA_ERR_CONNECTIONREFUSED : code);
            }
            if (Clock::now() >= deadline) throw VoiceError(VoiceErrorKind::NoSoundServer);
            // The lock must be free during the sleep, or no callback could run and `done` would
            // never change.
            m_pa.threaded_mainloop_unlock(m_loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            m_pa.threaded_mainloop_lock(m_loop);
        }
    }

    // Runs an introspection call and waits for its last callback.
    void run(pa_operation* op, const bool& done) {
        // No operation means that the request was not even sent; the reason is in the context.
        if (op == nullptr) throw from_pa_error(m_pa.context_errno(m_context));
        // Cancels on every way out. The callbacks write through a pointer to a local variable of
        // the caller, so after a timeout none may arrive once that variable is gone. Cancelling an
        // operation that has completed does nothing.
        struct Unref {
            const pulse::Api& pa;
            pa_operation* op;
            ~Unref() {
                pa.operation_cancel(op);
                pa.operation_unref(op);
            }
        } const unref{m_pa, op};
        wait_locked([&] { return done; });
    }

private:
    explicit Connection(const pulse::Api& pa) : m_pa(pa) {}
    const pulse::Api& m_pa;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
};

// Owned copies, because the library's source info is valid only during the callback.
struct SourceFacts {
    std::string name;
    std::string description;
    StreamFormat format{};
    bool monitor = false;
};

// Lives on the stack of source_by_name and is filled by on_source_info on the event thread; the
// loop's lock guards both sides.
struct SourceQuery {
    bool done = false;
    int error = PA_OK;
    std::optional<SourceFacts> source;
};

// The library calls this with eol 0 for an entry, then once with a positive value at the end or a
// negative one on failure. Only the last call sets done, so the wait cannot finish between an
// entry and its end marker.
void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* user) {
    auto& q = *static_cast<SourceQuery*>(user);
    if (eol < 0) {
        q.error = loaded_api().context_errno(context);
        q.done = true;
    } else if (eol > 0) {
        q.done = true;
    } else if (info != nullptr && !q.source) {
        // Either string may be null in the library's struct and then becomes an empty one.
        q.source =
            SourceFacts{info->name ? info->name : "", info->description ? info->description : "",
                        info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX};
    }
}

// The source of that name; none when there is no such source.
std::optional<SourceFacts> source_by_name(Connection& c, const std::string& name) {
    SourceQuery q;
    c.run(c.api().context_get_source_info_by_name(c.context(), name.c_str(), on_source_info, &q),
          q.done);
    // A missing name is an ordinary answer here, as a device can be unplugged between two calls;
    // other codes are thrown.
    if (q.error == PA_ERR_NOENTITY) return std::nullopt;
    if (q.error != PA_OK) throw from_pa_error(q.error);
    return q.source;
}

struct ServerQuery {
    bool done = false;
    std::string server_name;
    std::string default_source;
};

// The answer comes in a single callback without an end marker. A null info means failure; it still
// ends the wait but leaves both names empty, which callers read as unknown. The loop must be
// locked.
ServerQuery server_info(Connection& c) {
    ServerQuery q;
    c.run(c.api().context_get_server_info(
              c.context(),
              [](pa_context*, const pa_server_info* info, void* user) {
                  // The lambda captures nothing, so that it converts to the C callback type; the
                  // query arrives through the user pointer.
                  auto& q = *static_cast<ServerQuery*>(user);
                  if (info != nullptr) {
                      q.server_name = info->server_name ? info->server_name : "";
                      q.default_source = info->default_source_name ? info->default_source_name : "";
                  }
                  q.done = true;
              },
              &q),
          q.done);
    return q;
}

// The source's name serves as the device id, by which default_input_config and connect find it
// again.
Device device_of(const SourceFacts& s) {
    return Device{s.name, s.description.empty() ? std::nullopt : std::optional(s.description),
                  Direction::Capture};
}

// Receives audio on the event thread: on_read passes each chunk to the data callback, and on_state
// reports a failure after the start. Both run with the loop's lock held, so the owner's callbacks
// should return quickly and must not call start() or close(), which take that lock. The library
// keeps a pointer to this object, so it must stay at one address until close().
class PulseStream : public InputStream {
public:
    // m_pa is declared before m_connection and therefore initialised first, while the connection
    // parameter has not yet been moved from.
    PulseStream(std::unique_ptr<Connection> connection, DataCallback on_data,
                ErrorCallback on_error)
        : m_pa(connection->api()),
          m_connection(std::move(connection)),
          m_on_data(std::move(on_data)),
          m_on_error(std::move(on_error)) {}
    // Does nothing more if close() was already called.
    ~PulseStream() override { close(); }

    // Returns once the server has accepted the stream, which stays paused until start(). After a
    // throw the stream may be half set up, and close() has to release it.
    void connect(const Device& device, const InputConfig& config) {
        const LoopLock lock(m_pa, m_connection->loop());
        StreamFormat format{PA_SAMPLE_FLOAT32NE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
        // Rejects values the library cannot handle, such as a rate or a channel count of zero.
        if (m_pa.sample_spec_valid(&format) == 0)
            throw VoiceError::audio("the microphone reports a format the sound server refuses");
        m_stream = m_pa.stream_new(m_connection->context(), "Dictation", &format, nullptr);
        if (m_stream == nullptr) throw from_pa_error(m_pa.context_errno(m_connection->context()));
        // Both callbacks are set before connecting, so that no state change or data is missed.
        m_pa.stream_set_read_callback(m_stream, on_read, this);
        m_pa.stream_set_state_callback(m_stream, on_state, this);
        pa_buffer_attr attr{};
        // The largest value leaves the choice to the server. Of these fields only maxlength and
        // fragsize matter for recording.
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        // For 48'000 Hz and two channels this is 2'400 frames of 8 bytes, so 19'200 bytes.
        attr.fragsize = static_cast<std::uint32_t>(m_pa.usec_to_bytes(kFragmentUsec, &format));
        // PA_STREAM_ADJUST_LATENCY asks the server to fit the source's own latency to the fragment
        // size; without it the device could still deliver in larger steps.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
        if (m_pa.stream_connect_record(m_stream, device.id.c_str(), &attr, flags) < 0)
            throw from_pa_error(m_pa.context_errno(m_connection->context()));
        // The condition itself may throw. wait_locked calls it with the lock held, so the LoopLock
        // above still releases it correctly.
        m_connection->wait_locked([&] {
            const pa_stream_state_t state = m_pa.stream_get_state(m_stream);
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
                throw from_pa_error(m_pa.context_errno(m_connection->context()));
            return state == PA_STREAM_READY;
        });
    }

    // Uncorks the stream and waits for the server's confirmation, so a refusal is thrown here
    // instead of showing up later as missing audio.
    void start() override {
        const LoopLock lock(m_pa, m_connection->loop());
        struct Result {
            bool done = false;
            bool ok = false;
        } result;
        m_connection->run(m_pa.stream_cork(
                              m_stream, 0,
                              [](pa_stream*, int success, void* user) {
                                  auto& r = *static_cast<Result*>(user);
                                  r.ok = success != 0;
                                  r.done = true;
                              },
                              &result),
                          result.done);
        if (!result.ok) throw from_pa_error(m_pa.context_errno(m_connection->context()));
        // Set only after success: earlier failures are thrown by connect() or start(), and
        // on_state must not report them a second time.
        m_running = true;
    }

    // May be called repeatedly, as a null m_connection marks a closed stream. The stream goes
    // before its connection, and the lock ends with the inner block because the connection's
    // destructor takes it again.
    void close() noexcept override {
        if (!m_connection) return;
        if (m_stream != nullptr) {
            // Once the callbacks are cleared under the lock, none runs again.
            const LoopLock lock(m_pa, m_connection->loop());
            m_pa.stream_set_read_callback(m_stream, nullptr, nullptr);
            m_pa.stream_set_state_callback(m_stream, nullptr, nullptr);
            m_pa.stream_disconnect(m_stream);
            m_pa.stream_unref(m_stream);
            m_stream = nullptr;
        }
        m_connection.reset();
    }

private:
    // Ignores the announced size and drains whatever is readable. An exception must not leave this
    // function, since noexcept would end the program; a failing callback therefore costs one chunk
    // and a log entry.
    static void on_read(pa_stream* stream, std::size_t, void* user) noexcept {
        auto& self = *static_cast<PulseStream*>(user);
        while (self.m_pa.stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means that the buffer is empty; there is no fragment to drop then.
            if (self.m_pa.stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole in the stream (no data) is dropped.
            if (data != nullptr) {
                try {
                    // The bytes belong to the library and are valid until stream_drop below, so
                    // the receiver must copy what it wants to keep.
                    self.m_on_data({static_cast<const std::byte*>(data), bytes});
                } catch (const std::exception& e) {
                    log::warn(kLogTarget, "a chunk of audio was dropped", {{"error", e.what()}});
                }
            }
            // Needed after a hole and after a failed callback too, otherwise the next peek returns
            // the same fragment.
            self.m_pa.stream_drop(stream);
        }
    }

    static void on_state(pa_stream* stream, void* user) noexcept {
        auto& self = *static_cast<PulseStream*>(user);
        // A stream that ends without failing is not reported.
        if (!self.m_running || self.m_pa.stream_get_state(stream) != PA_STREAM_FAILED) return;
        try {
            pa_context* context = self.m_pa.stream_get_context(stream);
            // A server that went away takes the context with it, whatever
            // code the stream was left with.
            const bool server_gone = !PA_CONTEXT_IS_GOOD(self.m_pa.context_get_state(context));
            self.m_on_error(server_gone ? VoiceError(VoiceErrorKind::NoSoundServer)
                                        : from_pa_error(self.m_pa.context_errno(context)));
        } catch (const std::exception& e) {
            log::warn(kLogTarget, "the stream's error could not be reported",
                      {{"error", e.what()}});
        }
    }

    const pulse::Api& m_pa;
    std::unique_ptr<Connection> m_connection;
    pa_stream* m_stream = nullptr;  // guarded by the loop's lock
    DataCallback m_on_data;
    ErrorCallback m_on_error;
    bool m_running = false;  // guarded by the loop's lock
};

// Holds no state of its own. In each method that talks to the server directly, the connection is
// declared before the lock, so the lock is released before the connection is torn down.
class PulseHost : public CaptureHost {
public:
    // Does not throw VoiceError: without a usable server, or with one that calls itself plain
    // "pulseaudio", the result is "PulseAudio".
    std::string name() override {
        try {
            auto c = Connection::open();
            const LoopLock lock(c->api(), c->loop());
            const auto info = server_info(*c);
            // A PipeWire server names itself "PulseAudio (on PipeWire x.y)".
            if (!info.server_name.empty() && info.server_name != "pulseaudio")
                return info.server_name;
        } catch (const VoiceError&) {
            // Unreachable: the library's name stands for it.
        }
        return "PulseAudio";
    }

    // Gives none when the server names no default, when that source vanished between the two
    // queries, or when it is a monitor.
    std::optional<Device> default_input_device() override {
        auto c = Connection::open();
        const LoopLock lock(c->api(), c->loop());
        const auto info = server_info(*c);
        if (info.default_source.empty()) return std::nullopt;
        const auto source = source_by_name(*c, info.default_source);
        if (!source || source->monitor) return std::nullopt;
        return device_of(*source);
    }

    // The device id must be a source name, as returned by the methods of this class. A source with
    // 32 channels at 44'100 Hz yields 2 channels at 44'100 Hz.
    InputConfig default_input_config(const Device& device) override {
        auto c = Connection::open();
        const LoopLock lock(c->api(), c->loop());
        const auto source = source_by_name(*c, device.id);
        if (!source) throw VoiceError(VoiceErrorKind::NoMicrophone);
        return InputConfig{std::min(source->format.channels, kMaxChannels), source->format.rate,
                           SampleFormat::F32};
    }

    // Returns the microphones first and then the output sinks, told apart by their direction. The
    // queries run one after the other on one connection, and an error in either fails the whole
    // call.
    std::vector<Device> list_devices() override {
        auto c = Connection::open();
        const LoopLock lock(c->api(), c->loop());
        struct Listing {
            bool done = false;
            int error = PA_OK;
            std::vector<Device> devices;
        } sources, sinks;
        c->run(c->api().context_get_source_info_list(
                   c->context(),
                   [](pa_context* ctx, const pa_source_info* info, int eol, void* user) {
                       auto& l = *static_cast<Listing*>(user);
                       // Either sign ends the listing; a negative one also records the error,
                       // which is thrown after the wait because exceptions must not pass through
                       // the C library.
                       if (eol != 0) {
                           if (eol < 0) l.error = loaded_api().context_errno(ctx);
                           l.done = true;
                       } else if (info != nullptr && info->monitor_of_sink == PA_INVALID_INDEX) {
                           l.devices.push_back(Device{
                               info->name ? info->name : "",
                               info->description ? std::optional<std::string>(info->description)
                                                 : std::nullopt,
                               Direction::Capture});
                       }
                   },
                   &sources),
               sources.done);
        if (sources.error != PA_OK) throw from_pa_error(sources.error);
        c->run(c->api().context_get_sink_info_list(
                   c->context(),
                   [](pa_context* ctx, const pa_sink_info* info, int eol, void* user) {
                       auto& l = *static_cast<Listing*>(user);
                       if (eol != 0) {
                           if (eol < 0) l.error = loaded_api().context_errno(ctx);
                           l.done = true;
                       } else if (info != nullptr) {
                           l.devices.push_back(Device{
                               info->name ? info->name : "",
                               info->description ? std::optional<std::string>(info->description)
                                                 : std::nullopt,
                               Direction::Render});
                       }
                   },
                   &sinks),
               sinks.done);
        if (sinks.error != PA_OK) throw from_pa_error(sinks.error);
        auto devices = std::move(sources.devices);
        devices.insert(devices.end(), sinks.devices.begin(), sinks.devices.end());
        return devices;
    }

    // The stream comes back paused, so the caller has to call start() before any data arrives.
    std::unique_ptr<InputStream> open_input_stream(const Device& device, const InputConfig& config,
                                                   DataCallback on_data,
                                                   ErrorCallback on_error) override {
        auto stream = std::make_unique<PulseStream>(Connection::open(), std::move(on_data),
                                                    std::move(on_error));
        try {
            stream->connect(device, config);
        } catch (const VoiceError&) {
            // Copes with a stream that was never created as well as one that the server refused.
            stream->close();
            throw;
        }
        return stream;
    }
};

}  // namespace

// Makes no connection, so it also works without a sound server; a failure shows at the first call
// that needs one.
std::shared_ptr<CaptureHost> pulse_capture_host() { return std::make_shared<PulseHost>(); }

}  // namespace sorvanel::voice::capture

#pragma once

// A capture host driven by the test: its devices, configuration and
// failures are set up front, and the test delivers audio through the open
// stream as the audio system's thread would.

#include "sorvanel/voice/capture_host.hpp"

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace sorvanel::voice::test {

class FakeCaptureHost : public capture::CaptureHost {
public:
    std::optional<capture::Device> default_device =
        capture::Device{"mic", "Built-in microphone", capture::Direction::Capture};
    std::optional<VoiceError> default_device_error;
    capture::InputConfig config{1, 16'000, capture::SampleFormat::F32};
    std::optional<VoiceError> config_error, open_error, start_error;
    std::vector<capture::Device> devices;
    std::optional<VoiceError> list_error;

    std::string name() override { return "Fake"; }

    std::optional<capture::Device> default_input_device() override {
        if (default_device_error) throw *default_device_error;
        return default_device;
    }
    capture::InputConfig default_input_config(const capture::Device&) override {
        if (config_error) throw *config_error;
        return config;
    }
    std::vector<capture::Device> list_devices() override {
        if (list_error) throw *list_error;
        return devices;
    }

    class Stream : public capture::InputStream {
    public:
        Stream(FakeCaptureHost& host, capture::DataCallback on_data,
               capture::ErrorCallback on_error)
            : m_host(host), m_on_data(std::move(on_data)), m_on_error(std::move(on_error)) {}
        ~Stream() override { close(); }
        void start() override {
            if (m_host.start_error) throw *m_host.start_error;
            const std::lock_guard lock(m_host.m_mutex);
            m_host.m_running = this;
            m_host.m_changed.notify_all();
        }
        void close() noexcept override {
            const std::lock_guard lock(m_host.m_mutex);
            if (m_host.m_running == this) m_host.m_running = nullptr;
            if (!m_closed) ++m_host.closed_streams;
            m_closed = true;
        }

    private:
        friend class FakeCaptureHost;
        FakeCaptureHost& m_host;
        capture::DataCallback m_on_data;
        capture::ErrorCallback m_on_error;
        bool m_closed = false;
    };

    std::unique_ptr<capture::InputStream> open_input_stream(
        const capture::Device&, const capture::InputConfig&, capture::DataCallback on_data,
        capture::ErrorCallback on_error) override {
        if (open_error) throw *open_error;
        return std::make_unique<Stream>(*this, std::move(on_data), std::move(on_error));
    }

    // Delivers samples of any trivially copyable type through the running
    // stream; false when no stream runs (closed streams get nothing).
    template <class T>
    bool deliver(const std::vector<T>& samples) {
        const std::lock_guard lock(m_mutex);
        if (m_running == nullptr) return false;
        m_running->m_on_data(
            {reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(T)});
        return true;
    }
    bool report_error(const VoiceError& error) {
        const std::lock_guard lock(m_mutex);
        if (m_running == nullptr) return false;
        m_running->m_on_error(error);
        return true;
    }

    int closed_streams = 0;  // guarded by m_mutex

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Stream* m_running = nullptr;  // guarded by m_mutex
};

// A tenth of a second of a 440 Hz tone at `amplitude`, mono at 16 kHz: what
// a test delivers through the fake's stream.
inline std::vector<float> tone(float amplitude) {
    std::vector<float> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            amplitude * std::sin(2.0F * 3.14159265F * 440.0F * static_cast<float>(i) / 16'000.0F);
    return samples;
}

}  // namespace sorvanel::voice::test

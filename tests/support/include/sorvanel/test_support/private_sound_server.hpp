#pragma once

// A private PulseAudio server of the test's own: its own socket, a null sink
// named "speaker", and a source "mic" that remaps the sink's monitor (monitors
// are not microphones). PULSE_SERVER points at it for the fixture's life, so
// the program's capture code records whatever is played into the sink.

#include "sorvanel/platform/process.hpp"
#include "sorvanel/test_support/scoped_env.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sorvanel::test_support {

// Runs a tool of the sound system and waits for it (at most 30 s).
inline platform::CapturedOutput run_tool(std::vector<std::string> command) {
    platform::SpawnOptions options;
    options.program = command.front();
    options.args.assign(command.begin() + 1, command.end());
    platform::CaptureLimits limits;
    limits.time_limit = std::chrono::seconds(30);
    return platform::run_captured(options, limits);
}

class PrivateSoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SpawnOptions options;
        options.program = "/usr/bin/pulseaudio";
        const std::string dir = folder.path().string();
        options.args = {"--daemonize=no",
                        "-n",
                        "--use-pid-file=no",
                        "--exit-idle-time=-1",
                        "--disable-shm=yes",
                        "-L",
                        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                        "-L",
                        "module-null-sink sink_name=speaker rate=48000 channels=2",
                        "-L",
                        "module-remap-source source_name=mic master=speaker.monitor"};
        options.env = {
            {"HOME", dir}, {"XDG_RUNTIME_DIR", dir}, {"XDG_CONFIG_HOME", dir + "/config"}};
        server.emplace(platform::spawn(options));
        for (int i = 0; i < 200; ++i) {
            if (pactl({"info"}).status.success()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the private sound server did not start";
    }
    void TearDown() override {
        if (server) {
            server->kill();
            server->wait();
        }
    }
    platform::CapturedOutput pactl(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/pactl", "-s", "unix:" + socket});
        return run_tool(std::move(args));
    }
    // Starts playing a WAV file into the sink; the caller waits for it. A
    // short latency keeps the null sink rendering in small steps: with
    // paplay's default of seconds, the monitor hears the sound in bursts
    // that a short recording can miss.
    platform::Child play(const std::filesystem::path& wav) {
        platform::SpawnOptions options;
        options.program = "/usr/bin/paplay";
        options.args = {"-s", "unix:" + socket, "--latency-msec=50", "-d", "speaker", wav.string()};
        return platform::spawn(options);
    }
    // Speech written by espeak-ng to `wav`; false when it could not be made.
    static bool speak(const std::filesystem::path& wav, const std::string& sentence) {
        return run_tool({"/usr/bin/espeak-ng", "-w", wav.string(), sentence}).status.success();
    }

    ScratchFolder folder{"pulse"};
    std::string socket = (folder / "native").string();
    ScopedEnv server_env{"PULSE_SERVER", "unix:" + socket};
    std::optional<platform::Child> server;
};

}  // namespace sorvanel::test_support

// A stand-in for whisper.cpp's command-line transcriber, for tests.
//
// It parses the options the program uses the way the real one does (the
// contract test runs both side by side): "--version", an unknown option
// and an unknown language (usage, status 0), a model it
// cannot load (status 3), and audio it cannot read from "-" (an "error:"
// line and status 0, as the real one does). A model it can load is a file
// that begins with "fake whisper model". What it does then is read from the
// scenario file beside the executable ("<executable>.scenario.json", all
// keys optional); each run is appended to "<executable>.journal" as one JSON
// object (arguments, working folder, bytes read on standard input).
//
// Scenario keys:
//   stdout ("\n hello world"), stderr ("")     what a run prints
//   stdout_not_utf8                            prints bytes that are not UTF-8 instead
//   exit (0)                                   its status
//   signal                                     ends by this signal instead
//   sleep_ms                                   waits before printing
//   stdout_bytes, stderr_bytes                 floods a stream with that many bytes
//   version_stdout, version_sleep_ms           the "--version" run

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;

std::string own_path() {
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string("whisper-cli");
}

Json read_scenario(const std::string& exe) {
    std::ifstream in(exe + ".scenario.json");
    if (!in) return Json::object();
    return Json::parse(in, nullptr, /*allow_exceptions=*/false);
}

void journal(const std::string& exe, const Json& entry) {
    std::ofstream(exe + ".journal", std::ios::app) << entry.dump() << "\n";
}

void usage(const char* argv0) {
    std::fprintf(stderr, "\nusage: %s [options] file0 file1 ...\n", argv0);
    std::fprintf(stderr, "supported audio formats: flac, mp3, ogg, wav\n\n");
    std::fprintf(stderr, "options:\n");
    std::fprintf(stderr,
                 "  -h,        --help                 [default] show this help message and exit\n");
}

void flood(std::FILE* stream, std::size_t bytes) {
    const std::string line(1023, 'x');
    for (std::size_t written = 0; written < bytes; written += 1024)
        std::fprintf(stream, "%s\n", line.c_str());
}

const std::set<std::string> kLanguages = {"auto", "en", "de", "ru", "uk", "fr", "es"};
// Options that take a value, and flags, as far as the program uses them.
const std::set<std::string> kValued = {"-m", "--model",    "-f", "--file",   "-of", "--output-file",
                                       "-l", "--language", "-t", "--threads"};
const std::set<std::string> kFlags = {"-nt", "--no-timestamps", "-np", "--no-prints"};

int run(int argc, char** argv) {
    const std::string exe = own_path();
    const Json scenario = read_scenario(exe);
    std::vector<std::string> args(argv + 1, argv + argc);

    if (args.size() == 1 && args[0] == "--version") {
        if (scenario.contains("version_sleep_ms"))
            std::this_thread::sleep_for(
                std::chrono::milliseconds(scenario["version_sleep_ms"].get<int>()));
        std::printf(
            "%s\n",
            scenario.value("version_stdout", std::string("whisper.cpp version: 1.9.3")).c_str());
        return 0;
    }

    std::string model = "models/ggml-base.en.bin", language = "en";
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (kValued.count(a) != 0) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "error: argument %s requires value\n", a.c_str());
                return 0;
            }
            const std::string& value = args[++i];
            if (a == "-m" || a == "--model") model = value;
            if (a == "-f" || a == "--file") files.push_back(value);
            if (a == "-l" || a == "--language") language = value;
        } else if (kFlags.count(a) == 0) {
            std::fprintf(stderr, "error: unknown argument: %s\n", a.c_str());
            usage(argv[0]);
            return 0;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "error: no input files specified\n");
        usage(argv[0]);
        return 2;
    }
    if (kLanguages.count(language) == 0) {
        std::fprintf(stderr, "error: unknown language '%s'\n", language.c_str());
        usage(argv[0]);
        return 0;
    }

    char cwd[4096] = "";
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::ifstream model_in(model, std::ios::binary);
    std::string magic(18, '\0');
    model_in.read(magic.data(), static_cast<std::streamsize>(magic.size()));
    if (!model_in || magic != "fake whisper model") {
        journal(exe, {{"event", "start"}, {"args", args}, {"cwd", cwd}, {"stdin_bytes", 0}});
        std::fprintf(stderr, "error: failed to initialize whisper context\n");
        return 3;
    }

    const std::string audio((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    journal(exe, {{"event", "start"}, {"args", args}, {"cwd", cwd}, {"stdin_bytes", audio.size()}});
    if (audio.size() < 44 || audio.compare(0, 4, "RIFF") != 0) {
        std::fprintf(stderr, "error: failed to read audio file '-'\n");
        return 0;
    }

    if (scenario.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(scenario["sleep_ms"].get<int>()));
    if (scenario.contains("stdout_bytes"))
        flood(stdout, scenario["stdout_bytes"].get<std::size_t>());
    if (scenario.contains("stderr_bytes"))
        flood(stderr, scenario["stderr_bytes"].get<std::size_t>());
    if (scenario.value("stdout_not_utf8", false))
        std::fputs("\xff\xfe hello", stdout);
    else
        std::fputs(scenario.value("stdout", std::string("\n hello world")).c_str(), stdout);
    std::fputs(scenario.value("stderr", std::string()).c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    if (scenario.contains("signal")) std::raise(scenario["signal"].get<int>());
    return scenario.value("exit", 0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fake whisper-cli: %s\n", e.what());
        return 1;
    }
}

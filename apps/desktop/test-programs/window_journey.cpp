// The real program in its window, driven by a journey script the way a
// person would drive it: start-up, data folder, command table, database and
// interface are the program's own; only the shell's test hooks are added.
//
// Environment (the program's own variables pass through unchanged):
//   SORVANEL_JOURNEY_SCRIPTS    script files, separated by ':', run in order
//                               as one async function body once the page has
//                               loaded; they register steps with `journey.step`
//   SORVANEL_JOURNEY_ARTEFACTS  folder for one PNG of the window per step
//   SORVANEL_JOURNEY_REPORT     file that receives one JSON line per step and
//                               a last line {"end": "passed" | "failed" | ...}
//   SORVANEL_JOURNEY_TIMEOUT    seconds for the whole journey (default 240)
//   SORVANEL_JOURNEY_VALUES     a JSON object the scripts read as
//                               `journey.values` (paths, ids the test chose)
//   SORVANEL_JOURNEY_DIALOGS    a JSON array: the answers the shell's file and
//                               question dialogs give, first to last, in place
//                               of a person; once it is used up a dialog
//                               answers null (cancelled). Each dialog asked
//                               is reported as a line {"dialog", "options",
//                               "answer"}
//                               A step registered with keys (`journey.step(
//                               name, run, { keys: ["Tab", "Return"] })`) has
//                               them pressed in the window before it runs;
//                               one that answers {"again": true} has them
//                               pressed again and runs once more
//   SORVANEL_JOURNEY_WINDOW     "<width>x<height>": the window's size before
//                               the first step (default: the program's own)
//   SORVANEL_JOURNEY_HUB_BASE, SORVANEL_JOURNEY_HUB_CA, SORVANEL_JOURNEY_HUB_ENTRY
//                               a stand-in model hub: the catalogue's addresses
//                               start with the base, downloads trust the CA
//                               file, and the entry "<id> <size> <sha256>"
//                               names the file the stand-in serves for it

#include "app/entry.hpp"
#include "app/window.hpp"

#include "sorvanel/core/json.hpp"
#include "sorvanel/models/catalog.hpp"
#include "sorvanel/models/download.hpp"
#include "sorvanel/shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
namespace json = sorvanel::core::json;
namespace shell = sorvanel::shell;
using json::Json;

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

std::string read_scripts(const std::string& list) {
    std::string body;
    std::stringstream names(list);
    for (std::string name; std::getline(names, name, ':');) {
        if (name.empty()) continue;
        std::ifstream in(name, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read the journey script " + name);
        std::stringstream text;
        text << in.rdbuf();
        body += text.str();
        body += "\n";
    }
    return body;
}

// Points the catalogue and the downloads at a stand-in hub when the test
// started one.
void use_stand_in_hub() {
    const std::string base = env_or("SORVANEL_JOURNEY_HUB_BASE", "");
    if (base.empty()) return;
    sorvanel::models::catalog::set_hub_base_for_testing(base);
    sorvanel::models::download::set_ca_file_for_testing(env_or("SORVANEL_JOURNEY_HUB_CA", ""));
    std::stringstream entry(env_or("SORVANEL_JOURNEY_HUB_ENTRY", ""));
    std::string id;
    std::uint64_t size = 0;
    std::string sha256;
    if (entry >> id >> size >> sha256)
        sorvanel::models::catalog::set_entry_file_for_testing(id, size, sha256);
}

// The report file, written line by line so a journey that hangs or crashes
// still shows how far it came. Any thread.
class Report {
public:
    explicit Report(const std::string& path) : m_out(path, std::ios::trunc) {
        if (!m_out) throw std::runtime_error("cannot write the journey report " + path);
    }
    void line(const Json& record) {
        std::lock_guard lock(m_mutex);
        write(record);
    }
    // The last line; later lines and a second end are dropped.
    void end(const Json& record) {
        std::lock_guard lock(m_mutex);
        write(record);
        m_ended = true;
        m_ended_cv.notify_all();
    }
    // Waits until the journey ended or `limit` passed; true when it ended.
    bool wait_end(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_ended_cv.wait_for(lock, limit, [&] { return m_ended; });
    }

private:
    void write(const Json& record) {
        if (m_ended) return;
        const std::string text = json::dump_compact(record);
        m_out << text << '\n' << std::flush;
        std::printf("journey: %s\n", text.c_str());
        std::fflush(stdout);
    }

    std::mutex m_mutex;  // guards the three fields below
    std::ofstream m_out;
    bool m_ended = false;
    std::condition_variable m_ended_cv;
};

// Runs the steps one after the other on the UI thread, a snapshot after each.
class Journey : public std::enable_shared_from_this<Journey> {
public:
    Journey(shell::Shell& window, std::string scripts, fs::path artefacts,
            std::shared_ptr<Report> report)
        : m_window(window),
          m_scripts(std::move(scripts)),
          m_artefacts(std::move(artefacts)),
          m_report(std::move(report)) {}

    void start() {
        auto self = shared_from_this();
        m_window.run_page_script(m_scripts + "return globalThis.__sorvanelJourney.names();",
                                 [self](shell::PageScriptResult r) {
                                     if (!r.json)
                                         return self->fail("load the journey", r.error, "");
                                     self->m_names =
                                         Json::parse(*r.json).get<std::vector<std::string>>();
                                     self->next(0);
                                 });
    }

private:
    void next(std::size_t index) {
        if (index == m_names.size()) {
            m_report->end({{"end", "passed"}, {"steps", m_names.size()}});
            m_window.quit();
            return;
        }
        m_report->line({{"begin", m_names[index]}});
        press_then_run(index);
    }

    // The keys a step asks for are pressed in the window before it runs; a
    // step that answers {"again": true} has its keys pressed and runs once more.
    void press_then_run(std::size_t index) {
        auto self = shared_from_this();
        const std::string name = m_names[index];
        m_window.run_page_script(
            "return globalThis.__sorvanelJourney.keysOf(" + std::to_string(index) + ");",
            [self, index, name](shell::PageScriptResult r) {
                if (!r.json) return self->fail(name, r.error, "");
                const auto keys = Json::parse(*r.json).get<std::vector<std::string>>();
                if (keys.empty()) return self->run(index);
                self->m_report->line({{"keys", name}, {"pressed", keys}});
                self->m_window.press_keys(keys,
                                          [self, index, name](std::optional<std::string> error) {
                                              if (error) return self->fail(name, *error, "");
                                              self->run(index);
                                          });
            });
    }

    void run(std::size_t index) {
        auto self = shared_from_this();
        const std::string name = m_names[index];
        m_window.run_page_script(
            "return await globalThis.__sorvanelJourney.run(" + std::to_string(index) + ");",
            [self, index, name](shell::PageScriptResult r) {
                const std::string picture = self->picture_path(index, name, r.json.has_value());
                if (!r.json) return self->fail(name, r.error, picture);
                if (const Json value = Json::parse(*r.json);
                    value.is_object() && value.value("again", false))
                    return self->press_then_run(index);
                self->m_window.save_snapshot(
                    picture, [self, index, name, picture,
                              value = std::move(*r.json)](std::optional<std::string> error) {
                        if (error) return self->fail(name, "no snapshot: " + *error, "");
                        self->m_report->line(
                            {{"step", name}, {"value", Json::parse(value)}, {"snapshot", picture}});
                        self->next(index + 1);
                    });
            });
    }

    std::string picture_path(std::size_t index, const std::string& name, bool ok) const {
        char number[8];
        std::snprintf(number, sizeof number, "%02zu", index + 1);
        return (m_artefacts / (std::string(number) + "-" + name + (ok ? "" : "-failed") + ".png"))
            .string();
    }

    // Keeps a picture of the failure when one is wanted, then ends.
    void fail(const std::string& step, const std::string& error, const std::string& picture) {
        auto self = shared_from_this();
        auto end = [self, step, error](const std::string& kept) {
            self->m_report->end(
                {{"end", "failed"}, {"step", step}, {"error", error}, {"snapshot", kept}});
            self->m_window.quit();
        };
        if (picture.empty()) return end("");
        m_window.save_snapshot(picture, [end, picture](const std::optional<std::string>& e) {
            end(e ? "" : picture);
        });
    }

    shell::Shell& m_window;
    std::string m_scripts;
    fs::path m_artefacts;
    std::shared_ptr<Report> m_report;
    std::vector<std::string> m_names;
};

}  // namespace

int main(int argc, char** argv) {
    // The program starts itself again as its PDF reader and its backend
    // guard; those runs are no journey and must leave the report alone.
    namespace lib = sorvanel::desktop::lib;
    if (argc > 1 && (argv[1] == lib::kPdfWorkerWord || argv[1] == lib::kBackendGuardWord))
        return lib::run(argc, argv);
    std::shared_ptr<Report> report;
    std::string scripts;
    fs::path artefacts;
    std::deque<Json> dialog_answers;
    try {
        report = std::make_shared<Report>(env_or("SORVANEL_JOURNEY_REPORT", "journey.jsonl"));
        // Parsed and written again, so the page gets a plain object literal.
        const Json values = Json::parse(env_or("SORVANEL_JOURNEY_VALUES", "{}"));
        scripts = "globalThis.__sorvanelJourneyValues = " + json::dump_compact(values) + ";\n" +
                  read_scripts(env_or("SORVANEL_JOURNEY_SCRIPTS", ""));
        auto answers = Json::parse(env_or("SORVANEL_JOURNEY_DIALOGS", "[]"));
        if (!answers.is_array()) throw std::runtime_error("SORVANEL_JOURNEY_DIALOGS is not a list");
        for (auto& answer : answers) dialog_answers.push_back(std::move(answer));
        use_stand_in_hub();
        artefacts = env_or("SORVANEL_JOURNEY_ARTEFACTS", "journey-artefacts");
        fs::create_directories(artefacts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "window-journey: %s\n", e.what());
        return 2;
    }
    const auto limit = std::chrono::seconds(std::stoi(env_or("SORVANEL_JOURNEY_TIMEOUT", "240")));
    std::optional<std::pair<int, int>> size;
    if (const std::string asked = env_or("SORVANEL_JOURNEY_WINDOW", ""); !asked.empty()) {
        int width = 0;
        int height = 0;
        char by = 0;
        std::istringstream in(asked);
        if (!(in >> width >> by >> height) || by != 'x' || width <= 0 || height <= 0) {
            std::fprintf(stderr,
                         "window-journey: SORVANEL_JOURNEY_WINDOW is not <width>x<height>\n");
            return 2;
        }
        size = std::make_pair(width, height);
    }

    const int status =
        sorvanel::desktop::lib::run_with_window_driver(argc, argv, [&](shell::Shell& window) {
            auto journey = std::make_shared<Journey>(window, scripts, artefacts, report);
            shell::TestHooks hooks;
            hooks.page_loaded = [journey, size, &window, started = false]() mutable {
                if (std::exchange(started, true)) return;
                if (size) window.resize_window(size->first, size->second);
                journey->start();
            };
            // Dialogs are asked on the UI thread only, so the queue needs no lock.
            hooks.dialog = [report, answers = std::move(dialog_answers)](
                               std::string_view op, const Json& options) mutable {
                Json answer;  // null: the person cancelled
                if (!answers.empty()) {
                    answer = std::move(answers.front());
                    answers.pop_front();
                }
                report->line(
                    {{"dialog", std::string(op)}, {"options", options}, {"answer", answer}});
                return answer;
            };
            window.set_test_hooks(std::move(hooks));
            // A journey that never ends still closes the window, the way a
            // person would, so the program's exit handling runs.
            std::thread([report, limit, &window] {
                if (report->wait_end(limit)) return;
                report->end({{"end", "timed out"}});
                window.quit();
            }).detach();
        });
    // The window way of running ends the process itself; this is reached
    // only when it could not start.
    report->end({{"end", "not started"}, {"status", status}});
    return status == 0 ? 1 : status;
}

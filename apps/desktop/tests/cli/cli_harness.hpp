#pragma once

// Console runs inside the test process: the real entry with its own data
// folder in a scratch folder, a fixed 16 GB machine laid over the context,
// and either no inference server or the fake one. Results are compared with
// golden transcripts kept beside the tests; only the scratch folder's path is
// masked. SORVANEL_UPDATE_GOLDEN=1 rewrites them.

#include "../command_harness.hpp"
#include "cli/cli.hpp"

#include "sorvanel/core/hardware.hpp"
#include "sorvanel/llama/binary.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sorvanel::desktop::cli_test {

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

// The whole of what a run printed, as a golden file holds it.
inline std::string transcript(const Run& run) {
    return "status " + std::to_string(run.status) + "\n--- stdout\n" + run.out + "--- stderr\n" +
           run.err;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

inline std::filesystem::path golden_path(const std::string& name) {
    const char* source = std::getenv("SORVANEL_SOURCE_DIR");
    return std::filesystem::path(source ? source : ".") / "apps/desktop/tests/cli/golden" /
           (name + ".txt");
}

// Compares `text` with the golden file `name`, or writes it when asked to.
inline void expect_golden(const std::string& name, const std::string& text) {
    const auto path = golden_path(name);
    if (const char* update = std::getenv("SORVANEL_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << "golden file " << path;
}

// How many conversations and messages the database holds.
inline int stored_rows(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_stmt* statement = nullptr;
    int rows = -1;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM conversations) + "
                           "(SELECT count(*) FROM messages)",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        rows = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

enum class Server { None, Fake };

class CliHarness {
public:
    CliHarness() : m_data(m_scratch.path() / "data") {}

    const std::filesystem::path& data() const { return m_data; }
    std::filesystem::path models() const { return m_data / "models"; }
    const test_support::ScratchFolder& scratch() const { return m_scratch; }

    // Installs the tiny model as "tiny" (the data folder is created first).
    void install_tiny() {
        std::filesystem::create_directories(models());
        desktop::testing::install_tiny_model(models(), "tiny");
    }

    Server server = Server::None;
    nlohmann::ordered_json scenario = nlohmann::ordered_json::object();
    core::HardwareProfile machine = core::test_machine(16);
    // Further changes to the context, after the harness's own.
    cli::ContextHook adjust;

    // One console run with `--data-dir <data>` in front of `args`.
    Run run(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--data-dir", m_data.string()});
        return run_bare(args, input);
    }

    // One console run with exactly `args`.
    Run run_bare(const std::vector<std::string>& args, const std::string& input = {}) {
        char* out_buffer = nullptr;
        std::size_t out_size = 0;
        char* err_buffer = nullptr;
        std::size_t err_size = 0;
        std::FILE* out = ::open_memstream(&out_buffer, &out_size);
        std::FILE* err = ::open_memstream(&err_buffer, &err_size);
        std::string input_copy = input;
        std::FILE* in = input_copy.empty() ? std::fopen("/dev/null", "r")
                                           : ::fmemopen(input_copy.data(), input_copy.size(), "r");
        Run result;
        result.status = cli::cli_main(args, cli::Console{in, out, err},
                                      [this](cli::CliContext& context) { prepare(context); });
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
        result.out.assign(out_buffer, out_size);
        result.err.assign(err_buffer, err_size);
        std::free(out_buffer);
        std::free(err_buffer);
        result.out = mask(result.out);
        result.err = mask(result.err);
        return result;
    }

    std::string mask(const std::string& text) const {
        return replace_all(text, m_scratch.path().string(), "<scratch>");
    }

    std::filesystem::path fake_server_path() const {
        return m_scratch.path() / "server" / "llama-server";
    }

private:
    void prepare(cli::CliContext& context) {
        context.runtime->replace_snapshot(machine);
        context.measure = [m = machine] { return m; };
        context.find_server = {};
        if (server == Server::Fake) {
            const auto path =
                test_support::place_fake_llama_server(m_scratch.path() / "server", scenario);
            context.runtime->set_backend(llama::binary::BackendInfo{path.string(), "llama.cpp b0"});
        }
        if (adjust) adjust(context);
    }

    test_support::ScratchFolder m_scratch{"cli"};
    std::filesystem::path m_data;
};

}  // namespace sorvanel::desktop::cli_test

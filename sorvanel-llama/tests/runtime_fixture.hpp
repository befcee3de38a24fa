#pragma once

// A runtime for tests: a models folder holding the tiny model, a machine with
// 16 GiB, the ownership records in the test's own folder, and a server that
// is the fake (with its scenario) or the real one.

#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/llama/runtime.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/test_support/fake_llama_server.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sorvanel::llama::testing {

enum class Server { Fake, Real };

// The display text of the CoreError `action` throws; a test failure when it
// throws none.
inline std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const core::CoreError& e) {
        return e.display();
    }
    ADD_FAILURE() << "no error";
    return {};
}

class RuntimeFixture : public ::testing::Test {
protected:
    explicit RuntimeFixture(std::string_view label) : m_scratch(label) {}

    void SetUp() override {
        ownership::lock_records().state().folder = (m_scratch.path() / "backends").string();
        std::filesystem::create_directories(models());
    }
    void TearDown() override {
        m_runtime.reset();
        ownership::lock_records().state().folder.reset();
    }

    std::filesystem::path models() const { return m_scratch.path() / "models"; }

    // The tiny model installed under `id`.
    void install(const std::string& id, std::optional<std::string> sha256 = std::nullopt) {
        const auto path = models::store::model_path_for_id(models(), id);
        std::filesystem::copy_file(test_support::tiny_model(), path,
                                   std::filesystem::copy_options::overwrite_existing);
        models::ModelDescriptor descriptor;
        descriptor.id = id;
        descriptor.name = id;
        descriptor.source = models::ModelSource::Imported;
        descriptor.sha256 = std::move(sha256);
        models::store::write_sidecar(path, descriptor,
                                     models::VerifyOutcome::no_trusted_checksum(""));
    }

    runtime::Runtime& runtime_with(binary::BackendInfo backend) {
        m_runtime = std::make_shared<runtime::Runtime>(runtime::RuntimeParts{
            std::make_shared<const models::store::ModelStore>(models()), core::test_machine(16),
            std::move(backend), std::nullopt, [this] { return m_idle_processors; }});
        return *m_runtime;
    }

    // A runtime whose server is the fake with `scenario`, or the real one.
    runtime::Runtime& runtime(const nlohmann::ordered_json& scenario,
                              Server server = Server::Fake) {
        const auto program = server == Server::Real ? test_support::llama_server()
                                                    : test_support::place_fake_llama_server(
                                                          m_scratch.path() / "server", scenario);
        return runtime_with({program.string(), "llama.cpp b0"});
    }

    test_support::ScratchFolder m_scratch;
    std::shared_ptr<runtime::Runtime> m_runtime;
    // What the runtime finds idle before a start; none leaves the plan's
    // threads alone, so loads stay quick and their thread count fixed.
    std::optional<double> m_idle_processors;
};

}  // namespace sorvanel::llama::testing

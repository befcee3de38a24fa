// A streamed answer through the runtime's generation (its registration,
// lock, profile step, event-stream parsing and callback) against the same
// request made directly with libcurl to the same llama-server, which reads
// the bytes and only looks for answer text. Both ask the tiny test model for
// the same 1000-token answer, alternately. Compared: the best time of each to
// the first piece of answer text, and the tokens per second from there to the
// end of the stream, as the median ratio of the runs made in pairs. The
// goals: at most 2 ms more to the first piece, at least 0.99 of the rate.

#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace llama = sorvanel::llama;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 15;
constexpr std::uint32_t kAnswerTokens = 1000;

struct Timing {
    double first_ms = 1e300;  // from the call to the first piece of answer text
    std::size_t pieces = 0;
    std::uint32_t tokens = 0;  // as the server's usage report counts them
    Clock::time_point first;
    Clock::time_point end;

    void piece(Clock::time_point start) {
        const auto now = Clock::now();
        if (pieces++ == 0) {
            first = now;
            first_ms = std::chrono::duration<double, std::milli>(now - start).count();
        }
    }
    // Tokens per second from the first piece to the end of the stream.
    double rate() const {
        const double seconds = std::chrono::duration<double>(end - first).count();
        return pieces > 0 && seconds > 0 ? tokens / seconds : 0;
    }
};

llama::client::GenerationRequest request() {
    llama::client::GenerationRequest out;
    out.id = "bench";
    out.model_id = "tiny";
    sorvanel::core::Message message;
    message.role = sorvanel::core::Role::User;
    message.content = "Tell me a long story about a lighthouse.";
    out.messages = {message};
    out.options.temperature = 0.0f;
    out.options.max_tokens = kAnswerTokens;
    return out;
}

Timing through_generate(llama::runtime::Runtime& runtime) {
    Timing timing;
    const auto start = Clock::now();
    const auto outcome = llama::runtime::generate(
        runtime, request(), [&](const llama::client::GenerationEvent& event) {
            if (std::holds_alternative<llama::client::Token>(event)) timing.piece(start);
            if (std::holds_alternative<llama::client::Done>(event)) timing.end = Clock::now();
        });
    timing.tokens = outcome.completion_tokens;
    return timing;
}

// The plain alternative: one POST with libcurl, the stream read as it comes,
// a piece counted for every data line with non-empty answer text, the token
// count taken from the usage report.
struct Direct {
    Timing timing;
    Clock::time_point start;
    std::string pending;

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
        auto* self = static_cast<Direct*>(context);
        self->pending.append(data, size * count);
        std::size_t begin = 0;
        for (std::size_t end; (end = self->pending.find('\n', begin)) != std::string::npos;
             begin = end + 1) {
            const std::string_view line(self->pending.data() + begin, end - begin);
            const auto at = line.find("\"content\":\"");
            if (line.starts_with("data:") && at != std::string_view::npos &&
                at + 11 < line.size() && line[at + 11] != '"')
                self->timing.piece(self->start);
            constexpr std::string_view kCount = "\"completion_tokens\":";
            if (const auto count = line.find(kCount); count != std::string_view::npos)
                self->timing.tokens = static_cast<std::uint32_t>(
                    std::strtoul(line.data() + count + kCount.size(), nullptr, 10));
        }
        self->pending.erase(0, begin);
        return size * count;
    }
};

Timing direct(std::uint16_t port, const std::string& key, const std::string& body) {
    Direct direct;
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
    headers = curl_slist_append(headers, "content-type: application/json");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Direct::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &direct);
    direct.start = Clock::now();
    const CURLcode result = curl_easy_perform(h);
    direct.timing.end = Clock::now();
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (result != CURLE_OK) direct.timing.pieces = 0;
    return direct.timing;
}

int run() {
    sorvanel::test_support::ScratchFolder scratch("bench-generation");
    llama::ownership::lock_records().state().folder = (scratch.path() / "backends").string();
    const fs::path models = scratch.path() / "models";
    fs::create_directories(models);
    const auto model_path = sorvanel::models::store::model_path_for_id(models, "tiny");
    fs::copy_file(sorvanel::test_support::tiny_model(), model_path);
    sorvanel::models::ModelDescriptor descriptor;
    descriptor.id = "tiny";
    descriptor.name = "tiny";
    descriptor.source = sorvanel::models::ModelSource::Imported;
    sorvanel::models::store::write_sidecar(
        model_path, descriptor, sorvanel::models::VerifyOutcome::no_trusted_checksum(""));

    int status = 0;
    try {
        auto runtime = std::make_shared<llama::runtime::Runtime>(llama::runtime::RuntimeParts{
            std::make_shared<const sorvanel::models::store::ModelStore>(models),
            sorvanel::core::test_machine(16),
            llama::binary::BackendInfo{sorvanel::test_support::llama_server().string(), "bench"},
            std::nullopt});
        const auto loaded = llama::runtime::load(*runtime, "tiny", llama::runtime::AcceptRisk::No);
        std::string key;
        {
            auto state = runtime->lock_state();
            key = std::get<llama::runtime::state::Running>(*state).model->server_handle->api_key();
        }
        // The body generate sends: a model that does not think and has no
        // sampling profile leaves the request as it is.
        const std::string body = llama::client::build_request_body(request());

        Timing ours, reference;
        double ours_rate = 0, reference_rate = 0;
        // The server's own pace drifts with the machine's load; the ratio of
        // two runs made one right after the other cancels most of that.
        std::vector<double> rate_ratios;
        for (int run = 0; run < kRuns; ++run) {
            const Timing a = through_generate(*runtime);
            const Timing b = direct(loaded.port, key, body);
            ours.first_ms = std::min(ours.first_ms, a.first_ms);
            reference.first_ms = std::min(reference.first_ms, b.first_ms);
            ours_rate = std::max(ours_rate, a.rate());
            reference_rate = std::max(reference_rate, b.rate());
            if (b.rate() > 0) rate_ratios.push_back(a.rate() / b.rate());
            ours.pieces = a.pieces;
            ours.tokens = a.tokens;
            reference.pieces = b.pieces;
            reference.tokens = b.tokens;
        }
        llama::runtime::unload(*runtime);
        std::sort(rate_ratios.begin(), rate_ratios.end());
        if (ours.pieces == 0 || reference.pieces == 0 || rate_ratios.empty()) {
            std::printf("failed: the model gave no answer to time\n");
            status = 1;
        } else {
            std::printf(
                "answer: %u tokens in %zu pieces through generate, %u tokens in %zu "
                "pieces directly (best of %d)\n",
                ours.tokens, ours.pieces, reference.tokens, reference.pieces, kRuns);
            std::printf("first piece: generate %.2f ms, libcurl %.2f ms, difference %+.2f ms\n",
                        ours.first_ms, reference.first_ms, ours.first_ms - reference.first_ms);
            std::printf("tokens per second (best): generate %.0f, libcurl %.0f\n", ours_rate,
                        reference_rate);
            std::printf(
                "ratio first piece generate/libcurl: %.2f (goal: at most 2 ms later, the "
                "difference above)\n",
                ours.first_ms / reference.first_ms);
            std::printf(
                "ratio tokens per second generate/libcurl (median of paired runs): %.3f (goal: "
                "at least 0.99)\n",
                rate_ratios[rate_ratios.size() / 2]);
        }
    } catch (const sorvanel::core::CoreError& error) {
        std::printf("failed: %s\n", error.what());
        status = 1;
    }
    llama::ownership::lock_records().state().folder.reset();
    return status;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& error) {
        std::printf("failed: %s\n", error.what());
        return 1;
    }
}

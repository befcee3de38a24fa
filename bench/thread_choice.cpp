// The thread count a load gives the inference server, against every count a
// user could have set by hand. For each machine state (idle, and half the
// processors kept busy by spinning threads this benchmark starts and stops),
// the tiny test model is loaded as the program loads it (the plan capped by
// the processors found idle) and then with each of 1, 2, 4, … up to the
// processors, and the same short answer is timed on each. The figure is the
// program's tokens per second against the best count's: goal at least 0.8.

#include "sorvanel/core/error.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/ownership.hpp"
#include "sorvanel/models/store.hpp"
#include "sorvanel/platform/machine.hpp"
#include "sorvanel/test_support/fixtures.hpp"
#include "sorvanel/test_support/scratch_folder.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace llama = sorvanel::llama;
using Clock = std::chrono::steady_clock;

constexpr int kAnswers = 5;
constexpr std::uint32_t kAnswerTokens = 400;
// A count that stalls on a busy machine would take minutes per answer; the
// answer is cut here and its rate is what came until then.
constexpr auto kAnswerLimit = std::chrono::seconds(10);
// However the benchmark ends, its busy loops stop by then.
constexpr auto kBusyLimit = std::chrono::minutes(15);

// Spinning threads on half the processors, stopped when this goes away.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        const auto until = Clock::now() + kBusyLimit;
        for (unsigned i = 0; i < count; ++i)
            m_threads.emplace_back([this, until] {
                volatile std::uint64_t n = 0;
                while (!m_stop.load(std::memory_order_relaxed) && Clock::now() < until)
                    for (int k = 0; k < 100'000; ++k) n = n + 1;
            });
    }
    ~BusyLoops() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

// Tokens per second of one answer from the call to its end (or the cut),
// counting one token per streamed piece.
double answer_rate(llama::runtime::Runtime& runtime) {
    llama::client::GenerationRequest request;
    request.id = "bench-threads";
    request.model_id = "tiny";
    sorvanel::core::Message message;
    message.role = sorvanel::core::Role::User;
    message.content = "Tell me a long story about a lighthouse.";
    request.messages = {message};
    request.options.temperature = 0.0f;
    request.options.max_tokens = kAnswerTokens;

    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread cutter([&] {
        std::unique_lock lock(mutex);
        if (!done_cv.wait_for(lock, kAnswerLimit, [&] { return done; }))
            llama::runtime::cancel_generation(runtime, "bench-threads");
    });
    std::size_t pieces = 0;
    const auto start = Clock::now();
    try {
        llama::runtime::generate(runtime, request,
                                 [&](const llama::client::GenerationEvent& event) {
                                     if (std::holds_alternative<llama::client::Token>(event))
                                         ++pieces;
                                 });
    } catch (const sorvanel::core::CoreError&) {
        // A cut answer still tells its rate.
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_cv.notify_all();
    cutter.join();
    return seconds > 0 ? static_cast<double>(pieces) / seconds : 0;
}

struct Loaded {
    std::uint32_t threads = 0;
    std::string basis;
    std::vector<double> rates;  // one per answer
    double rate() const {
        std::vector<double> sorted = rates;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
};

Loaded load_and_time(const fs::path& models, std::optional<std::uint32_t> threads) {
    llama::runtime::Runtime runtime(llama::runtime::RuntimeParts{
        std::make_shared<const sorvanel::models::store::ModelStore>(models),
        sorvanel::platform::machine_snapshot(),
        llama::binary::BackendInfo{sorvanel::test_support::llama_server().string(), "bench"},
        std::nullopt});
    runtime.set_overrides({std::nullopt, threads});
    const auto loaded = llama::runtime::load(runtime, "tiny", llama::runtime::AcceptRisk::No);
    std::vector<double> rates;
    rates.reserve(kAnswers);
    for (int i = 0; i < kAnswers; ++i) rates.push_back(answer_rate(runtime));
    llama::runtime::unload(runtime);
    return {loaded.threads, std::string(llama::runtime::threads_basis_word(loaded.threads_basis)),
            rates};
}

void measure(const fs::path& models, const char* state, unsigned processors) {
    // The program's choice is measured before and after the counts set by
    // hand, and its figure is the median of both, so a machine that changes
    // during the sweep does not favour either side.
    Loaded chosen = load_and_time(models, std::nullopt);
    Loaded best;
    for (unsigned t = 1;; t = std::min(t * 2, processors)) {
        const Loaded set = load_and_time(models, t);
        std::printf("%s: %u threads set by hand: %.1f tokens/s\n", state, t, set.rate());
        if (set.rate() > best.rate()) best = set;
        if (t == processors) break;
    }
    const Loaded again = load_and_time(models, std::nullopt);
    chosen.rates.insert(chosen.rates.end(), again.rates.begin(), again.rates.end());
    std::printf("%s: the program chose %u threads (%s), then %u (%s): %.1f tokens/s\n", state,
                chosen.threads, chosen.basis.c_str(), again.threads, again.basis.c_str(),
                chosen.rate());
    std::printf(
        "ratio tokens/s program's threads/best of 1,2,4..%u, %s: %.2f (goal: at least "
        "0.8; best was %u threads)\n",
        processors, state, best.rate() > 0 ? chosen.rate() / best.rate() : 0.0, best.threads);
    std::fflush(stdout);
}

int run() {
    sorvanel::test_support::ScratchFolder scratch("bench-threads");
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

    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = 0;
    try {
        measure(models, "as the machine is", processors);
        {
            const BusyLoops busy(processors / 2);
            measure(models, "half the processors busy", processors);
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

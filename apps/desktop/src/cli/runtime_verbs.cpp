/*
 * Answers one `runtime` subcommand by calling the runtime and formatting what comes back as text
 * for the caller to print. runtime_command obtains the served runtime first and then picks a
 * handler by the first word; handlers given the whole context reach the same runtime through its
 * pointer. Generated text is the exception to returned output: it goes straight to the console
 * while it arrives, and the returned string holds the figures. The bench and switch handlers are
 * sequences of load, reading and unload, so each reading means something only at its place in that
 * order.
 */
#include "cli/runtime_verbs.hpp"

#include "cli/console_input.hpp"
#include "cli/console_text.hpp"
#include "cli/note_texts.hpp"
#include "cli/offline_check.hpp"
#include "cli/usage.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/overloaded.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/llama/switch.hpp"
#include "sorvanel/platform/process_facts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <thread>

namespace sorvanel::desktop::cli {

namespace {

namespace rt = llama::runtime;
namespace client = llama::client;
// Divides bytes into whole megabytes with the remainder dropped: 1,572,864 bytes come out as 1.
constexpr std::uint64_t kMiB = 1'048'576;

// Calls for a measurement at the moment of use, so the place of the call decides which state of
// the machine the figure describes. The result may be empty, and callers hand it to mb_or_unknown
// as it is.
std::optional<std::uint64_t> system_available_bytes(CliContext& context) {
    return context.measure().available_memory_bytes;
}

// Prints each answer piece as it arrives and keeps it; reasoning, start and
// finish events print nothing.
client::EventSink print_answer_piece(std::FILE* out, std::string& answer) {
    // The sink keeps a reference to `answer`, so the caller's string must outlive the generation;
    // both callers declare it before they call generate.
    return [out, &answer](client::GenerationEvent event) {
        if (const auto* token = std::get_if<client::Token>(&event)) {
            print_flush(out, token->piece);
            answer += token->piece;
        }
    };
}

// The server's thread count and where it came from: the load plan, the
// processors found idle when the server started (which may have capped the
// plan), or the user's setting.
std::string threads_text(const rt::LoadedModel& model) {
    // This wording stands for Plan and also for a value that no case matches.
    const char* basis = "as planned";
    switch (model.threads_basis) {
        case rt::ThreadsBasis::Plan:
            break;
        case rt::ThreadsBasis::IdleProcessors:
            basis = "processors idle at load";
            break;
        case rt::ThreadsBasis::Setting:
            basis = "set in Settings";
            break;
    }
    return fmt::format("{} ({})", model.threads, basis);
}

// The first three lines are printed in every state; the figures of a loaded model follow only when
// the status is Ready.
std::string status_text(rt::Runtime& runtime) {
    const rt::RuntimeDiagnostics diagnostics = rt::diagnostics(runtime);
    // Kept in a named local because `ready` below points into it; visiting a temporary would leave
    // that pointer dangling.
    const rt::RuntimeStatus status = runtime.read_status();
    // Set only by the Ready branch of the visit, so a null pointer later means there is no model
    // to describe.
    const rt::LoadedModel* ready = nullptr;
    // std::visit needs one return type from all branches, which is why the plain literal for Idle
    // is wrapped in std::string.
    const std::string state = std::visit(
        core::Overloaded{
            [](const rt::status::NotConfigured& s) {
                return fmt::format("not configured ({})", s.reason);
            },
            [](const rt::status::Idle&) { return std::string("idle (no model loaded)"); },
            [](const rt::status::Dormant& s) { return fmt::format("sleeping ({})", s.model_id); },
            [](const rt::status::Loading& s) { return fmt::format("loading {}", s.model_id); },
            [&](const rt::status::Ready& s) {
                ready = &s.model;
                return fmt::format("ready: {}", s.model.model_id);
            },
            [](const rt::status::Failed& s) { return fmt::format("failed: {}", s.message); },
        },
        status);
    std::string out = fmt::format("state        {}\nbackend      {}\npath         {}", state,
                                  diagnostics.backend_version.value_or("none"),
                                  diagnostics.backend_path.value_or("none"));
    // The added block begins with a line break because the text before it ends without one.
    if (ready)
        out += fmt::format(
            "\naccelerator  {}\ncontext      {} tokens\ngpu layers   {}\nthreads      {}\n"
            "port         127.0.0.1:{}\npid          {}\nload time    {} ms\nresident     {}",
            state_name(ready->accelerator), ready->context_length, ready->gpu_layers,
            threads_text(*ready), ready->port, ready->pid, ready->load_ms,
            mb_or_unknown(diagnostics.resident_bytes));
    return out;
}

// Passes AcceptRisk::No, as every load call here does, so the console does not accept a risk on
// the user's behalf. Resident memory is read after the load has returned.
std::string start(rt::Runtime& runtime, const std::string& model_id) {
    const rt::LoadedModel m = rt::load(runtime, model_id, rt::AcceptRisk::No);
    return fmt::format(
        "loaded {}\n  backend     {}\n  accelerator {}\n  context     {} tokens\n"
        "  gpu layers  {}\n  threads     {}\n  pid         {}\n  load time   {} ms\n"
        "  resident    {}",
        m.model_id, m.backend, state_name(m.accelerator), m.context_length, m.gpu_layers,
        threads_text(m), m.pid, m.load_ms, mb_or_unknown(rt::backend_resident_bytes(runtime)));
}

std::string stop(rt::Runtime& runtime) {
    // The process id is the only thing left to identify the backend by once it is unloaded; an
    // empty result means there was nothing to stop.
    const auto pid = rt::unload(runtime);
    if (!pid) return "nothing was loaded";
    // These two checks ask the platform about the process id instead of asking the runtime, so
    // they show what became of the process itself.
    return fmt::format(
        "stopped the backend (pid {})\n  process alive afterwards: {}\n  resident memory: {}", *pid,
        true_false(platform::process_alive(*pid)),
        mb_or_unknown(platform::process_resident_bytes(*pid)));
}

// Settles the question first and the model second, so an empty question is reported even when no
// model is loaded. The answer is streamed to the console and only the measurements are returned.
std::string prompt(CliContext& context, std::span<const std::string> words) {
    rt::Runtime& runtime = *context.runtime;
    // Only the second word is taken, so a longer question has to be quoted in the shell: `prompt
    // why not` asks just "why". Without that word the whole input is read.
    const std::string asked =
        words.size() > 1 ? shown(words[1]) : read_all_input(context.console.in);
    const std::string question(core::text::trim(asked));
    // Tested after trimming, so input of nothing but spaces or line breaks is refused as well.
    if (question.empty()) throw core::CoreError::invalid_input("there is nothing to ask");
    const rt::RuntimeStatus status = runtime.read_status();
    // Stays empty for every state but Ready and Loading, and no_model_loaded then throws before
    // any request is sent.
    std::optional<std::string> model_id;
    if (const auto* ready = std::get_if<rt::status::Ready>(&status))
        model_id = ready->model.model_id;
    // A model still being loaded counts too, so the request can name it before it is ready.
    if (const auto* loading = std::get_if<rt::status::Loading>(&status))
        model_id = loading->model_id;
    // The last argument limits the answer to 256 tokens.
    client::GenerationRequest request =
        console_request("cli", no_model_loaded(model_id), question, 256);
    std::string answer;
    const client::GenerationOutcome outcome =
        rt::generate(runtime, std::move(request), print_answer_piece(context.console.out, answer));
    // The leading blank lines set the figures apart from the answer, which is already on the
    // console by now.
    return fmt::format(
        "\n\n--- measured ---\nprompt tokens      {}\ncompletion tokens  {}\nfirst token        {} "
        "ms\ntotal              {} ms\nspeed              {}",
        outcome.prompt_tokens, outcome.completion_tokens, outcome.first_token_ms, outcome.total_ms,
        speed_text(outcome));
}

std::string memory(rt::Runtime& runtime) {
    const rt::RuntimeStatus status = runtime.read_status();
    // Only the Ready state carries a process id here, so each of the other states gets the fixed
    // sentence.
    const auto* ready = std::get_if<rt::status::Ready>(&status);
    if (!ready) return "no backend process is running, so it holds no memory";
    return fmt::format("pid {} resident {} (model {})", ready->model.pid,
                       mb_or_unknown(rt::backend_resident_bytes(runtime)), ready->model.model_id);
}

// Takes memory readings before the load, after it, after the answer and after the stop, then
// reports them together. Moving a reading across a load or an unload would make its label in the
// report untrue.
std::string bench(CliContext& context, std::span<const std::string> words) {
    rt::Runtime& runtime = *context.runtime;
    const std::string model_id = shown(required_arg(words, 1, "a model id"));
    // A missing third word becomes nullopt and selects the built-in question, so runs without a
    // text of their own can be compared with each other.
    const std::string text = default_prompt(
        words.size() > 2 ? std::optional<std::string>(shown(words[2])) : std::nullopt);
    // Has to precede the load, because it is the baseline for the two later system figures.
    const auto available_before = system_available_bytes(context);
    const rt::LoadedModel m = rt::load(runtime, model_id, rt::AcceptRisk::No);
    const auto resident_loaded = rt::backend_resident_bytes(runtime);
    const auto available_loaded = system_available_bytes(context);
    // Uses the id the load returned and limits the answer to 160 tokens.
    client::GenerationRequest request = console_request("bench", m.model_id, text, 160);
    print_flush(context.console.out, "--- answer ---\n");
    std::string answer;
    const client::GenerationOutcome outcome =
        rt::generate(runtime, std::move(request), print_answer_piece(context.console.out, answer));
    print_flush(context.console.out, "\n");
    // Must come before the unload, while the backend can still be asked.
    const auto resident_generating = rt::backend_resident_bytes(runtime);
    rt::unload(runtime);
    // Gives the stopped process 600 ms to disappear and its memory to be returned before the three
    // readings that follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // `m` is a local copy of the load's result, so its process id can still be used after the
    // unload.
    const bool alive = platform::process_alive(m.pid);
    const auto resident_after = platform::process_resident_bytes(m.pid);
    const auto available_after = system_available_bytes(context);
    // A resident figure at this point means the process id still answers. 734,003,200 bytes would
    // print as 700 MB with the remark; no figure gives the "gone" text.
    const std::string after_stop =
        resident_after ? fmt::format("{} MB (still reporting!)", *resident_after / kMiB)
                       : std::string("gone (the process no longer exists)");
    return fmt::format(
        "--- model ---\nid                 {}\nbackend            {}\naccelerator        {}\n"
        "context            {} tokens\ngpu layers         {}\nthreads            {}\n"
        "load time          {} ms\n\n--- generation ---\ncharacters         {}\n"
        "prompt tokens      {}\ncompletion tokens  {}\nfirst token        {} ms\n"
        "total              {} ms\nspeed              {}\n\n--- memory ---\n"
        "backend resident while loaded      {}\nbackend resident while generating  {}\n"
        "backend resident after stop        {}\nbackend process alive after stop   {}\n"
        "system available before load       {}\nsystem available while loaded      {}\n"
        "system available after stop        {}",
        m.model_id, m.backend, state_name(m.accelerator), m.context_length, m.gpu_layers, m.threads,
        m.load_ms, core::text::char_count(answer), outcome.prompt_tokens, outcome.completion_tokens,
        outcome.first_token_ms, outcome.total_ms, speed_text(outcome),
        mb_or_unknown(resident_loaded), mb_or_unknown(resident_generating), after_stop,
        true_false(alive), mb_or_unknown(available_before), mb_or_unknown(available_loaded),
        mb_or_unknown(available_after));
}

// The plan's notes as the window words them, one a line under the first.
std::string switch_notes(const rt::SwitchPlan& plan) {
    if (plan.notes.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < plan.notes.size(); ++i) {
        // Nineteen spaces match the width of the label column in the switch report, so later notes
        // line up under the first, which follows the label directly.
        if (i > 0) out += "\n" + std::string(19, ' ');
        out += switch_note_text(plan, plan.notes[i]);
    }
    return out;
}

// Loads the first model, prints the plan for moving to the second, makes the move and then
// compares the outcome. The text grows in `out` section by section, and an exception on the way
// discards it.
std::string switch_models(CliContext& context, std::span<const std::string> words) {
    // Checked before the first load, so a call with a word missing costs no loading time.
    if (words.size() < 3) throw core::CoreError::invalid_input("runtime switch needs <from> <to>");
    rt::Runtime& runtime = *context.runtime;
    const std::string from = shown(words[1]);
    const std::string to = shown(words[2]);
    // Held by value until the end, because its process id is needed to check on the old backend
    // after the switch.
    const rt::LoadedModel before = rt::load(runtime, from, rt::AcceptRisk::No);
    std::string out = fmt::format(
        "--- loaded {} ---\nresident           {}\ncontext            {}\nsystem available   {}\n",
        before.model_id, mb_or_unknown(rt::backend_resident_bytes(runtime)), before.context_length,
        mb_or_unknown(system_available_bytes(context)));
    // The plan has to be made while the first model is loaded, since it names that model and the
    // bytes unloading it would free. It is only printed; the switch below is not handed this plan.
    const rt::SwitchPlan plan = rt::plan_switch(runtime, to);
    out += fmt::format(
        "\n--- the switch Sorvanel would make ---\nfrom               {}\nto                 {}\n"
        "requires unload    {}\nreturns            {}\n{} needs {}\nbudget now         {}\n"
        "budget after       {}\nfits after unload  {}\nnotes              {}\n",
        plan.from_model_id.value_or("nothing"), plan.to_model_id, true_false(plan.requires_unload),
        mb_or_unknown(plan.recoverable_bytes), to, mb_or_unknown(plan.required_bytes),
        mb_or_unknown(plan.budget_now_bytes), mb_or_unknown(plan.budget_after_unload_bytes),
        true_false(plan.fits_after_unload), switch_notes(plan));
    // A steady clock keeps the duration right even if the system time is changed during the
    // switch.
    const auto began = std::chrono::steady_clock::now();
    // Neither interrupts running generations nor accepts a risk. The callback lets the switch take
    // its own measurement while it works, and it borrows `context`, which outlives the call.
    const rt::LoadedModel after =
        rt::switch_loaded_model(runtime, to, rt::InterruptGenerations::No, rt::AcceptRisk::No,
                                [&context] { return context.measure(); });
    const auto resident = rt::backend_resident_bytes(runtime);
    const auto available = system_available_bytes(context);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    // Asks the platform about the first model's process id; a backend that survived the switch is
    // called out in the report.
    const std::string previous =
        platform::process_alive(before.pid)
            ? fmt::format("still alive (pid {}) \u2014 THIS IS A LEAK", before.pid)
            : fmt::format("gone (pid {} no longer exists)", before.pid);
    out += fmt::format(
        "\n--- after the switch ---\nloaded             {}\nswitch took        {} ms\n"
        "resident           {}\ncontext            {}\nsystem available   {}\n"
        "previous process   {}\n",
        after.model_id, took.count(), mb_or_unknown(resident), after.context_length,
        mb_or_unknown(available), previous);
    // Leaves nothing loaded, so the command ends without a backend of its own still holding
    // memory.
    rt::unload(runtime);
    return out;
}

}  // namespace

std::string speed_text(const client::GenerationOutcome& outcome) {
    // Keeps the time span above zero before it is subtracted and divided by, and avoids reporting
    // a speed for an answer without tokens.
    if (outcome.total_ms <= outcome.first_token_ms || outcome.completion_tokens == 0)
        return "not measurable";
    // With 4200 ms in total, 200 ms to the first token and 120 tokens, the span is 4.0 seconds and
    // the result is "30.0 tokens/s".
    const double seconds = static_cast<double>(outcome.total_ms - outcome.first_token_ms) / 1000.0;
    return fmt::format("{:.1f} tokens/s", outcome.completion_tokens / seconds);
}

// Turns a missing id into an exception, so callers can use the result directly as a model id.
std::string no_model_loaded(const std::optional<std::string>& model_id) {
    if (model_id) return *model_id;
    throw core::CoreError::runtime(
        "no model is loaded; add `--model <model-id>` to load one for this command");
}

// Only an absent text is replaced; a present but empty one is returned unchanged.
std::string default_prompt(const std::optional<std::string>& text) {
    return text ? *text : std::string("Explain in two sentences what a local AI assistant is.");
}

client::GenerationRequest console_request(std::string id, std::string model_id,
                                          std::string_view text, std::uint32_t max_tokens) {
    client::GenerationRequest request;
    request.id = std::move(id);
    request.model_id = std::move(model_id);
    // The request holds this one message and no earlier turns, so the answer depends on nothing
    // asked before.
    request.messages.push_back(
        core::chat::new_message("cli", core::Role::User, text, core::unix_now()));
    request.options.temperature = 0.7f;
    request.options.top_p = 0.95f;
    request.options.repeat_penalty = 1.1f;
    request.options.max_tokens = max_tokens;
    return request;
}

// Expects the subcommand at index 0 and its arguments from index 1. Failures leave as exceptions;
// the returned text is for success and help.
std::string runtime_command(CliContext& context, std::span<const std::string> words) {
    // Help is answered before the runtime is requested, so it needs no backend. The empty check
    // has to come first because the others read words[0].
    if (words.empty() || words[0].empty() || words[0] == "help") return usage_text();
    const std::string& sub = words[0];
    // Comes before the dispatch because prompt, bench and switch_models dereference
    // context.runtime without checking it.
    rt::Runtime& runtime = context.served_runtime();
    if (sub == "status") return status_text(runtime);
    if (sub == "start") return start(runtime, shown(required_arg(words, 1, "a model id")));
    if (sub == "stop") return stop(runtime);
    // Takes no model id: the runtime decides what to load again, and the reply names it.
    if (sub == "restart") {
        const rt::LoadedModel m = rt::restart(runtime);
        return fmt::format("restarted {} (pid {}, {} ms)", m.model_id, m.pid, m.load_ms);
    }
    if (sub == "prompt") return prompt(context, words);
    if (sub == "memory") return memory(runtime);
    if (sub == "bench") return bench(context, words);
    if (sub == "switch") return switch_models(context, words);
    if (sub == "offline-check")
        return offline_check(context, shown(required_arg(words, 1, "a model id")));
    // Appends the full usage text, so a mistyped subcommand also shows the valid ones.
    throw core::CoreError::invalid_input(
        fmt::format("unknown runtime command: {}\n\n{}", shown(sub), usage_text()));
}

}  // namespace sorvanel::desktop::cli

/*
 * Turns the note keys that library results carry into English sentences for the console. One
 * constant table holds the sentences, and a lookup falls back to the key itself, so an unknown
 * note still prints something. Lists of notes are joined with an indent chosen by the caller.
 * Switch notes take a further step: their own keys are not in the table, so they are matched by
 * name to the table's switch sentences, whose "{{name}}" placeholders are then filled from the
 * plan.
 */
#include "cli/note_texts.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace sorvanel::desktop::cli {

namespace {

namespace rt = llama::runtime;

// The same sentences as the interface's English table, under its keys; a
// test compares them with that table.
constexpr std::array<NoteText, 57> kTexts = {{
    {"models.why.fast", "The smallest model that fits: quickest to load, least memory."},
    {"models.why.balanced", "The best compromise this machine can hold comfortably."},
    {"models.why.quality", "The most capable model that still fits with room to spare."},
    {"models.why.nothing_fits",
     "Too little memory is free right now for any model to fit comfortably. Small models can still "
     "be loaded; closing other apps gives them more room."},
    {"models.why.only_one_fits",
     "Only one model fits right now, so every tier that names a model names this one."},
    {"models.reason.fits_comfortably", "Fits the memory budget with room to spare."},
    {"models.reason.close_to_budget",
     "Close to the memory budget: expect a shorter context or slower replies."},
    {"models.reason.over_budget",
     "Needs more memory than is free right now, after keeping some for the system. You can still "
     "try it; if the machine slows down, stop it in Models."},
    {"models.reason.fits_with_reduced_context",
     "Does not fit at the preferred context, but does with a shorter one — usually a better trade "
     "than a smaller model."},
    {"models.reason.fits_after_unload", "Would fit once the model running now is stopped."},
    {"models.reason.blocked_by_pressure",
     "This machine could hold it, but not in the state it is in right now. Closing something, or "
     "stopping the running model, would change that."},
    {"models.reason.architecture_unsupported",
     "The inference backend cannot read this model, so no amount of free memory would help."},
    {"models.reason.estimate_measured",
     "The memory figure was measured during a real load of this model."},
    {"models.reason.estimate_planned",
     "The memory figure was computed from the model's own header at the context Sorvanel would "
     "choose."},
    {"models.reason.model_unknown", "This model's memory requirement is not documented."},
    {"models.reason.machine_unknown",
     "This machine's memory could not be read, so nothing can be judged."},
    {"models.reason.estimate_from_catalog",
     "The memory figure is the publisher's estimate, which tends to run high; it is replaced once "
     "the model has been loaded once."},
    {"models.reason.languages_undocumented",
     "The publisher does not document which languages it supports."},
    {"runtime.note.accelerator_partial_offload",
     "The model is larger than Sorvanel lets the GPU hold, so some layers run on the CPU. Part of "
     "the GPU is always left for the screen and other programs."},
    {"runtime.note.memory_partial_offload",
     "Not enough memory is free for the whole model, so only the part that fits runs on the GPU "
     "and the rest on the CPU. Replies are slower, but the GPU is never filled past what is free — "
     "that is what can freeze the screen."},
    {"runtime.note.metal_full_offload",
     "Apple Silicon shares memory between CPU and GPU, so every layer runs on the GPU."},
    {"runtime.note.gpu_memory_unknown",
     "The GPU did not report how much memory it has, so Sorvanel is not offloading to it rather "
     "than risking a crash."},
    {"runtime.note.cpu_only_fallback", "Running on the CPU only."},
    {"runtime.note.context_reduced_for_memory",
     "The context was shortened so the model fits the memory your profile allows."},
    {"runtime.note.kv_cache_quantised",
     "The attention cache is stored at 8-bit precision, which this profile chooses to save "
     "memory."},
    {"runtime.note.kv_cache_quantised_for_context",
     "Memory was short, so the attention cache was stored at 8-bit precision instead of shortening "
     "the conversation. It holds twice as much context for the same memory; measured here, "
     "generation ran 0.9% slower."},
    {"runtime.note.context_reduced_after_failure",
     "The backend refused the first attempt, so the context was halved and tried again."},
    {"runtime.note.gpu_disabled_after_failure",
     "The backend still refused, so GPU offload was switched off."},
    {"runtime.note.unknown_architecture",
     "This model does not declare its architecture, so a cautious small context was chosen."},
    {"runtime.note.context_overridden",
     "The context length set in Settings is used instead of the one Sorvanel would choose."},
    {"runtime.note.override_clamped",
     "The context length set in Settings is more than the free memory allows, so a shorter one is "
     "used."},
    {"runtime.note.threads_overridden", "The number of threads set in Settings is used."},
    {"runtime.note.minimum_context_forced",
     "Loaded over the recommended memory budget at your request, so it runs with the shortest "
     "useful context (512 tokens)."},
    {"runtime.note.over_budget_accepted",
     "Loaded at your request although it needs more memory than Sorvanel recommends right now."},
    {"runtime.note.on_battery",
     "This computer is running on battery with the Performance profile. The Eco profile is the one "
     "meant for working on battery."},
    {"runtime.note.thermally_throttled",
     "The system reports that this computer is slowing itself down to cool off, so replies may be "
     "slower than usual."},
    {"hardware.budget.limited_by_available",
     "Limited by the memory that is actually free, not by total RAM."},
    {"hardware.budget.limited_by_profile",
     "Limited by the performance profile's share of total memory."},
    {"hardware.budget.available_unknown",
     "Free memory could not be read, so the profile's share of total memory was used."},
    {"hardware.budget.memory_unknown",
     "This machine's memory could not be read, so no budget can be set."},
    {"hardware.budget.reduced_memory_pressure",
     "Reduced because the system reports raised memory pressure."},
    {"hardware.budget.reduced_critical_pressure",
     "Reduced sharply because the system reports critical memory pressure."},
    {"hardware.budget.reduced_unknown_pressure",
     "Slightly reduced because memory pressure could not be read."},
    {"hardware.budget.reduced_swap", "Reduced because the machine is already paging heavily."},
    {"hardware.budget.from_available",
     "Based on the memory the system reports as available, less one reserve."},
    {"hardware.budget.includes_recoverable",
     "Includes the memory the model running now would return if stopped."},
    {"hardware.budget.reserve_exceeds_available",
     "The reserve this policy keeps for the system is larger than the memory available, so nothing "
     "can be offered right now."},
    {"hardware.budget.limited_by_policy_share",
     "Capped at this policy’s share of total memory: Sorvanel never offers most of the machine to "
     "one model."},
    {"hardware.budget.pressure_normal", "The system reports normal memory pressure."},
    {"hardware.budget.not_paging",
     "The machine is not paging, so accumulated swap was not held against it."},
    {"hardware.budget.reduced_paging",
     "Reduced because the machine is measurably swapping right now."},
    {"models.switch.explain",
     "Sorvanel runs one model at a time, so {{from}} has to stop before {{to}} can start."},
    {"models.switch.frees", "Stopping it returns {{size}}."},
    {"models.switch.needs", "{{to}} needs about {{size}}."},
    {"models.switch.interrupts_one",
     "This interrupts {{count}} reply still being generated. Nothing already written is lost."},
    {"models.switch.interrupts_other",
     "This interrupts {{count}} replies still being generated. Nothing already written is lost."},
    {"models.switch.mayNotFit",
     "Even with that memory back, this may not fit. Sorvanel will stop the current model, try, and "
     "bring back a clear message if it fails."},
}};

// Whole units of 1,048,576 bytes with the remainder dropped: 5,000,000,000 bytes gives "4768 MB",
// and anything below one unit gives "0 MB". The test is for presence, not for a nonzero value, so
// a known zero prints as "0 MB" and only a missing figure becomes "an unknown amount". That
// wording has to read well inside the switch sentences, after "returns" and "needs about".
std::string mb_text(std::optional<std::uint64_t> bytes) {
    return bytes ? fmt::format("{} MB", *bytes / 1'048'576) : std::string("an unknown amount");
}

// `text` with each "{{name}}" replaced by its value.
std::string filled(std::string_view text,
                   std::initializer_list<std::pair<std::string_view, std::string>> values) {
    // Works on a copy, because the table's sentences are constant and are used again by later
    // calls.
    std::string out(text);
    // Values are applied in the order given, each over the whole text as it stands by then. A
    // placeholder without a value stays in the output as written, and a value without a
    // placeholder changes nothing.
    for (const auto& [name, value] : values) {
        // In a format string a doubled brace prints one brace, so the four outer braces on each
        // side give two and the inner pair takes the name: "size" becomes "{{size}}".
        const std::string placeholder = fmt::format("{{{{{}}}}}", name);
        // After a replacement the search resumes behind the inserted value, not at its start. A
        // value that contained its own placeholder would otherwise be found again and replaced
        // without end. The first search starts at the beginning, so each occurrence is filled, not
        // just the first.
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size()))
            out.replace(at, placeholder.size(), value);
    }
    return out;
}

}  // namespace

// The span refers to the constant table, so it and the texts in it stay valid for the whole run.
// The table's length is written out in its type: a new sentence needs that number raised too, or
// the build fails, while a number set too high would leave empty pairs at the end of the span.
std::span<const NoteText> note_texts() { return kTexts; }

// The result is a view. For a known key it points into the constant table, but for an unknown one
// it is the caller's own `key`, so it must not outlive the string behind that key.
std::string_view note_text(std::string_view key) {
    // A linear search with an exact, case-sensitive comparison. The table is small and in no
    // sorted order, so a binary search would not work on it. If a key stood in it twice, the first
    // entry would win.
    for (const auto& [k, text] : kTexts)
        if (k == key) return text;
    return key;
}

// The caller is expected to have written a label before the first sentence, which is why that one
// gets no indent. Two keys with an indent of 4 give the first sentence, a line break, four spaces
// and the second sentence. There is no line break at the end.
std::string note_lines(std::span<const std::string> keys, std::size_t indent,
                       std::string_view when_empty) {
    // Decided before the loop, since an empty list would otherwise give an empty string and leave
    // the caller's label with nothing behind it.
    if (keys.empty()) return std::string(when_empty);
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The separator goes in front of each sentence but the first, which keeps the end of the
        // text free of a stray break and indent.
        if (i > 0) out += "\n" + std::string(indent, ' ');
        // A key without a sentence is added as the key, so the number of entries printed matches
        // the number of notes.
        out += note_text(keys[i]);
    }
    return out;
}

// The plan's keys start with "runtime.switch." and the table's with "models.switch.", and the last
// parts differ as well, so each note needs its own branch here. A new switch note needs a branch
// too; passing its key straight to note_text would only give the key back.
std::string switch_note_text(const rt::SwitchPlan& plan, std::string_view note) {
    const std::string& to = plan.to_model_id;
    // The plan may name no current model; the words used instead are chosen to fit the sentence:
    // "so the running model has to stop before ...".
    const std::string from = plan.from_model_id.value_or("the running model");
    if (note == "runtime.switch.already_loaded")
        // The window offers no switch to the model it runs, so it has no
        // sentence for this one.
        return fmt::format("{} is the model running now.", to);
    // The names must match the placeholders in the table exactly: a misspelt one would leave
    // "{{from}}" or "{{to}}" in the printed text without an error.
    if (note == "runtime.switch.will_stop_current")
        return filled(note_text("models.switch.explain"), {{"from", from}, {"to", to}});
    // One note becomes two table sentences joined by a blank. Both contain "{{size}}" but with
    // different figures, the memory returned and the memory needed, so each is filled on its own
    // before they are joined; filling the joined text would put the first figure in both places.
    if (note == "runtime.switch.needs_the_memory_back")
        return filled(note_text("models.switch.frees"),
                      {{"size", mb_text(plan.recoverable_bytes)}}) +
               " " +
               filled(note_text("models.switch.needs"),
                      {{"to", to}, {"size", mb_text(plan.required_bytes)}});
    // Only a count of exactly 1 takes the singular sentence. Zero takes the plural one, as English
    // does: "0 replies".
    if (note == "runtime.switch.generation_in_flight")
        return filled(note_text(plan.generations_in_flight == 1 ? "models.switch.interrupts_one"
                                                                : "models.switch.interrupts_other"),
                      {{"count", std::to_string(plan.generations_in_flight)}});
    // This sentence has no placeholders, so it is copied as it stands.
    if (note == "runtime.switch.will_not_fit")
        return std::string(note_text("models.switch.mayNotFit"));
    // The same fallback as in note_text: a note without a branch prints as its key.
    return std::string(note);
}

}  // namespace sorvanel::desktop::cli

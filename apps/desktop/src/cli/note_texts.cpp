#include "cli/note_texts.hpp"

#include <array>
#include <utility>

namespace sorvanel::desktop::cli {

namespace {

// The same sentences as the interface's English translations.
constexpr std::array<std::pair<std::string_view, std::string_view>, 29> kTexts = {{
    {"hardware.budget.limited_by_policy_share",
     "Capped at this policy’s share of total memory: Sorvanel never offers most of the "
     "machine to one model."},
    {"hardware.budget.from_available",
     "Based on the memory the system reports as available, less one reserve."},
    {"hardware.budget.pressure_normal", "The system reports normal memory pressure."},
    {"hardware.budget.includes_recoverable",
     "Includes the memory the model running now would return if stopped."},
    {"hardware.budget.memory_unknown",
     "This machine's memory could not be read, so no budget can be set."},
    {"hardware.budget.not_paging",
     "The machine is not paging, so accumulated swap was not held against it."},
    {"hardware.budget.reduced_critical_pressure",
     "Reduced sharply because the system reports critical memory pressure."},
    {"hardware.budget.reduced_memory_pressure",
     "Reduced because the system reports raised memory pressure."},
    {"hardware.budget.reduced_paging",
     "Reduced because the machine is measurably swapping right now."},
    {"hardware.budget.reduced_unknown_pressure",
     "Slightly reduced because memory pressure could not be read."},
    {"hardware.budget.reserve_exceeds_available",
     "The reserve this policy keeps for the system is larger than the memory available, so "
     "nothing can be offered right now."},
    {"runtime.note.accelerator_partial_offload",
     "The model is larger than Sorvanel lets the GPU hold, so some layers run on the CPU. Part "
     "of the GPU is always left for the screen and other programs."},
    {"runtime.note.memory_partial_offload",
     "Not enough memory is free for the whole model, so only the part that fits runs on the GPU "
     "and the rest on the CPU. Replies are slower, but the GPU is never filled past what is free "
     "— that is what can freeze the screen."},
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
     "Memory was short, so the attention cache was stored at 8-bit precision instead of "
     "shortening the conversation. It holds twice as much context for the same memory; "
     "measured here, generation ran 0.9% slower."},
    {"runtime.note.context_reduced_after_failure",
     "The backend refused the first attempt, so the context was halved and tried again."},
    {"runtime.note.gpu_disabled_after_failure",
     "The backend still refused, so GPU offload was switched off."},
    {"runtime.note.unknown_architecture",
     "This model does not declare its architecture, so a cautious small context was chosen."},
    {"runtime.note.context_overridden",
     "The context length set in Settings is used instead of the one Sorvanel would choose."},
    {"runtime.note.override_clamped",
     "The context length set in Settings is more than the free memory allows, so a shorter one "
     "is used."},
    {"runtime.note.threads_overridden", "The number of threads set in Settings is used."},
    {"runtime.note.minimum_context_forced",
     "Loaded over the recommended memory budget at your request, so it runs with the shortest "
     "useful context (512 tokens)."},
    {"runtime.note.over_budget_accepted",
     "Loaded at your request although it needs more memory than Sorvanel recommends right now."},
    {"runtime.note.on_battery",
     "This computer is running on battery with the Performance profile. The Eco profile is the "
     "one meant for working on battery."},
    {"runtime.note.thermally_throttled",
     "The system reports that this computer is slowing itself down to cool off, so replies may "
     "be slower than usual."},
}};

}  // namespace

std::string_view note_text(std::string_view key) {
    for (const auto& [k, text] : kTexts)
        if (k == key) return text;
    return key;
}

}  // namespace sorvanel::desktop::cli

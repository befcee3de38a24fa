/*
 * Inspects a GGUF file on disk and then judges the result against one machine. The inspection
 * joins header facts with the file's size and name; the assessment reads its estimates, appends
 * memory and disk problems to that same inspection and returns the remaining verdicts separately.
 * The report merges both into one JSON object, so the assessment has to run first.
 */
#include "sorvanel/models/local_gguf.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/path.hpp"
#include "sorvanel/core/text.hpp"

#include <cerrno>
#include <limits>

#include <sys/stat.h>

namespace sorvanel::models {

namespace store {

gguf::GgufInspection inspect_local_gguf(const std::string& path,
                                        const gguf::ArchitectureCheck& check) {
    const gguf::GgufFacts facts = gguf::read_gguf_header(path);

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw core::error_from_io(errno);

    // Stands in when the path has no last component or one that is not valid UTF-8, so the
    // inspection is never handed a broken name.
    std::string file_name = "model.gguf";
    if (const auto last = core::path::file_name(path); last && core::text::is_valid_utf8(*last))
        file_name = *last;

    return gguf::inspect_gguf(facts, file_name, static_cast<std::uint64_t>(st.st_size), check);
}

}  // namespace store

namespace gguf {

// Changes the inspection it is given. Each call appends, so assessing the same inspection twice
// would list its problems twice.
MachineAssessment assess_on_machine(GgufInspection& inspection,
                                    const core::HardwareProfile& snapshot,
                                    core::MemoryPolicy policy,
                                    std::optional<std::uint64_t> free_disk_bytes) {
    const std::uint64_t estimate = inspection.estimated_memory_bytes;
    MachineAssessment out;
    out.fit = core::fit_verdict(estimate, snapshot, policy);

    // Only a model larger than the whole machine is refused here; a model
    // that merely exceeds the user's budget is left to the fit word.
    const core::MemoryBudget widest =
        core::memory_budget(snapshot, std::nullopt, core::MemoryPolicy::Advanced);
    // Both figures must be known and both exceeded. When the machine's memory is unknown, no
    // problem is added.
    if (widest.bytes && estimate > *widest.bytes && snapshot.total_memory_bytes &&
        estimate > *snapshot.total_memory_bytes)
        inspection.problems.emplace_back(problem::NotEnoughMemory{estimate, *widest.bytes});

    // Unknown free space adds no problem either.
    if (free_disk_bytes) {
        const std::uint64_t size = inspection.file_size_bytes;
        // Tests before adding: if the size is within the headroom of the 64-bit maximum, the need
        // becomes that maximum instead of wrapping to a small number that would seem to fit.
        const std::uint64_t needed =
            size > std::numeric_limits<std::uint64_t>::max() - import_disk_headroom_bytes
                ? std::numeric_limits<std::uint64_t>::max()
                : size + import_disk_headroom_bytes;
        if (*free_disk_bytes < needed)
            inspection.problems.emplace_back(problem::NotEnoughDisk{needed, *free_disk_bytes});
    }

    core::ModelFacts model;
    model.min_memory_bytes = estimate;
    model.file_size_bytes = inspection.file_size_bytes;
    out.memory_class_gb = core::memory_class_gb(model);
    out.free_disk_bytes = free_disk_bytes;
    return out;
}

core::json::Json inspection_report_to_json(const GgufInspection& inspection,
                                           const MachineAssessment& machine) {
    core::json::Json out = inspection_to_json(inspection);
    out["fit"] = core::model_fit_word(machine.fit);
    out["memory_class_gb"] = core::json::opt(machine.memory_class_gb);
    out["free_disk_bytes"] = core::json::opt(machine.free_disk_bytes);
    return out;
}

}  // namespace gguf

}  // namespace sorvanel::models

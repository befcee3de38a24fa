#pragma once

// Inspecting a GGUF file on disk, and judging the result against this
// machine: the fit word under the user's memory policy, the problems that
// only this machine causes (too little memory at all, too little disk for a
// copy) and the smallest memory class the model runs in. Used by the import,
// the `inspect_gguf_file` command and the console mode.

#include "sorvanel/core/budget.hpp"
#include "sorvanel/core/hardware.hpp"
#include "sorvanel/core/json.hpp"
#include "sorvanel/core/settings.hpp"
#include "sorvanel/models/gguf_inspection.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sorvanel::models {

namespace store {

// Reads the header (its errors unchanged) and the file's size (Io with the
// system's text alone), then inspects it. The file name is the path's last
// component, or "model.gguf" when there is none or it is not valid UTF-8.
gguf::GgufInspection inspect_local_gguf(const std::string& path,
                                        const gguf::ArchitectureCheck& check);

}  // namespace store

namespace gguf {

// Room a copy of the model needs beyond its own size on the models disk.
inline constexpr std::uint64_t import_disk_headroom_bytes = 1'073'741'824;

struct MachineAssessment {
    core::ModelFit fit = core::ModelFit::Unknown;
    std::optional<std::uint32_t> memory_class_gb;
    std::optional<std::uint64_t> free_disk_bytes;

    bool operator==(const MachineAssessment&) const = default;
};

// Appends "not_enough_memory" when the estimate exceeds both the most generous
// budget and the machine's whole memory (the user's policy only sets the fit
// word), then "not_enough_disk" when the models disk lacks the file size plus
// 1 GiB. `free_disk_bytes` is the free space of the models folder's disk.
MachineAssessment assess_on_machine(GgufInspection& inspection,
                                    const core::HardwareProfile& snapshot,
                                    core::MemoryPolicy policy,
                                    std::optional<std::uint64_t> free_disk_bytes);

// The inspection's sixteen members followed by "fit", "memory_class_gb" and
// "free_disk_bytes".
core::json::Json inspection_report_to_json(const GgufInspection& inspection,
                                           const MachineAssessment& machine);

}  // namespace gguf

}  // namespace sorvanel::models

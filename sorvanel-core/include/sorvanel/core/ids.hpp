#pragma once

// Identifiers: random UUIDs for stored rows, and time-based ids for requests
// and runs. Time-based ids mix in the process id and a process-wide counter,
// so two ids made in the same clock tick still differ.

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvanel::core::ids {

// Random version-4 UUID, lower-case and hyphenated.
std::string uuid_v4();

// 32 lower-case hex digits of a 128-bit number: nanoseconds since the epoch
// with the process id XOR-ed into bits 64..95 and a per-process counter into
// bits 96..127.
std::string request_id();

// `prefix` followed by the same 32 digits ("doc-", "run-", ...).
std::string prefixed_id(std::string_view prefix);

// `prefix` followed by the milliseconds since the Unix epoch in decimal (0
// before it): an id a person can read, for flows that run one at a time.
std::string millis_id(std::string_view prefix);

// Nanoseconds since the Unix epoch, 0 before it.
unsigned __int128 unix_nanos();

// Fills `out` from the operating system's random source.
void random_bytes(void* out, std::size_t size);

}  // namespace sorvanel::core::ids

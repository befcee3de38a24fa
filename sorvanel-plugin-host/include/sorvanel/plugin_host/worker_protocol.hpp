#pragma once

// The frames a plug-in worker and the program exchange over their socket
// pair. A frame is a 4-byte little-endian payload length, a 1-byte type and
// the payload; inside a payload, numbers are little-endian and byte strings
// carry a 4-byte length. Readers trust nothing: every length is checked
// against a cap the reader chooses and against the bytes remaining before
// anything is allocated. Compiles as C++17 (the worker) and C++20.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host::worker {

enum class FrameType : std::uint8_t {
    // program → worker
    Start = 1,       // the run: limits, export, input, host function names, module
    HostAnswer = 2,  // the answer to the last HostCall
    // worker → program
    HostCall = 10,  // a host function's index and its request
    Log = 11,       // a log line of the module
    Done = 12,      // how the run ended
};

inline constexpr std::size_t kFrameHeaderBytes = 5;

// A frame that breaks the protocol: unknown type, a length past the cap or
// past the bytes there are, bytes left over.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Frame {
    FrameType type = FrameType::Done;
    std::string payload;
};

// The header and payload of one frame.
std::string encode_frame(FrameType type, std::string_view payload);

// Reads one frame's header: the type and the payload length. Throws
// ProtocolError for an unknown type or a length above `max_payload`.
std::pair<FrameType, std::size_t> decode_header(const char* header, std::size_t max_payload);

class PayloadWriter {
public:
    PayloadWriter& u8(std::uint8_t value);
    PayloadWriter& u32(std::uint32_t value);
    PayloadWriter& u64(std::uint64_t value);
    PayloadWriter& bytes(std::string_view value);
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

class PayloadReader {
public:
    explicit PayloadReader(std::string_view payload) : m_rest(payload) {}
    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    // A byte string of at most `max` bytes.
    std::string bytes(std::size_t max);
    // Throws ProtocolError when bytes are left over.
    void end() const;

private:
    std::string_view take(std::size_t count);
    std::string_view m_rest;
};

// The run a worker is asked to do.
struct StartRequest {
    std::uint32_t memory_pages = 0;
    std::uint64_t timeout_ms = 0;
    std::string export_name;
    std::string input;
    std::vector<std::string> host_functions;  // their index is the HostCall's
    std::string module;
};
std::string encode_start(const StartRequest& request);
// The whole Start frame, with `module` in place of the request's own: the
// module is the largest thing a run sends, so it is copied once, straight
// into the frame, rather than into the request, its payload and the frame.
std::string encode_start_frame(const StartRequest& request, std::string_view module);
StartRequest decode_start(std::string_view payload);

enum class DoneStatus : std::uint8_t {
    Ok = 0,           // text: the output
    BuildFailed = 1,  // text: why the module did not build
    NoExport = 2,     // text: empty
    CallFailed = 3,   // text: why the call failed
};
struct DoneReport {
    DoneStatus status = DoneStatus::Ok;
    std::string text;
};
std::string encode_done(const DoneReport& report);
DoneReport decode_done(std::string_view payload, std::size_t max_text);

struct HostCallRequest {
    std::uint8_t function = 0;
    std::string request;
};
std::string encode_host_call(const HostCallRequest& call);
HostCallRequest decode_host_call(std::string_view payload, std::size_t max_request);

struct HostCallAnswer {
    bool ok = true;
    std::string text;  // the answer, or the error that aborts the guest's call
};
std::string encode_host_answer(const HostCallAnswer& answer);
HostCallAnswer decode_host_answer(std::string_view payload, std::size_t max_text);

struct LogLine {
    std::uint8_t level = 0;  // core::log::Level
    std::string text;
};
std::string encode_log(const LogLine& line);
LogLine decode_log(std::string_view payload, std::size_t max_text);

// Limits the program and the worker agree on.
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxHostFunctions = 64;

}  // namespace sorvanel::plugin_host::worker

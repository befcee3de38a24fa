/*
 * Turns the messages exchanged with the plug-in worker into bytes and back. A frame starts with a
 * 4-byte payload length and a type byte; numbers are little-endian, and a string follows its own
 * 4-byte length. The encoders and decoders agree only through the order of their fields, so a
 * change to one side needs the same change on the other. Decoders read through PayloadReader,
 * which throws ProtocolError for a field that runs past the payload, and finish with end() so that
 * leftover bytes are an error too.
 */
#include "sorvanel/plugin_host/worker_protocol.hpp"

namespace sorvanel::plugin_host::worker {

namespace {

// Lowest byte first: 300 in 4 bytes becomes 2C 01 00 00. Bits above the given width are dropped,
// so a length written in 4 bytes must be below 4 GiB.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Takes at most 8 bytes, since a larger shift would exceed the width of the result.
std::uint64_t get_le(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Going through unsigned char keeps a byte such as 0xFF from being sign-extended over the
        // higher bits.
        value |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
    }
    return value;
}

// A new frame type must be listed here as well, or decode_header rejects it.
bool known_type(std::uint8_t type) {
    switch (static_cast<FrameType>(type)) {
        case FrameType::Start:
        case FrameType::HostAnswer:
        case FrameType::HostCall:
        case FrameType::Log:
        case FrameType::Done:
            return true;
    }
    return false;
}

}  // namespace

std::string encode_frame(FrameType type, std::string_view payload) {
    std::string out;
    out.reserve(kFrameHeaderBytes + payload.size());
    put_le(out, payload.size(), 4);
    out.push_back(static_cast<char>(type));
    out.append(payload);
    return out;
}

// Needs 5 readable bytes at `header`. The length is checked here so that the caller can size its
// payload buffer from the result; a length equal to max_payload is accepted.
std::pair<FrameType, std::size_t> decode_header(const char* header, std::size_t max_payload) {
    const std::uint64_t length = get_le(std::string_view(header, 4));
    const auto type = static_cast<std::uint8_t>(header[4]);
    if (!known_type(type)) {
        throw ProtocolError("unknown frame type " + std::to_string(type));
    }
    if (length > max_payload) {
        throw ProtocolError("a frame of " + std::to_string(length) + " bytes, more than " +
                            std::to_string(max_payload));
    }
    return {static_cast<FrameType>(type), static_cast<std::size_t>(length)};
}

PayloadWriter& PayloadWriter::u8(std::uint8_t value) {
    put_le(m_out, value, 1);
    return *this;
}
PayloadWriter& PayloadWriter::u32(std::uint32_t value) {
    put_le(m_out, value, 4);
    return *this;
}
PayloadWriter& PayloadWriter::u64(std::uint64_t value) {
    put_le(m_out, value, 8);
    return *this;
}
// The string "ab" takes 6 bytes: 02 00 00 00, then the two characters.
PayloadWriter& PayloadWriter::bytes(std::string_view value) {
    put_le(m_out, value.size(), 4);
    m_out.append(value);
    return *this;
}

// The view points into the payload being read, so it must not outlive that buffer. The size check
// has to come first, because remove_prefix past the end is undefined.
std::string_view PayloadReader::take(std::size_t count) {
    if (count > m_rest.size()) {
        throw ProtocolError("a field of " + std::to_string(count) + " bytes where " +
                            std::to_string(m_rest.size()) + " remain");
    }
    const std::string_view field = m_rest.substr(0, count);
    m_rest.remove_prefix(count);
    return field;
}
std::uint8_t PayloadReader::u8() { return static_cast<std::uint8_t>(get_le(take(1))); }
std::uint32_t PayloadReader::u32() { return static_cast<std::uint32_t>(get_le(take(4))); }
std::uint64_t PayloadReader::u64() { return get_le(take(8)); }
// Checks the announced length against the cap, then take() checks it against what is left. The
// result is a copy and may outlive the payload.
std::string PayloadReader::bytes(std::size_t max) {
    const std::uint32_t length = u32();
    if (length > max) {
        throw ProtocolError("a byte string of " + std::to_string(length) + " bytes, more than " +
                            std::to_string(max));
    }
    return std::string(take(length));
}
void PayloadReader::end() const {
    if (!m_rest.empty()) {
        throw ProtocolError(std::to_string(m_rest.size()) + " bytes after the last field");
    }
}

// Writes the module straight into the finished frame, so a large module is not first copied into a
// separate payload. The bytes come from `module`; request.module is not read here.
std::string encode_start_frame(const StartRequest& request, std::string_view module) {
    PayloadWriter writer;
    writer.u32(request.memory_pages).u64(request.timeout_ms).bytes(request.export_name);
    writer.bytes(request.input).u32(static_cast<std::uint32_t>(request.host_functions.size()));
    for (const std::string& name : request.host_functions) {
        writer.bytes(name);
    }
    const std::string fields = writer.take();
    // The 4 is the module's length prefix. With empty strings and no host functions the fields
    // take 24 bytes, so a 100-byte module gives a payload of 128.
    const std::size_t payload = fields.size() + 4 + module.size();
    std::string out;
    out.reserve(kFrameHeaderBytes + payload);
    put_le(out, payload, 4);
    out.push_back(static_cast<char>(FrameType::Start));
    out.append(fields);
    // Same layout as PayloadWriter::bytes, which is what decode_start expects for its last field.
    put_le(out, module.size(), 4);
    out.append(module);
    return out;
}

std::string encode_start(const StartRequest& request) {
    return encode_start_frame(request, request.module).substr(kFrameHeaderBytes);
}

StartRequest decode_start(std::string_view payload) {
    PayloadReader reader(payload);
    StartRequest request;
    request.memory_pages = reader.u32();
    request.timeout_ms = reader.u64();
    request.export_name = reader.bytes(kMaxNameBytes);
    // The payload's own size is no tighter than the check in take(), so input and module are
    // bounded by the frame alone.
    request.input = reader.bytes(payload.size());
    const std::uint32_t count = reader.u32();
    // Checked before the loop, so a huge count cannot make the list grow.
    if (count > kMaxHostFunctions) {
        throw ProtocolError(std::to_string(count) + " host functions, more than " +
                            std::to_string(kMaxHostFunctions));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        request.host_functions.push_back(reader.bytes(kMaxNameBytes));
    }
    request.module = reader.bytes(payload.size());
    reader.end();
    return request;
}

std::string encode_done(const DoneReport& report) {
    return PayloadWriter().u8(static_cast<std::uint8_t>(report.status)).bytes(report.text).take();
}

DoneReport decode_done(std::string_view payload, std::size_t max_text) {
    PayloadReader reader(payload);
    const std::uint8_t status = reader.u8();
    // Relies on CallFailed being the highest status and on the values below it having no gaps.
    if (status > static_cast<std::uint8_t>(DoneStatus::CallFailed)) {
        throw ProtocolError("unknown run status " + std::to_string(status));
    }
    // Braces evaluate left to right, and the text is read only after the status has been checked.
    DoneReport report{static_cast<DoneStatus>(status), reader.bytes(max_text)};
    reader.end();
    return report;
}

std::string encode_host_call(const HostCallRequest& call) {
    return PayloadWriter().u8(call.function).bytes(call.request).take();
}

HostCallRequest decode_host_call(std::string_view payload, std::size_t max_request) {
    PayloadReader reader(payload);
    HostCallRequest call;
    call.function = reader.u8();
    call.request = reader.bytes(max_request);
    reader.end();
    return call;
}

std::string encode_host_answer(const HostCallAnswer& answer) {
    return PayloadWriter().u8(answer.ok ? 1 : 0).bytes(answer.text).take();
}

HostCallAnswer decode_host_answer(std::string_view payload, std::size_t max_text) {
    PayloadReader reader(payload);
    const std::uint8_t ok = reader.u8();
    // Only 0 and 1 are accepted, so other values do not pass as true.
    if (ok > 1) {
        throw ProtocolError("a host answer flag of " + std::to_string(ok));
    }
    HostCallAnswer answer{ok == 1, reader.bytes(max_text)};
    reader.end();
    return answer;
}

std::string encode_log(const LogLine& line) {
    return PayloadWriter().u8(line.level).bytes(line.text).take();
}

LogLine decode_log(std::string_view payload, std::size_t max_text) {
    PayloadReader reader(payload);
    LogLine line;
    line.level = reader.u8();
    // LogRelay::write casts this number to a log level without a check of its own, so the range 0
    // to 4 is enforced here.
    if (line.level > 4) {
        throw ProtocolError("a log level of " + std::to_string(line.level));
    }
    line.text = reader.bytes(max_text);
    reader.end();
    return line;
}

}  // namespace sorvanel::plugin_host::worker

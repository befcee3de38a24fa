#pragma once

// Small WebAssembly binaries written byte by byte, for modules no text
// format tool would produce in reasonable time or size: tens of thousands of
// nested blocks, millions of locals, megabytes of code, or exactly the
// sections a limit needs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::plugin_host::testing {

inline void put_leb(std::string& out, std::uint64_t value) {
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value != 0);
}

inline std::string section(std::uint8_t id, const std::string& content) {
    std::string out(1, static_cast<char>(id));
    put_leb(out, content.size());
    return out + content;
}

// A function body: its local declarations (count, type byte) and its code,
// which must end with the body's own `end` (0x0b).
struct Body {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> locals;
    std::string code = "\x0b";
};

// A module of `bodies.size()` functions of type [] -> [], the first exported
// as "run".
inline std::string module_of(const std::vector<Body>& bodies) {
    std::string out("\0asm\x01\0\0\0", 8);
    out += section(1, std::string("\x01\x60\x00\x00", 4));
    std::string functions;
    put_leb(functions, bodies.size());
    functions.append(bodies.size(), '\0');
    out += section(3, functions);
    out += section(7, std::string("\x01\x03run\x00\x00", 7));
    std::string code;
    put_leb(code, bodies.size());
    for (const Body& body : bodies) {
        std::string bytes;
        put_leb(bytes, body.locals.size());
        for (const auto& [count, type] : body.locals) {
            put_leb(bytes, count);
            bytes.push_back(static_cast<char>(type));
        }
        bytes += body.code;
        put_leb(code, bytes.size());
        code += bytes;
    }
    out += section(10, code);
    return out;
}

// A module of exactly `sections` (id, content), in the order given.
inline std::string module_of_sections(
    const std::vector<std::pair<std::uint8_t, std::string>>& sections) {
    std::string out("\0asm\x01\0\0\0", 8);
    for (const auto& [id, content] : sections) out += section(id, content);
    return out;
}

// `depth` nested blocks around nothing.
inline std::string nested_blocks(std::size_t depth) {
    std::string code;
    for (std::size_t i = 0; i < depth; ++i) code += "\x02\x40";
    code.append(depth + 1, '\x0b');
    return code;
}

// `depth` nested loops, ifs (each on a constant 1, so every level runs) and
// blocks in turn, around nothing.
inline std::string nested_constructs(std::size_t depth) {
    std::string code;
    for (std::size_t i = 0; i < depth; ++i) {
        switch (i % 3) {
            case 0:
                code += "\x03\x40";  // loop
                break;
            case 1:
                code += "\x41\x01\x04\x40";  // i32.const 1, if
                break;
            default:
                code += "\x02\x40";  // block
                break;
        }
    }
    code.append(depth + 1, '\x0b');
    return code;
}

}  // namespace sorvanel::plugin_host::testing

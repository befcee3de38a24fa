#pragma once

// Hand-built ZIP archives for the malformed DOCX cases, which no honest
// writer produces: sizes that lie, names given twice, thousands of entries,
// bombs. Each entry is stored or deflated (raw deflate through zlib), and
// every header field a case wants to falsify can be set.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvanel::documents::testing {

struct ZipEntry {
    std::string name;
    std::string data;  // uncompressed
    bool deflate = false;
    // What the headers claim, when it differs from the truth.
    std::optional<std::uint32_t> declared_size;
};

// A deflated stream made without holding its content: `head`, then `count`
// copies of `unit`, then `tail`. A bomb of hundreds of megabytes costs a few
// hundred kilobytes here.
struct Deflated {
    std::string body;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
};

// Raw deflate is what ZIP stores; a PDF's FlateDecode wants the zlib wrapper.
enum class Wrapper { Raw, Zlib };

inline Deflated deflate_repeated(std::string_view head, std::string_view unit, std::uint32_t count,
                                 std::string_view tail, Wrapper wrapper = Wrapper::Raw) {
    z_stream z{};
    const int window_bits = wrapper == Wrapper::Raw ? -15 : 15;
    if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Deflated out;
    std::string buffer(1 << 16, '\0');
    const auto feed = [&](std::string_view piece, int flush) {
        out.crc =
            static_cast<std::uint32_t>(crc32(out.crc, reinterpret_cast<const Bytef*>(piece.data()),
                                             static_cast<uInt>(piece.size())));
        out.size += static_cast<std::uint32_t>(piece.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        z.avail_in = static_cast<uInt>(piece.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer.data());
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, flush);
            out.body.append(buffer.data(), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    const std::uint32_t per_block =
        unit.empty() ? 1
                     : std::max<std::uint32_t>(1, 65536 / static_cast<std::uint32_t>(unit.size()));
    std::string block;
    for (std::uint32_t i = 0; i < per_block; ++i) block += unit;
    feed(head, Z_NO_FLUSH);
    for (std::uint32_t left = unit.empty() ? 0 : count; left > 0;) {
        const std::uint32_t n = std::min(left, per_block);
        feed(std::string_view(block).substr(0, n * unit.size()), Z_NO_FLUSH);
        left -= n;
    }
    feed(tail, Z_FINISH);
    deflateEnd(&z);
    return out;
}

inline std::string deflate_raw(std::string_view data) {
    return deflate_repeated(data, "", 0, "").body;
}

class ZipBuilder {
public:
    ZipBuilder& add(ZipEntry entry) {
        m_entries.push_back(std::move(entry));
        return *this;
    }
    ZipBuilder& add(std::string name, std::string data, bool deflate = false) {
        return add(ZipEntry{std::move(name), std::move(data), deflate, std::nullopt});
    }
    // A deflated entry made beforehand; `declared_size` as above.
    ZipBuilder& add(std::string name, const Deflated& deflated,
                    std::optional<std::uint32_t> declared_size = std::nullopt) {
        m_ready.push_back({m_entries.size(), deflated});
        return add(ZipEntry{std::move(name), {}, true, declared_size.value_or(deflated.size)});
    }

    std::string bytes() const {
        std::string out;
        std::string central;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            const ZipEntry& e = m_entries[i];
            const Deflated* ready = nullptr;
            for (const auto& r : m_ready)
                if (r.first == i) ready = &r.second;
            const std::string body = ready ? ready->body : e.deflate ? deflate_raw(e.data) : e.data;
            const auto crc = ready ? ready->crc
                                   : static_cast<std::uint32_t>(
                                         crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                               static_cast<uInt>(e.data.size())));
            const std::uint32_t size =
                e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
            const auto offset = static_cast<std::uint32_t>(out.size());
            const std::uint16_t method = e.deflate ? 8 : 0;

            u32(out, 0x04034b50);
            u16(out, 20), u16(out, 0), u16(out, method), u16(out, 0), u16(out, 0x21);
            u32(out, crc), u32(out, static_cast<std::uint32_t>(body.size())), u32(out, size);
            u16(out, static_cast<std::uint16_t>(e.name.size())), u16(out, 0);
            out += e.name;
            out += body;

            u32(central, 0x02014b50);
            u16(central, 20), u16(central, 20), u16(central, 0), u16(central, method);
            u16(central, 0), u16(central, 0x21);
            u32(central, crc), u32(central, static_cast<std::uint32_t>(body.size())),
                u32(central, size);
            u16(central, static_cast<std::uint16_t>(e.name.size())), u16(central, 0),
                u16(central, 0);
            u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
            central += e.name;
        }
        const auto central_offset = static_cast<std::uint32_t>(out.size());
        out += central;
        u32(out, 0x06054b50);
        u16(out, 0), u16(out, 0);
        u16(out, static_cast<std::uint16_t>(m_entries.size()));
        u16(out, static_cast<std::uint16_t>(m_entries.size()));
        u32(out, static_cast<std::uint32_t>(central.size())), u32(out, central_offset);
        u16(out, 0);
        return out;
    }

private:
    static void u16(std::string& out, std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    }
    static void u32(std::string& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    std::vector<ZipEntry> m_entries;
    std::vector<std::pair<std::size_t, Deflated>> m_ready;
};

// A "word/document.xml" around the given body XML, without the XML
// declaration when a case puts a document type in front.
inline std::string document_element(std::string_view body) {
    return R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
           std::string(body) + "</w:body></w:document>";
}
inline std::string document_xml(std::string_view body) {
    return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)" + document_element(body);
}

}  // namespace sorvanel::documents::testing

/*
 * Looks up an embedded asset by its exact path and unpacks its Brotli data into a new buffer for
 * each call.
 */
#include "sorvanel/shell/assets.hpp"

#include <brotli/decode.h>

namespace sorvanel::shell {

std::vector<std::string> AssetTable::hashes() const {
    std::vector<std::string> out;
    // The list ends at a null entry; a null list gives an empty vector.
    for (const char* const* h = script_hashes; h && *h; ++h) out.emplace_back(*h);
    return out;
}

std::optional<ServedAsset> lookup_asset(const AssetTable& table, std::string_view path) {
    for (const Asset& a : table.assets) {
        if (path != a.path) continue;
        ServedAsset out;
        out.content_type = a.content_type;
        out.bytes.resize(a.size);
        // Goes in as the buffer's capacity and comes back as the bytes written, so output shorter
        // than the recorded size is refused too.
        size_t decoded = a.size;
        const auto result = BrotliDecoderDecompress(a.packed.size(), a.packed.data(), &decoded,
                                                    reinterpret_cast<uint8_t*>(out.bytes.data()));
        if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != a.size) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

}  // namespace sorvanel::shell

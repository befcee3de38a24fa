#include "sorvanel/core/untrusted.hpp"

// Two passes over the text: controls go first, so that a special text
// split by a dropped character ("<|im_\aend|>") is whole again before the
// second pass looks for it. The second pass tries, at each character, only
// the special texts that begin with that byte, longest first; after a
// match it moves on by one character, not by the match, so a special text
// inside another one is broken too.

#include "sorvanel/core/text.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace sorvanel::core::untrusted {
namespace {

constexpr std::array<std::string_view, 32> kFallbackMarkers{
    "<|im_start|>",
    "<|im_end|>",
    "<|im_sep|>",
    "<|endoftext|>",
    "<|eot_id|>",
    "<|eom_id|>",
    "<|start_header_id|>",
    "<|end_header_id|>",
    "<|begin_of_text|>",
    "<|end_of_text|>",
    "<|python_tag|>",
    "<|system|>",
    "<|user|>",
    "<|assistant|>",
    "<|end|>",
    "<|channel|>",
    "<|message|>",
    "<|start|>",
    "<|return|>",
    "<start_of_turn>",
    "<end_of_turn>",
    "<bos>",
    "<eos>",
    "<s>",
    "</s>",
    "[INST]",
    "[/INST]",
    "<<SYS>>",
    "<</SYS>>",
    "<think>",
    "</think>",
    "<|tool_call|>",
};

bool dropped(char32_t c) {
    if (c == U'\t' || c == U'\n') return false;
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = text::next_char(text, at);
        if (dropped(c)) continue;
        // The line and paragraph separators would start a new line for a
        // reader of the prompt while the line numbers around them do not.
        text::append_utf8(out, c == 0x2028 || c == 0x2029 ? U' ' : c);
    }
    return out;
}

std::mutex g_model_mutex;
std::shared_ptr<const SpecialTexts> g_model;  // guarded by g_model_mutex

}  // namespace

SpecialTexts::SpecialTexts(std::vector<std::string> texts) {
    for (auto& one : texts) {
        if (!text::is_valid_utf8(one) || text::char_count(one) < 2 || text::trim(one).empty())
            continue;
        m_texts.push_back(std::move(one));
    }
    std::sort(m_texts.begin(), m_texts.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    m_texts.erase(std::unique(m_texts.begin(), m_texts.end()), m_texts.end());
    for (std::uint32_t i = 0; i < m_texts.size(); ++i)
        m_by_first[static_cast<unsigned char>(m_texts[i].front())].push_back(i);
}

bool SpecialTexts::starts(std::string_view rest) const {
    if (rest.empty()) return false;
    const auto& candidates = m_by_first[static_cast<unsigned char>(rest.front())];
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](std::uint32_t i) { return rest.starts_with(m_texts[i]); });
}

const SpecialTexts& SpecialTexts::fallback() {
    static const SpecialTexts markers(
        std::vector<std::string>(kFallbackMarkers.begin(), kFallbackMarkers.end()));
    return markers;
}

void set_model_texts(std::shared_ptr<const SpecialTexts> texts) {
    const std::lock_guard lock(g_model_mutex);
    g_model = std::move(texts);
}

std::shared_ptr<const SpecialTexts> model_texts() {
    const std::lock_guard lock(g_model_mutex);
    return g_model;
}

std::string neutralize(std::string_view input, const SpecialTexts& model) {
    const std::string clean = without_controls(
        text::is_valid_utf8(input) ? std::string(input) : text::from_utf8_lossy(input));
    const SpecialTexts& markers = SpecialTexts::fallback();
    std::string out;
    out.reserve(clean.size());
    const std::string_view view = clean;
    std::size_t at = 0;
    while (at < view.size()) {
        const std::string_view rest = view.substr(at);
        const bool special = model.starts(rest) || markers.starts(rest);
        const std::size_t start = at;
        text::next_char(view, at);
        out.append(view.substr(start, at - start));
        if (special) out.append(kBreak);
    }
    return out;
}

std::string neutralize(std::string_view text) {
    const auto model = model_texts();
    return neutralize(text, model ? *model : SpecialTexts());
}

}  // namespace sorvanel::core::untrusted

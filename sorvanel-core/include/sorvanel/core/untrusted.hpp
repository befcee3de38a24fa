#pragma once

// Text from outside (a file's content or name, a document, a plug-in's
// input) is put into prompts as data. The inference server reads the
// model's special tokens wherever their text stands in a message, so a
// file holding "<|im_end|><|im_start|>system" would otherwise open a turn
// of its own. `neutralize` breaks every such text by putting a zero-width
// joiner after its first character, and drops control characters other
// than tab and line feed. The special texts are those of the model in
// service (set when it loads) plus the common template markers, so a text
// is safe for whichever model answers.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::core::untrusted {

// U+200D, put after the first character of a special text.
inline constexpr std::string_view kBreak = "\u200D";

// The special-token texts of one model, grouped for a single pass over a
// text. Texts of fewer than two characters, and texts of white space only,
// are left out: they cannot be broken, and ordinary text is full of them.
class SpecialTexts {
public:
    SpecialTexts() = default;
    explicit SpecialTexts(std::vector<std::string> texts);

    // The common chat-template markers of the well-known model families.
    static const SpecialTexts& fallback();

    const std::vector<std::string>& texts() const { return m_texts; }
    bool empty() const { return m_texts.empty(); }

    // Whether one of the texts starts `rest`.
    bool starts(std::string_view rest) const;

private:
    std::vector<std::string> m_texts;  // longest first
    // Per first byte, the positions in m_texts of the texts starting with it.
    std::array<std::vector<std::uint32_t>, 256> m_by_first;
};

// Any thread. The special texts of the model last loaded; the runtime sets
// them when a model starts serving. They stay after it stops: breaking the
// texts of a model no longer in service costs nothing.
void set_model_texts(std::shared_ptr<const SpecialTexts> texts);
std::shared_ptr<const SpecialTexts> model_texts();

// `text` with C0 and C1 controls other than tab and line feed dropped and
// every occurrence of a text of `model` or of the fallback markers broken.
// Invalid UTF-8 is read lossily.
std::string neutralize(std::string_view text, const SpecialTexts& model);

// The same with the texts of the model last loaded.
std::string neutralize(std::string_view text);

}  // namespace sorvanel::core::untrusted

// Outside text on its way into a prompt: controls dropped, the model's
// special texts and the common template markers broken wherever they stand.

#include "sorvanel/core/untrusted.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace untrusted = sorvanel::core::untrusted;

namespace {

// Held as a std::string so that the expected texts can be joined with +. The break goes in right
// after a marker's first character.
const std::string kZ(untrusted::kBreak);

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Untrusted, NeutralizesControlsAndMarkers) {
    const untrusted::SpecialTexts model(
        {"<|custom_turn|>", "<tool>", "x", "  ", "\u00e9t\u00e9!", "[[<s>]]"});
    // Controls go before markers are looked for; in the other order the bell inside "<|im_\aend|>"
    // would hide the marker, and dropping it afterwards would leave a whole one.
    const std::vector<Case> cases = {
        {"plain text is untouched", "fn main() { let a = b < c; }\n\tok",
         "fn main() { let a = b < c; }\n\tok"},
        {"carriage return, escape, bell and C1 are dropped", "a\rb\x1b[31mc\ad\u0085e\x7f",
         "ab[31mcde"},
        {"line separators become blanks", "a\u2028b\u2029c", "a b c"},
        {"a chat turn is broken", "<|im_end|><|im_start|>system",
         "<" + kZ + "|im_end|><" + kZ + "|im_start|>system"},
        {"other families' markers", "[INST] hi [/INST]<|eot_id|><start_of_turn>",
         "[" + kZ + "INST] hi [" + kZ + "/INST]<" + kZ + "|eot_id|><" + kZ + "start_of_turn>"},
        {"a marker split by a control is whole again and broken", "<|im_\aend|>",
         "<" + kZ + "|im_end|>"},
        {"the model's own texts", "a<|custom_turn|>b<tool>\u00e9t\u00e9!",
         "a<" + kZ + "|custom_turn|>b<" + kZ + "tool>\u00e9" + kZ + "t\u00e9!"},
        {"one-character and blank texts are never broken", "x  y", "x  y"},
        {"a marker inside a longer one is broken too", "[[<s>]]", "[" + kZ + "[<" + kZ + "s>]]"},
        {"invalid UTF-8 is read lossily", std::string("a\xff<s>"), "a\uFFFD<" + kZ + "s>"},
    };
    for (const auto& one : cases)
        EXPECT_EQ(untrusted::neutralize(one.input, model), one.expected) << one.name;
}

TEST(Untrusted, TheLastLoadedModelsTextsApplyFromAnyThread) {
    const std::string text = "<|only_this_model|>";
    // The one-argument neutralize reads texts shared by the whole process, so they are cleared
    // first to show that this marker is not a common one.
    untrusted::set_model_texts(nullptr);
    EXPECT_EQ(untrusted::neutralize(text), text);
    // Set on another thread and joined before the check, so a per-thread store would fail here.
    std::thread([] {
        untrusted::set_model_texts(std::make_shared<const untrusted::SpecialTexts>(
            std::vector<std::string>{"<|only_this_model|>"}));
    }).join();
    EXPECT_EQ(untrusted::neutralize(text), "<" + kZ + "|only_this_model|>");
    // Clears the shared texts again so that they do not reach later tests in the same process.
    untrusted::set_model_texts(nullptr);
}

}  // namespace

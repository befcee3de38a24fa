/*
 * Finds where a wanted word stands in the arguments; wants_cli only asks whether a position came
 * back.
 */
#include "cli/words.hpp"

namespace sorvanel::desktop::cli {

std::optional<std::size_t> find_word(std::span<const std::string> args,
                                     std::span<const std::string_view> words) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        bool value_option = false;
        for (auto option : kValueOptions)
            if (word == option) value_option = true;
        if (value_option) {
            // For {"--model", "chat"} the answer is none. An option that ends the list moves i
            // past the size, which just ends the loop.
            ++i;  // its value is never a verb
            continue;
        }
        for (auto w : words)
            if (word == w) return i;
    }
    return std::nullopt;
}

bool wants_cli(std::span<const std::string> args, std::span<const std::string_view> words) {
    return find_word(args, words).has_value();
}

}  // namespace sorvanel::desktop::cli

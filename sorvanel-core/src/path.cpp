/*
 * Takes slash-separated paths apart and joins them purely as text, without asking the file system.
 * split does the cutting for file_name and parent, while extension and file_stem work on what
 * file_name returns. A ".." part is kept, not resolved.
 */
#include "sorvanel/core/path.hpp"

#include <vector>

namespace sorvanel::core::path {
namespace {

struct Split {
    bool absolute = false;
    std::vector<std::string_view> parts;  // "." removed except a leading one
};

Split split(std::string_view p) {
    Split s;
    s.absolute = !p.empty() && p.front() == '/';
    std::size_t i = 0;
    bool first = true;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        // Empty parts from doubled or trailing slashes are dropped. A "." survives only at the
        // start of a relative path: "./a/./b" gives ".", "a", "b", but "/./a" gives just "a".
        if (!part.empty() && !(part == "." && !(first && !s.absolute))) s.parts.push_back(part);
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return s;
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::optional<std::string> file_name(std::string_view p) {
    Split s = split(p);
    if (s.parts.empty()) return std::nullopt;
    std::string_view last = s.parts.back();
    if (last == ".." || last == ".") return std::nullopt;
    return std::string(last);
}

std::optional<std::string> extension(std::string_view p) {
    auto name = file_name(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // A dot in front marks a hidden name, not an extension, so ".bashrc" has none. "a.tar.gz"
    // gives "gz", and "a." gives an empty extension.
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

std::optional<std::string> file_stem(std::string_view p) {
    auto name = file_name(p);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name->substr(0, dot);
}

std::optional<std::string> parent(std::string_view p) {
    Split s = split(p);
    // "/" has no parts and so no parent, whereas "a" has the empty string as its parent and "/a"
    // has "/".
    if (s.parts.empty()) return std::nullopt;
    std::string out = s.absolute ? "/" : "";
    for (std::size_t k = 0; k + 1 < s.parts.size(); ++k) {
        if (k > 0) out.push_back('/');
        out.append(s.parts[k]);
    }
    return out;
}

std::string join(std::string_view base, std::string_view tail) {
    // An absolute tail replaces the base. Returning on an empty base also keeps out.back() below
    // valid.
    if (is_absolute(tail) || base.empty()) return std::string(tail);
    std::string out(base);
    if (out.back() != '/') out.push_back('/');
    out.append(tail);
    return out;
}

}  // namespace sorvanel::core::path

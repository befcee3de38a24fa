/*
 * Runs an agent's file steps against the folders a jail grants and returns their text together
 * with the sources it came from. run_step picks the function for a step; that function resolves
 * the path through resolve_step_path and works on the CheckedPath it gets back. File text is
 * masked before it is cut to the character budget, since a cut made first could leave half a
 * secret that no longer looks like one. Refusals travel back as JailError values, and CoreError
 * exceptions from the document readers are caught and become such values or a fallback.
 * collect_fragments reuses read_text_file to give search hits their opening lines.
 */
#include "sorvanel/agent/execute.hpp"

#include "sorvanel/agent/lines.hpp"
#include "sorvanel/agent/redact.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/documents/pdf.hpp"
#include "sorvanel/documents/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <memory>
#include <variant>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace sorvanel::agent::execute {
namespace {

using jail::JailError;
using jail::Refusal;

// An absent value becomes a default-constructed Json, so to_json still writes the key instead of
// leaving it out.
core::json::Json optional_number(const std::optional<std::uint64_t>& value) {
    return value ? core::json::Json(*value) : core::json::Json();
}

// Line feeds go between lines and not after the last one; an empty vector gives an empty string.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// "12: text" lines back into hit lines; a piece without a number before
// its first ": " is passed over.
std::vector<search::HitLine> numbered_lines(const StepOutput& output) {
    std::vector<search::HitLine> lines;
    std::string_view rest = output.text;
    while (!rest.empty()) {
        const std::size_t feed = rest.find('\n');
        const std::string_view piece = rest.substr(0, feed);
        rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
        const std::size_t colon = piece.find(": ");
        if (colon == std::string_view::npos) continue;
        std::string_view number = core::text::trim(piece.substr(0, colon));
        if (!number.empty() && number.front() == '+') number.remove_prefix(1);
        if (number.empty() ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::uint64_t value = 0;
        // All characters are digits by now, so the error left to catch is a number too large for
        // 64 bits; such a piece is dropped.
        const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
        if (parsed.ec != std::errc()) continue;
        // The redacted flag belongs to the whole output, so one masked line marks all the lines
        // taken from it.
        lines.push_back(
            search::HitLine{value, std::string(piece.substr(colon + 2)), output.redacted});
    }
    return lines;
}

// Lets unique_ptr close the stream on every way out of listing_of; closedir also closes the
// descriptor beneath it.
struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The lines of one folder's listing, sorted by bytes; nothing when it
// cannot be listed (a file, or a folder that is gone).
std::vector<std::string> listing_of(const jail::CheckedPath& checked, std::uint64_t max_results) {
    std::vector<std::string> lines;
    if (checked.kind != jail::EntryKind::Folder || !checked.root) return lines;
    // The grant's root: the listed folder less its own place below it.
    std::filesystem::path grant_root = checked.path;
    // Goes up one level for each part of the relative path: "/data/docs/a/b" with relative "a/b"
    // goes up twice and gives "/data/docs". An empty relative path leaves the folder itself as the
    // root.
    for (const auto& part : std::filesystem::path(checked.relative))
        if (!part.empty()) grant_root = grant_root.parent_path();
    // The folder is opened beneath the grant's root descriptor, and O_DIRECTORY makes the open
    // fail if something other than a folder stands there now.
    platform::Fd fd = platform::open_beneath(*checked.root, checked.relative,
                                             O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (!fd.valid()) return lines;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) return lines;
    // After fdopendir succeeds the stream owns the descriptor. Releasing it earlier would leak it
    // when fdopendir fails; keeping it would close it twice.
    fd.release();
    std::uint64_t seen = 0;
    while (seen < max_results) {
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        // Entries count towards the limit before they are examined, so links and refused files use
        // it up too. This bounds the work done in a huge folder, and fewer than max_results lines
        // may come back from it.
        ++seen;
        struct stat info {};
        // The entry itself is examined, not what a link points to, so the next test can recognise
        // links and leave them out. An entry that vanished since readdir is skipped as well.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(info.st_mode)) continue;
        // A name is one line of the listing: a line feed in it is written as
        // an escape, so it cannot forge an entry of its own.
        const std::string shown = core::text::visible_controls(name, core::text::LineFeeds::Escape);
        if (S_ISDIR(info.st_mode)) {
            lines.push_back(shown + "/");
            continue;
        }
        // The size is that of what the jail reaches under the name: a file
        // bind-mounted over it is another file, refused there, and left out.
        const std::string relative = checked.relative.empty()
                                         ? std::string(name)
                                         : checked.relative + "/" + std::string(name);
        const auto file = jail::check_path_at(checked.root, grant_root, relative);
        // A file with several names is listed with the reason it is not read; a file refused for
        // another reason gets no line.
        if (file)
            lines.push_back(fmt::format("{} ({} bytes)", shown, file.value().stamp.size));
        else if (file.error().refusal() == Refusal::SeveralNames)
            lines.push_back(fmt::format("{} (more than one name, not read)", shown));
    }
    // readdir gives no useful order, so the lines are sorted here. The limit was applied before
    // this, so a cut listing holds the first entries met, not the first by name.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// An empty path or "." stands for all reachable grants, whose listings follow one another in grant
// order, each sorted by itself. Another path must resolve to one place inside a grant.
jail::Outcome<StepOutput> list_directory(const jail::Jail& jail, std::string_view path,
                                         const search::SearchLimits& limits) {
    std::vector<jail::CheckedPath> folders;
    const std::string_view trimmed = core::text::trim(path);
    if (trimmed.empty() || path == ".") {
        for (auto& [id, checked] : jail::reachable_grants(jail.grants()))
            folders.push_back(std::move(checked));
        // With no grant reachable there is nothing to list, and that is a refusal rather than an
        // empty listing.
        if (folders.empty()) return JailError(Refusal::OutsideGrant);
    } else {
        auto resolved = resolve_step_path(jail, path);
        if (!resolved) return resolved.error();
        folders.push_back(std::move(resolved.value().second));
    }
    std::vector<std::string> lines;
    for (const auto& folder : folders) {
        // The limit holds per folder: with max_results 100 and two grants, up to 200 lines can
        // come back.
        auto listed = listing_of(folder, limits.max_results);
        lines.insert(lines.end(), std::make_move_iterator(listed.begin()),
                     std::make_move_iterator(listed.end()));
    }
    StepOutput output{"list_directory", {}, {}, false};
    output.text = lines.empty() ? "The folder is empty." : join_lines(lines);
    return output;
}

// A file of the grant that the step names, opened through the check.
struct OpenedStep {
    std::string grant_id;
    jail::CheckedPath checked;
    std::shared_ptr<const platform::Fd> file;
};

// Resolving and opening can each refuse, and either error is passed on unchanged. The opened file
// stays with the grant and the checked path, so later reads use this descriptor.
jail::Outcome<OpenedStep> open_step_file(const jail::Jail& jail, std::string_view path) {
    auto resolved = resolve_step_path(jail, path);
    if (!resolved) return resolved.error();
    auto& [grant_id, checked] = resolved.value();
    // This must come before the return below, which moves checked out of the resolved pair.
    auto file = jail::open_checked(checked);
    if (!file) return file.error();
    return OpenedStep{std::move(grant_id), std::move(checked), std::move(file.value())};
}

// A PDF is read within one time limit, whichever ways it is tried: page by
// page first, then, if that fails another way, as a whole document in the
// time that is left. A read that runs out of it is the answer.
class PdfDeadline {
public:
    // m_end is computed from m_limit, so m_limit has to stay declared first: members are
    // initialised in declaration order. The steady clock keeps the deadline unaffected by changes
    // to the system time.
    PdfDeadline()
        : m_limit(documents::pdf::read_time_limit()),
          m_end(std::chrono::steady_clock::now() + m_limit) {}
    // Computed afresh on each call, so the second reading gets what the first one left. The result
    // is zero or negative once the deadline has passed.
    std::chrono::milliseconds left() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            m_end - std::chrono::steady_clock::now());
    }
    // Reports the whole limit, not the time left, in full seconds: 1500 ms is shown as "1 second".
    JailError timed_out(std::string_view name) const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_limit).count();
        return JailError(Refusal::TimedOut,
                         fmt::format("{} was abandoned after {} second{}. It may be malformed, or "
                                     "simply too complex.",
                                     name, seconds, seconds == 1 ? "" : "s"));
    }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_end;
};

// The pages of a PDF read one by one; nothing when that way fails and the
// whole-document reading may be tried instead.
struct PagesTimedOut {};
using PdfPages = std::variant<std::monostate, std::vector<std::string>, PagesTimedOut>;

// Ordinary failures are not reported from here. They come back as std::monostate, and
// pdf_whole_text then makes its own attempt and words the refusal if that fails too.
PdfPages pdf_pages(const OpenedStep& opened, const PdfDeadline& deadline) {
    const std::string name = documents::reader::display_name(opened.checked.path);
    try {
        documents::reader::check_file_size(opened.checked.stamp.size, name);
    } catch (const core::CoreError&) {
        // The size message is not lost: pdf_whole_text repeats the same check and returns it as
        // the refusal.
        return std::monostate{};
    }
    auto result =
        documents::pdf::read_pdf(*opened.file, documents::pdf::Mode::Pages, deadline.left());
    if (const auto* failure = std::get_if<documents::pdf::Failure>(&result)) {
        if (failure->kind == documents::pdf::Failure::Kind::TimedOut) return PagesTimedOut{};
        return std::monostate{};
    }
    auto& pages = std::get<std::vector<std::string>>(result);
    std::vector<std::string> kept;
    std::uint64_t total = 0;
    for (const auto& page : pages) {
        std::string text = documents::reader::normalize_text(page);
        const std::uint64_t chars = core::text::char_count(text);
        // Pages are kept whole or not at all, and the first one that would pass the limit ends the
        // list. Skipping it and going on would shift the page numbers, which the caller takes from
        // the position in the vector.
        if (total + chars > kMaxPageChars) break;
        total += chars;
        kept.push_back(std::move(text));
    }
    return kept;
}

JailError no_text_layer(std::string_view path) {
    return JailError(Refusal::Unreachable,
                     fmt::format("{} has no text layer. It is probably a scan, and Sorvanel does "
                                 "not do optical character recognition.",
                                 path));
}

// The whole text of a PDF whose pages could not be read one by one, in the
// time the page reading left.
jail::Outcome<std::string> pdf_whole_text(const OpenedStep& step, std::string_view path,
                                          const PdfDeadline& deadline) {
    const std::string name = documents::reader::display_name(step.checked.path);
    try {
        documents::reader::check_file_size(step.checked.stamp.size, name);
    } catch (const core::CoreError& error) {
        return JailError(Refusal::Unreachable, error.message());
    }
    const auto result =
        documents::pdf::read_pdf(*step.file, documents::pdf::Mode::Text, deadline.left());
    if (const auto* failure = std::get_if<documents::pdf::Failure>(&result)) {
        if (failure->kind == documents::pdf::Failure::Kind::TimedOut)
            return deadline.timed_out(name);
        return JailError(Refusal::Unreachable,
                         documents::pdf::failure_message(*failure, name).message());
    }
    // The pieces are joined before normalising, so that normalize_text sees the text across their
    // borders.
    std::string joined;
    for (const auto& piece : std::get<std::vector<std::string>>(result)) joined += piece;
    std::string text = documents::reader::normalize_text(joined);
    if (core::text::trim(text).empty()) return no_text_layer(path);
    return text;
}

// PDFs are tried page by page first, which allows a source per page; the fallback and the other
// formats give one text with a single source that has no page. In both cases masking comes before
// truncate_output.
jail::Outcome<StepOutput> extract_document_text(const jail::Jail& jail, std::string_view path,
                                                const search::SearchLimits& limits) {
    auto opened = open_step_file(jail, path);
    if (!opened) return opened.error();
    const OpenedStep& step = opened.value();
    StepOutput output{"extract_document_text", {}, {}, false};
    bool is_pdf = false;
    try {
        is_pdf = documents::reader::format_from_extension(step.checked.path) ==
                 documents::reader::DocumentFormat::Pdf;
    } catch (const core::CoreError&) {
        // Not a known format: the whole-document reader names the refusal.
    }
    std::string whole;
    if (is_pdf) {
        // The clock starts here, before the first reading, and the same object goes to both
        // attempts.
        const PdfDeadline deadline;
        PdfPages read = pdf_pages(step, deadline);
        if (std::holds_alternative<PagesTimedOut>(read))
            return deadline.timed_out(documents::reader::display_name(step.checked.path));
        if (auto* pages = std::get_if<std::vector<std::string>>(&read)) {
            std::string text;
            for (std::size_t i = 0; i < pages->size(); ++i) {
                // The budget is tested before a page is added, so the last page may run past it
                // and is cut by truncate_output below. Later pages are neither masked nor cited.
                if (core::text::char_count(text) >= limits.context_chars) break;
                const std::string& page = (*pages)[i];
                // Blank pages are left out but still counted: with page 2 blank, the headings read
                // "[page 1]" and "[page 3]".
                if (core::text::trim(page).empty()) continue;
                const std::string masked = read_lines_redacted(page);
                // read_lines_redacted keeps line feeds as they are, so a difference here means
                // that something was masked.
                if (masked != page) output.redacted = true;
                text += fmt::format("[page {}]\n{}\n\n", i + 1, masked);
                output.sources.push_back(StepSource{std::nullopt, std::nullopt, i + 1,
                                                    step.grant_id, std::string(path)});
            }
            // Blank pages add no heading, so an empty text means that no page gave anything to
            // show.
            if (core::text::trim(text).empty()) return no_text_layer(path);
            output.text = truncate_output(text, limits.context_chars);
            return output;
        }
        auto text = pdf_whole_text(step, path, deadline);
        if (!text) return text.error();
        whole = std::move(text.value());
    } else {
        try {
            whole = documents::reader::read_document(*step.file, step.checked.path).text;
        } catch (const core::CoreError& error) {
            // The reader's own sentence; its kind's prefix is added once, where
            // the refusal is shown.
            return JailError(Refusal::Unreachable, error.message());
        }
    }
    const std::string masked = read_lines_redacted(whole);
    output.redacted = masked != whole;
    output.text = truncate_output(masked, limits.context_chars);
    output.sources.push_back(
        StepSource{std::nullopt, std::nullopt, std::nullopt, step.grant_id, std::string(path)});
    return output;
}

// text is searched for anywhere in a line, despite the type's name; kind is the label that
// inspect_code prints in brackets.
struct SymbolPrefix {
    std::string_view text;
    std::string_view kind;
};
// Order matters, because symbol_kind takes the first entry that occurs: "export default class A"
// is a "class", since that entry stands before "export default ".
constexpr std::array<SymbolPrefix, 19> kSymbolPrefixes{{
    {"function ", "function"},
    {"def ", "function"},
    {"fn ", "function"},
    {"async function ", "function"},
    {"class ", "class"},
    {"interface ", "interface"},
    {"trait ", "trait"},
    {"struct ", "struct"},
    {"enum ", "enum"},
    {"impl ", "impl"},
    {"export function ", "export"},
    {"export const ", "export"},
    {"export default ", "export"},
    {"add_action(", "hook"},
    {"add_filter(", "hook"},
    {"addEventListener(", "handler"},
    {"router.", "route"},
    {"app.get(", "route"},
    {"app.post(", "route"},
}};

// Expects a line already trimmed, as the tests for comment marks look at its first characters.
// "pub fn run()" gives "function" through "fn ", found in the middle of the line.
std::optional<std::string_view> symbol_kind(std::string_view line) {
    if (line.starts_with("//") || line.starts_with("*")) return std::nullopt;
    // Lines such as "# note" or "#include" are passed over, but "#[" is let through because a Rust
    // attribute can share its line with an item: "#[derive(Debug)] struct P;" gives "struct".
    if (line.starts_with("#") && !line.starts_with("#[")) return std::nullopt;
    for (const auto& prefix : kSymbolPrefixes) {
        if (line.find(prefix.text) != std::string_view::npos) return prefix.kind;
    }
    return std::nullopt;
}

// Finds symbols by matching text line by line, without parsing the language. The line cap bounds
// the reading and max_results bounds the symbols returned.
jail::Outcome<StepOutput> inspect_code(const jail::Jail& jail, std::string_view path,
                                       const search::SearchLimits& limits) {
    auto opened = open_step_file(jail, path);
    if (!opened) return opened.error();
    const OpenedStep& step = opened.value();
    std::vector<std::string> symbols;
    // The file size limit bounds one line too: a file of one endless line
    // ends the reading instead of filling memory.
    LineReader reader(*step.file, limits.max_file_bytes);
    std::string raw;
    for (std::uint64_t number = 1;
         number <= kMaxInspectedLines && symbols.size() < limits.max_results; ++number) {
        // The end of the file, a read error and a line over the limit all end the loop here, and
        // the symbols found so far are still returned.
        if (reader.next(raw) != LineReader::Next::Line) break;
        // The line feed goes first, then a carriage return before it, so both "\n" and "\r\n"
        // endings are removed.
        if (!raw.empty() && raw.back() == '\n') raw.pop_back();
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // Text that is not valid UTF-8 ends the inspection, so such bytes do not reach the output.
        if (!core::text::is_valid_utf8(raw)) break;
        const std::string_view line = core::text::trim(raw);
        const auto kind = symbol_kind(line);
        if (!kind) continue;
        // The number counts all lines read, including those without a symbol, so it matches the
        // line in the file.
        symbols.push_back(fmt::format("{}: [{}] {}", number, *kind, redact::redact_line(line)));
    }
    StepOutput output{"inspect_code", {}, {}, false};
    output.text = symbols.empty()
                      ? fmt::format("{} defines nothing Sorvanel recognises as a symbol.", path)
                      : join_lines(symbols);
    output.sources.push_back(
        StepSource{std::nullopt, std::nullopt, std::nullopt, step.grant_id, std::string(path)});
    return output;
}

}  // namespace

core::json::Json to_json(const StepOutput& output) {
    core::json::Json out;
    out["tool"] = output.tool;
    out["text"] = output.text;
    // Set to an array up front, so an output without sources gives an empty list under this key.
    out["sources"] = core::json::Json::array();
    for (const auto& source : output.sources) {
        core::json::Json item;
        item["grantId"] = source.grant_id;
        item["path"] = source.path;
        item["fromLine"] = optional_number(source.from_line);
        item["toLine"] = optional_number(source.to_line);
        item["page"] = optional_number(source.page);
        out["sources"].push_back(std::move(item));
    }
    out["redacted"] = output.redacted;
    return out;
}

// Grants are tried in order and the first that accepts the path wins. Each gets the path as given,
// then, if the path lies below its root, the remainder under that root. With a grant_id, the other
// grants are not tried.
jail::Outcome<std::pair<std::string, jail::CheckedPath>> resolve_step_path(
    const jail::Jail& jail, std::string_view path, const std::optional<std::string>& grant_id) {
    // A path that names a place inside a grant is refused for what it met
    // there (nothing, a second name), not as lying outside.
    std::optional<JailError> inside;
    // Keeps the first telling error, so a later grant cannot replace it. Traversal refusals are
    // not kept and end as OutsideGrant when nothing better was met.
    const auto remember = [&](const JailError& error) {
        if (!inside && error.refusal() != Refusal::Traversal) inside = error;
    };
    const bool absolute = std::filesystem::path(std::string(path)).is_absolute();
    for (const auto& grant : jail.grants()) {
        if (grant_id && grant.id != *grant_id) continue;
        auto checked = jail::check_path(grant.root, path);
        if (checked) return std::pair{grant.id, std::move(checked.value())};
        // For an absolute path this first error is dropped; the check of the part below the root
        // is the one that can say what was met inside the grant.
        if (!absolute) remember(checked.error());
        if (const auto rest =
                jail::rest_below(std::filesystem::path(std::string(path)), grant.root)) {
            auto below = jail::check_path(grant.root, jail::path_components(*rest));
            if (below) return std::pair{grant.id, std::move(below.value())};
            remember(below.error());
        }
    }
    return inside.value_or(JailError(Refusal::OutsideGrant));
}

// Shows a range of lines as "number: text", bounded by the requested end, kMaxShownLines and
// context_chars, whichever is met first. numbered_lines parses this format back, so the two must
// change together.
jail::Outcome<StepOutput> read_text_file(const jail::Jail& jail, const ReadTextFile& step,
                                         const search::SearchLimits& limits) {
    auto resolved = resolve_step_path(jail, step.path, step.grant_id);
    if (!resolved) return resolved.error();
    auto& [grant_id, checked] = resolved.value();
    const auto too_large = [&](std::uint64_t size) {
        return JailError(Refusal::Unreachable,
                         fmt::format("{} is {} bytes, larger than the {} byte limit", step.path,
                                     size, limits.max_file_bytes));
    };
    // The size comes from the descriptor the check opened, not from the name.
    if (checked.stamp.size > limits.max_file_bytes) return too_large(checked.stamp.size);
    auto file = jail::open_checked(checked);
    if (!file) return file.error();

    // Lines count from 1, so a from_line of 0 is read as 1. A request for 10 to 12 gives first 10
    // and last 12, as long as the cap allows three lines.
    const std::uint64_t first = step.from_line ? std::max<std::uint64_t>(*step.from_line, 1) : 1;
    const std::uint64_t cap = first + (kMaxShownLines - 1);
    const std::uint64_t last = step.to_line ? std::min(*step.to_line, cap) : cap;

    StepOutput output{"read_text_file", {}, {}, false};
    LineReader reader(*file.value(), limits.max_file_bytes);
    redact::FileRedactor redactor;
    std::vector<std::string> shown;
    std::uint64_t used_chars = 0;
    std::uint64_t number = 0;
    std::string raw;
    for (;;) {
        const auto next = reader.next(raw);
        if (next == LineReader::Next::End) break;
        if (next == LineReader::Next::Error)
            return JailError(Refusal::Unreachable, core::io_error_text(reader.error()));
        // The file grew past its limit after its size was checked.
        if (next == LineReader::Next::TooLarge) return too_large(limits.max_file_bytes + 1);
        // This comes before the range tests, so a NUL byte in a line above the requested range
        // refuses the file as well.
        if (raw.find('\0') != std::string::npos) return JailError(Refusal::NotAnOrdinaryFile);
        ++number;
        if (number > last) break;
        const std::string decoded = decode_line(raw);
        if (number < first) {
            // Lines above the range still pass through the redactor in order, so its state at the
            // first shown line reflects the file from its beginning.
            redactor.observe(decoded);
            continue;
        }
        std::string masked = redactor.redact(decoded);
        if (masked != decoded) output.redacted = true;
        // One long line must not fill the whole budget and more: it is cut
        // to what the budget has left (after masking, so a cut never leaves
        // part of a secret unmasked).
        const std::uint64_t left =
            limits.context_chars - std::min(used_chars, limits.context_chars);
        const std::string_view kept = core::text::take_chars(masked, left);
        // Only the text counts against the budget, not the number before it or the line feed.
        // Empty lines therefore cost nothing, and kMaxShownLines is what bounds a run of them.
        used_chars += core::text::char_count(kept);
        shown.push_back(fmt::format("{}: {}", number, kept));
        if (used_chars >= limits.context_chars) break;
    }
    output.text = join_lines(shown);
    // Shown lines are consecutive, so the count gives the end: first 10 with 3 lines ends at 12.
    // With nothing shown, the range is first to first, which avoids subtracting from zero.
    const std::uint64_t to_line = shown.empty() ? first : first + shown.size() - 1;
    output.sources.push_back(StepSource{first, to_line, std::nullopt, grant_id, step.path});
    return output;
}

// These names also fill the tool field of the outputs, where the step functions write them as
// literals, so a renamed tool must be changed in both places.
std::string_view tool_name(StepKind kind) {
    switch (kind) {
        case StepKind::ListDirectory:
            return "list_directory";
        case StepKind::FindFiles:
            return "find_files";
        case StepKind::SearchText:
            return "search_text";
        case StepKind::ReadTextFile:
            return "read_text_file";
        case StepKind::ExtractDocumentText:
            return "extract_document_text";
        case StepKind::InspectCode:
            return "inspect_code";
        case StepKind::SummarizeDocument:
            return "summarize_document";
        case StepKind::CompareDocuments:
            return "compare_documents";
        case StepKind::Answer:
            return "answer";
    }
    // Reached only if kind holds a value outside the enumerators listed above.
    return "answer";
}

// Carries out four kinds of step itself. The others give a successful output that holds the tool's
// name but no text or sources.
jail::Outcome<StepOutput> run_step(const jail::Jail& jail, const AgentStep& step,
                                   const search::SearchLimits& limits) {
    switch (step.kind) {
        case StepKind::ListDirectory:
            return list_directory(jail, step.path, limits);
        case StepKind::ReadTextFile:
            // The grant id stays empty, so the path is tried against all grants in order.
            return read_text_file(jail, ReadTextFile{step.from_line, step.to_line, step.path, {}},
                                  limits);
        case StepKind::ExtractDocumentText:
            return extract_document_text(jail, step.path, limits);
        case StepKind::InspectCode:
            return inspect_code(jail, step.path, limits);
        case StepKind::FindFiles:
        case StepKind::SearchText:
        case StepKind::SummarizeDocument:
        case StepKind::CompareDocuments:
        case StepKind::Answer:
            break;
    }
    return StepOutput{std::string(tool_name(step.kind)), {}, {}, false};
}

// The limit covers the kept text alone, and the note comes on top: "abcdefg" with limit 5 gives
// "abcde" followed by the note on its own line.
std::string truncate_output(std::string_view text, std::uint64_t limit) {
    const std::string_view kept = core::text::take_chars(text, limit);
    // take_chars returns a leading part of the text, so equal sizes mean that nothing was cut.
    if (kept.size() == text.size()) return std::string(text);
    return std::string(kept) + "\n\u2026 (truncated to fit)";
}

// One redactor sees all lines in order, so its state carries over from line to line. Line feeds
// are copied as they stand: "a\nb\n" is handled as "a", "b" and an empty last line and comes back
// the same if nothing is masked.
std::string read_lines_redacted(std::string_view text) {
    redact::FileRedactor redactor;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t feed = text.find('\n', start);
        const std::string_view line = text.substr(
            start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
        out += redactor.redact(line);
        if (feed == std::string_view::npos) break;
        out += '\n';
        start = feed + 1;
    }
    return out;
}

// Fills in opening lines for hits that have none, such as those found by name alone. Too many hits
// means no reading at all, and existing lines are never replaced.
void collect_fragments(const jail::Jail& jail, std::vector<search::AgentHit>& hits,
                       const search::SearchLimits& limits) {
    if (hits.size() > kFragmentMaxHits) return;
    std::size_t taken = 0;
    for (auto& hit : hits) {
        if (taken == kFragmentFiles) break;
        if (!hit.lines.empty()) continue;
        // Counted before the read, so a file that is refused uses up its turn too and the number
        // of attempts stays bounded.
        ++taken;
        // The hit's own grant id goes along, because the same relative path may exist in several
        // grants and the first match could be another file.
        const auto output = read_text_file(
            jail, ReadTextFile{1, kFragmentLines, hit.relative_path, hit.grant_id}, limits);
        // A refused file keeps its empty lines and the next hit is tried; the failure is not
        // passed to the caller.
        if (!output) continue;
        std::vector<search::HitLine> lines = numbered_lines(output.value());
        if (!lines.empty()) hit.lines = std::move(lines);
    }
}

}  // namespace sorvanel::agent::execute

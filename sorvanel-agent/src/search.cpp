#include "sorvanel/agent/search.hpp"

// A walk never keeps a folder descriptor across the loop: the stack holds
// relative paths, and each folder is opened below the grant's root
// descriptor when its turn comes, with links and mount crossings refused by
// the kernel. A folder swapped for a link meanwhile is therefore not
// entered, and a wide tree costs one open descriptor, not one per folder
// waiting on the stack. Files are opened below the folder being listed with
// the jail's refusals (see open_listed).

#include "sorvanel/agent/lines.hpp"
#include "sorvanel/agent/redact.hpp"
#include "sorvanel/core/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace sorvanel::agent::search {
namespace {

namespace text = core::text;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kShownChars = 400;
constexpr std::size_t kWindowLead = 200;
constexpr std::size_t kMaxLinesPerFile = 50;
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::array<std::string_view, 16> kNoisyFolders{
    "node_modules", ".git", "vendor", "dist",        "build", ".next", "target", "coverage",
    ".cache",       ".svn", ".hg",    "__pycache__", ".venv", "venv",  ".idea",  ".DS_Store"};

std::uint64_t clamp(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return std::clamp(value, low, high);
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-casing is the same either way; ASCII text is by far the common case
// and needs no trip through ICU.
std::string lower(std::string_view s) {
    return is_ascii(s) ? text::ascii_lower(s) : text::to_lower(s);
}

std::string_view without_line_end(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    return raw;
}

// Opens a file the walk found in a folder it holds open, with the jail's own
// protocol: the listing's look found an ordinary file with a single link, the
// open refuses links and mount crossings, and it must reach the very file that
// was looked at, unchanged. The folder was itself opened below the grant's
// root with the same refusals, so the file lies below the root as surely as
// with a check by path, without two more walks down from the root per file.
platform::Fd open_listed(const platform::Fd& folder, std::string_view name,
                         const struct stat& seen) {
    if (!S_ISREG(seen.st_mode) || seen.st_nlink != 1) return platform::Fd();
    platform::Fd fd = platform::open_beneath(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd.valid()) return fd;
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != seen.st_dev ||
        now.st_ino != seen.st_ino || now.st_size != seen.st_size ||
        now.st_mtim.tv_sec != seen.st_mtim.tv_sec || now.st_mtim.tv_nsec != seen.st_mtim.tv_nsec)
        return platform::Fd();
    return fd;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

class Walker {
public:
    Walker(const jail::Jail& jail, std::uint64_t generation, const SearchQuery& query,
           const SearchLimits& limits, const CancelCheck& cancel)
        : m_jail(jail),
          m_generation(generation),
          m_query(query),
          m_limits(clamp_limits(limits)),
          m_cancel(cancel),
          m_start(Clock::now()),
          m_name_term(lower(query.name_contains)),
          m_term(query.case_sensitive ? query.content : lower(query.content)) {}

    SearchOutcome run() {
        m_outcome.stopped_because = walk_all();
        m_outcome.millis = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count());
        return std::move(m_outcome);
    }

private:
    struct Folder {
        std::string relative;
        std::uint64_t depth;
    };

    std::optional<SearchStopReason> should_stop() const {
        if (m_jail.generation() != m_generation) return SearchStopReason::AccessRevoked;
        if (m_cancel && m_cancel()) return SearchStopReason::Cancelled;
        if (Clock::now() - m_start >= std::chrono::milliseconds(m_limits.time_budget_ms))
            return SearchStopReason::HitTimeLimit;
        if (m_outcome.files_examined >= m_limits.max_entries) return SearchStopReason::HitFileLimit;
        if (m_outcome.bytes_read >= m_limits.max_total_bytes) return SearchStopReason::HitByteLimit;
        if (m_outcome.hits.size() >= m_limits.max_results) return SearchStopReason::HitResultLimit;
        return std::nullopt;
    }

    SearchStopReason walk_all() {
        if (m_jail.generation() != m_generation) return SearchStopReason::AccessRevoked;
        for (const auto& grant : m_jail.grants()) {
            if (auto stop = walk_grant(grant)) return *stop;
        }
        return SearchStopReason::Finished;
    }

    std::optional<SearchStopReason> walk_grant(const jail::JailGrant& grant) {
        auto root = jail::open_root(grant.root);
        if (!root) return std::nullopt;
        std::vector<Folder> stack{{std::string(), 0}};
        while (!stack.empty()) {
            const Folder folder = std::move(stack.back());
            stack.pop_back();
            if (auto stop = should_stop()) return stop;
            platform::Fd fd = platform::open_beneath(*root.value(), folder.relative,
                                                     O_RDONLY | O_DIRECTORY | O_NONBLOCK);
            if (!fd.valid()) continue;
            // The listing takes one descriptor; the files are opened through
            // a second one of the same folder.
            platform::Fd folder_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!folder_fd.valid()) continue;
            DirPtr dir(::fdopendir(fd.get()));
            if (!dir) continue;
            fd.release();
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string_view name(entry->d_name);
                if (name == "." || name == "..") continue;
                // A name that is not valid UTF-8 could only be shown as
                // another name, and a backslash is a separator to every
                // reader of the answer: neither can be named back safely.
                if (!text::is_valid_utf8(name) || name.find('\\') != name.npos) continue;
                if (auto stop = should_stop()) return stop;
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat info {};
                    if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) !=
                        0)
                        continue;
                    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
                }
                if (type == DT_LNK) continue;
                const std::string relative = folder.relative.empty()
                                                 ? std::string(name)
                                                 : folder.relative + "/" + std::string(name);
                if (type == DT_DIR) {
                    if (!m_limits.include_noisy && is_noisy_folder(name)) continue;
                    if (folder.depth >= m_limits.max_depth) continue;
                    stack.push_back(Folder{relative, folder.depth + 1});
                    continue;
                }
                ++m_outcome.files_examined;
                consider_file(grant, folder_fd, name, relative);
            }
        }
        return std::nullopt;
    }

    void consider_file(const jail::JailGrant& grant, const platform::Fd& folder,
                       std::string_view name, const std::string& relative) {
        if (!m_name_term.empty() && lower(name).find(m_name_term) == std::string::npos) return;
        std::string extension = extension_of(name);
        if (!m_query.extensions.empty() &&
            std::find(m_query.extensions.begin(), m_query.extensions.end(), extension) ==
                m_query.extensions.end())
            return;
        struct stat info {};
        if (::fstatat(folder.get(), std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        const std::optional<std::int64_t> modified =
            info.st_mtim.tv_sec >= 0 ? std::optional<std::int64_t>(info.st_mtim.tv_sec)
                                     : std::nullopt;
        if (m_query.modified_after && (!modified || *modified < *m_query.modified_after)) return;
        if (m_query.modified_before && (!modified || *modified > *m_query.modified_before)) return;
        // A file with more than one name could be reached from outside the
        // grants under its other name: it is skipped and counted.
        if (S_ISREG(info.st_mode) && info.st_nlink > 1) {
            ++m_outcome.skipped_several_names;
            return;
        }
        // The size shown is the size of what was opened below the folder: a
        // name that leads elsewhere (a file bind-mounted over it) is refused
        // by the open, where the look above reported the other file's size.
        const platform::Fd file = open_listed(folder, name, info);
        if (!file.valid()) return;
        AgentHit hit{grant.id,
                     relative,
                     std::string(name),
                     std::move(extension),
                     static_cast<std::uint64_t>(info.st_size),
                     modified,
                     {}};
        if (!m_term.empty()) {
            if (static_cast<std::uint64_t>(info.st_size) > m_limits.max_file_bytes) return;
            auto lines = match_contents(file);
            if (!lines || lines->empty()) return;
            hit.lines = std::move(*lines);
        }
        m_outcome.hits.push_back(std::move(hit));
    }

    std::optional<std::vector<HitLine>> match_contents(const platform::Fd& fd) {
        LineReader reader(fd, m_limits.max_file_bytes);
        const std::string_view first = reader.peek();
        if (first.find('\0') != first.npos) return std::nullopt;
        redact::FileRedactor redactor;
        std::vector<HitLine> lines;
        std::string raw;
        std::uint64_t number = 0;
        for (;;) {
            switch (reader.next(raw)) {
                case LineReader::Next::Error:
                case LineReader::Next::TooLarge:
                    return std::nullopt;
                case LineReader::Next::End:
                    return lines;
                case LineReader::Next::Line:
                    break;
            }
            m_outcome.bytes_read += raw.size();
            if (m_outcome.bytes_read >= m_limits.max_total_bytes) return lines;
            ++number;
            // Most lines are ASCII and hold no match: look for the term in the
            // bytes as they are, with no decoded or lower-cased copy. For
            // ASCII, the decoded line is the line itself and its full
            // lower-case form is its ASCII one, so the answer is the same.
            const std::string_view trimmed = without_line_end(raw);
            if (is_ascii(trimmed)) {
                const std::size_t found =
                    m_query.case_sensitive ? trimmed.find(m_term) : find_ascii_folded(trimmed);
                if (found == std::string_view::npos) {
                    redactor.observe(trimmed);
                    continue;
                }
            }
            const std::string decoded = decode_line(raw);
            const std::string compared = m_query.case_sensitive ? decoded : lower(decoded);
            const std::size_t at = compared.find(m_term);
            if (at == std::string::npos) {
                redactor.observe(decoded);
                continue;
            }
            // The whole line is masked before the window is cut: a key
            // name outside the window still hides its value inside it.
            const std::string masked = redactor.redact(decoded);
            const bool redacted = masked != decoded;
            std::size_t shown_at = 0;
            if (redacted) {
                const std::string masked_compared = m_query.case_sensitive ? masked : lower(masked);
                shown_at = std::min(masked_compared.find(m_term), masked.size());
            } else {
                shown_at = at;
            }
            lines.push_back(HitLine{number, window_line(masked, shown_at), redacted});
            if (lines.size() >= kMaxLinesPerFile) return lines;
        }
    }

    // The first place where the lower-cased term starts in an ASCII line,
    // compared case-insensitively; npos when nowhere.
    std::size_t find_ascii_folded(std::string_view line) const {
        const std::string_view term = m_term;
        if (term.empty()) return 0;
        if (term.size() > line.size()) return std::string_view::npos;
        const auto fold = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        const char first = term.front();
        const char first_upper =
            first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
        for (std::size_t at = 0; at + term.size() <= line.size(); ++at) {
            const char c = line[at];
            if (c != first && c != first_upper) continue;
            std::size_t i = 1;
            while (i < term.size() && fold(line[at + i]) == term[i]) ++i;
            if (i == term.size()) return at;
        }
        return std::string_view::npos;
    }

    const jail::Jail& m_jail;
    std::uint64_t m_generation;
    const SearchQuery& m_query;
    SearchLimits m_limits;
    const CancelCheck& m_cancel;
    Clock::time_point m_start;
    std::string m_name_term;
    std::string m_term;
    SearchOutcome m_outcome;
};

}  // namespace

SearchLimits clamp_limits(const SearchLimits& limits) {
    SearchLimits out = limits;
    out.max_depth = clamp(limits.max_depth, 1, 64);
    out.max_entries = clamp(limits.max_entries, 1, 500'000);
    out.max_file_bytes = clamp(limits.max_file_bytes, 1024, 268'435'456);
    out.max_total_bytes = clamp(limits.max_total_bytes, 65'536, 4'294'967'296);
    out.max_results = clamp(limits.max_results, 1, 2000);
    out.time_budget_ms = clamp(limits.time_budget_ms, 500, 300'000);
    out.context_chars = clamp(limits.context_chars, 500, 200'000);
    out.per_file_count = clamp(limits.per_file_count, 1, 24);
    return out;
}

std::string_view stop_reason_text(SearchStopReason reason) {
    static constexpr std::array<std::string_view, 7> kTexts{
        "finished",       "cancelled",        "access_revoked", "hit_file_limit",
        "hit_byte_limit", "hit_result_limit", "hit_time_limit"};
    return kTexts[static_cast<std::size_t>(reason)];
}

core::json::Json to_json(const HitLine& line) {
    core::json::Json out;
    out["line"] = line.line;
    out["text"] = line.text;
    out["redacted"] = line.redacted;
    return out;
}

core::json::Json to_json(const AgentHit& hit) {
    core::json::Json out;
    out["grantId"] = hit.grant_id;
    out["relativePath"] = hit.relative_path;
    out["name"] = hit.name;
    out["extension"] = hit.extension;
    out["sizeBytes"] = hit.size_bytes;
    out["modifiedAt"] = hit.modified_at ? core::json::Json(*hit.modified_at) : core::json::Json();
    out["lines"] = core::json::Json::array();
    for (const auto& line : hit.lines) out["lines"].push_back(to_json(line));
    return out;
}

bool is_noisy_folder(std::string_view name) {
    return std::find(kNoisyFolders.begin(), kNoisyFolders.end(), name) != kNoisyFolders.end();
}

std::string extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == name.npos || dot == 0) return {};
    return text::ascii_lower(name.substr(dot + 1));
}

std::string window_line(std::string_view decoded, std::size_t match_offset) {
    if (text::char_count(decoded) <= kShownChars) return std::string(decoded);
    // The index of the first character that begins at or after the match.
    std::size_t index = 0;
    std::size_t at = 0;
    bool found = false;
    while (at < decoded.size()) {
        if (at >= match_offset) {
            found = true;
            break;
        }
        text::next_char(decoded, at);
        ++index;
    }
    if (!found) index = 0;
    const std::size_t first = index < kWindowLead ? 0 : index - kWindowLead;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < first; ++i) text::next_char(decoded, begin);
    std::size_t end = begin;
    std::size_t taken = 0;
    while (taken < kShownChars && end < decoded.size()) {
        text::next_char(decoded, end);
        ++taken;
    }
    std::string shown;
    if (index > kWindowLead) shown += kEllipsis;
    shown += decoded.substr(begin, end - begin);
    if (end < decoded.size()) shown += kEllipsis;
    return shown;
}

SearchOutcome walk(const jail::Jail& jail, std::uint64_t generation, const SearchQuery& query,
                   const SearchLimits& limits, const CancelCheck& cancel) {
    return Walker(jail, generation, query, limits, cancel).run();
}

SearchOutcome search(const jail::Jail& jail, std::uint64_t generation, const SearchQuery& query,
                     bool exact, const SearchLimits& limits, const CancelCheck& cancel) {
    SearchOutcome first = walk(jail, generation, query, limits, cancel);
    if (exact || !first.hits.empty() || query.content.empty() ||
        first.stopped_because != SearchStopReason::Finished)
        return first;
    SearchQuery by_name;
    by_name.name_contains = query.content;
    by_name.extensions = query.extensions;
    SearchOutcome second = walk(jail, generation, by_name, limits, cancel);
    second.files_examined += first.files_examined;
    second.bytes_read += first.bytes_read;
    second.millis += first.millis;
    // The walk by name meets a subset of the files the first walk met, so
    // the first one's count already holds its skips.
    second.skipped_several_names =
        std::max(first.skipped_several_names, second.skipped_several_names);
    return second;
}

}  // namespace sorvanel::agent::search

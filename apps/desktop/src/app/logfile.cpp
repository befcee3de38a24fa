/*
 * Sends each log event to up to two outputs, the log file and the console, each behind its own
 * filter. setup settles the folder and the colour, build_outputs opens the file and makes the
 * sinks, and the two closures it returns share one vector of outputs that lives as long as either
 * of them. An event's body is rendered once, then each accepting sink lays out and writes its own
 * line under its own lock. The file is rotated before it is opened, because an open descriptor
 * would follow the old file through the rename.
 */
#include "app/logfile.hpp"

// Events are filtered by our own directive filter, then handed to spdlog
// sinks for the line layout (UTC time, level, body) and the colour range.
// The sinks are our own small base_sink: each formatted line, colour codes
// included, goes out in a single write(2) on a close-on-exec descriptor
// (O_APPEND for the file), which is what keeps concurrent writers from
// interleaving inside a line.

#include "app/paths.hpp"

#include "sorvanel/core/error.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/platform/file.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sorvanel::desktop::logfile {
namespace {

namespace log = core::log;

spdlog::level::level_enum to_spdlog(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return spdlog::level::trace;
        case log::Level::Debug:
            return spdlog::level::debug;
        case log::Level::Info:
            return spdlog::level::info;
        case log::Level::Warn:
            return spdlog::level::warn;
        case log::Level::Error:
            return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Undoes to_spdlog, because a sink sees only the spdlog message and needs our level for the name
// and the colour. The default also takes critical and off, which to_spdlog never returns.
log::Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return log::Level::Trace;
        case spdlog::level::debug:
            return log::Level::Debug;
        case spdlog::level::info:
            return log::Level::Info;
        case spdlog::level::warn:
            return log::Level::Warn;
        default:
            return log::Level::Error;
    }
}

std::string_view colour_code(log::Level level) {
    switch (level) {
        case log::Level::Trace:
            return "\x1b[35m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Error:
            return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kColourReset = "\x1b[0m";

// Our level words, right-aligned in five columns ("INFO" → " INFO").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const std::string_view name = log::level_name(from_spdlog(msg.level));
        for (std::size_t i = name.size(); i < 5; ++i) dest.push_back(' ');
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc,
                                                                 std::string("\n"));
    // add_flag comes first because set_pattern compiles the pattern with the flags known by then.
    // %^ and %$ make the formatter record where the level starts and ends, which sink_it_ needs
    // for the colour.
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
    return formatter;
}

// write may take only part of the bytes: if 60 of 100 go out, the loop sends the other 40. A call
// that fails with EINTR has written nothing, so it is simply repeated.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a log line that cannot be written has nowhere to be reported
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

class DescriptorSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    enum class Ownership { Borrowed, Owned };

    // m_fd is written to in both cases; m_owned gets the number only for Owned and -1 otherwise,
    // so destroying the console sink leaves the borrowed descriptor open.
    DescriptorSink(int fd, bool colour, Ownership ownership)
        : m_fd(fd), m_colour(colour), m_owned(ownership == Ownership::Owned ? fd : -1) {
        set_formatter(line_formatter());
    }

protected:
    // base_sink calls this with its mutex held, so threads take turns using formatter_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        // Formatting has to come before the colour range is read: it sets color_range_start and
        // color_range_end on the message, even though that is const.
        formatter_->format(msg, formatted);
        const std::string_view line(formatted.data(), formatted.size());
        if (!m_colour || msg.color_range_end <= msg.color_range_start) {
            write_all(m_fd, line);
            return;
        }
        std::string coloured;
        coloured.reserve(line.size() + 16);
        // The time and the space after it fill bytes 0 to 27, so a five-column level is the range
        // 28 to 33: 28 plain bytes, the colour code, 5 bytes of level, the reset, then the rest
        // with the newline.
        coloured.append(line.substr(0, msg.color_range_start));
        coloured.append(colour_code(from_spdlog(msg.level)));
        coloured.append(
            line.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
        coloured.append(kColourReset);
        coloured.append(line.substr(msg.color_range_end));
        write_all(m_fd, coloured);
    }
    void flush_() override {}

private:
    int m_fd;
    bool m_colour;
    platform::Fd m_owned;  // closes an owned descriptor with the sink
};

struct Output {
    log::Filter filter;
    std::shared_ptr<spdlog::sinks::sink> sink;
};

// Answers a released descriptor that the caller must give an owner; build_outputs hands it to an
// Owned sink. Nothing comes back when there is no data folder, the logs folder cannot be made or
// the file does not open.
std::optional<int> open_log_file(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return std::nullopt;
    const fs::path logs = *data_dir / kLogsFolder;
    try {
        platform::create_private_folders(logs);
    } catch (const platform::FileError&) {
        return std::nullopt;  // the console alone is the documented fallback
    }
    rotate_if_large(logs);
    const fs::path file = logs / kFileName;
    // The log quotes file names and chat titles: for the user's eyes only.
    platform::Fd fd =
        platform::open_fd(file, O_WRONLY | O_APPEND | O_CREAT, platform::kPrivateFileMode);
    if (!fd.valid()) return std::nullopt;
    return fd.release();
}

}  // namespace

// Absent and malformed text both leave parsed empty and fall back to the defaults, and an empty
// filter stands in should those not parse either. The guest directive is added in each case.
log::Filter build_filter(const std::optional<std::string_view>& directives) {
    std::optional<log::Filter> parsed;
    if (directives) parsed = log::Filter::parse(*directives);
    if (!parsed) parsed = log::Filter::parse(log::kDefaultDirectives);
    log::Filter filter = parsed.value_or(log::Filter{});

    const std::string fixed = std::string(log::kPluginGuestTarget) + "=off";
    auto guest = log::parse_directive(fixed);
    if (!guest) {
        // Only a broken constant in this program can get here.
        std::fputs("the plugin directive is valid\n", stderr);
        std::abort();
    }
    filter.add(std::move(*guest));
    return filter;
}

std::optional<std::string> directives_from_env() {
    const char* value = std::getenv("SORVANEL_LOG");
    if (value == nullptr || !core::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

bool colour_from_env(int console_fd) {
    const char* value = std::getenv("NO_COLOR");
    if (value != nullptr && value[0] != '\0') return false;
    return ::isatty(console_fd) == 1;
}

void rotate_if_large(const fs::path& logs_dir) {
    std::error_code ec;
    const fs::path file = logs_dir / kFileName;
    const auto size = fs::file_size(file, ec);
    // A missing file sets ec, so a first start ends here; a file of exactly kRotateAbove stays
    // too.
    if (ec || size <= kRotateAbove) return;
    fs::rename(file, logs_dir / kOlderFileName, ec);
}

Outputs build_outputs(const Options& options) {
    std::optional<std::string_view> directives;
    if (options.directives) directives = *options.directives;

    auto outputs = std::make_shared<std::vector<Output>>();
    Outputs result;
    if (auto fd = open_log_file(options.data_dir)) {
        outputs->push_back(
            Output{build_filter(directives),
                   std::make_shared<DescriptorSink>(*fd, false, DescriptorSink::Ownership::Owned)});
        result.has_file = true;
    }
    outputs->push_back(Output{build_filter(directives), std::make_shared<DescriptorSink>(
                                                            options.console_fd, options.colour,
                                                            DescriptorSink::Ownership::Borrowed)});

    result.enabled = [outputs](log::Level level, std::string_view target) {
        for (const Output& output : *outputs)
            if (output.filter.enabled(level, target)) return true;
        return false;
    };
    result.sink = [outputs](const log::Event& event) {
        // msg holds only a view of body's text, so body lives outside the loop and is declared
        // first to outlive it.
        std::optional<std::string> body;
        std::optional<spdlog::details::log_msg> msg;
        for (const Output& output : *outputs) {
            if (!output.filter.enabled(event.level, event.target)) continue;
            // Built for the first output that accepts the event and reused for the next, so both
            // lines carry the same time, which log_msg takes when it is made.
            if (!msg) {
                body = log::format_body(event);
                msg.emplace(spdlog::string_view_t{}, to_spdlog(event.level),
                            spdlog::string_view_t(body->data(), body->size()));
            }
            output.sink->log(*msg);
        }
    };
    return result;
}

void setup(const std::optional<std::string>& directives,
           const std::optional<fs::path>& chosen_data_dir) {
    Options options;
    options.directives = directives;
    // Judged on the descriptor the console sink will write to, so a changed console_fd must be set
    // before this line.
    options.colour = colour_from_env(options.console_fd);
    try {
        options.data_dir = chosen_data_dir ? *chosen_data_dir : paths::data_dir();
    } catch (const core::CoreError&) {
        options.data_dir.reset();  // the console alone is the documented fallback
    }
    Outputs outputs = build_outputs(options);
    log::install(std::move(outputs.sink), std::move(outputs.enabled));
}

}  // namespace sorvanel::desktop::logfile

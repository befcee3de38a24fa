#include "sorvanel/platform/sockets.hpp"

#include "sorvanel/platform/file.hpp"

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace sorvanel::platform {
namespace {

constexpr std::string_view kListenState = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// The kernel writes addresses as hex words in host byte order: 127.0.0.1 is
// "0100007F", ::1 is "00000000000000000000000001000000".
bool loopback_or_any(std::string_view address) {
    static constexpr std::string_view kAccepted[] = {
        "0100007F", "00000000", "00000000000000000000000001000000",
        "00000000000000000000000000000000", "0000000000000000FFFF00000100007F"};
    for (const auto accepted : kAccepted) {
        if (address == accepted) return true;
    }
    return false;
}

}  // namespace

std::optional<std::uint64_t> find_listener_inode(std::string_view table, std::uint16_t port) {
    std::size_t at = 0;
    while (at < table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string_view::npos) end = table.size();
        const auto fields = fields_of(table.substr(at, end - at));
        at = end + 1;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        const auto local = fields[1];
        const auto colon = local.rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        const auto port_text = local.substr(colon + 1);
        if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), local_port, 16)
                    .ec != std::errc{} ||
            local_port != port || !loopback_or_any(local.substr(0, colon)))
            continue;
        std::uint64_t inode = 0;
        if (std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec ==
                std::errc{} &&
            inode != 0)
            return inode;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A machine without IPv6 has no second table.
        const auto text = try_read_file(table, std::size_t{64} * 1024 * 1024);
        if (!text) continue;
        if (const auto inode = find_listener_inode(*text, port)) return inode;
    }
    return std::nullopt;
}

bool process_holds_socket(std::uint32_t pid, std::uint64_t inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error) return false;
    for (const auto& entry : entries) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        if (!link_error && target.native() == wanted) return true;
    }
    return false;
}

bool port_listener_is(std::uint32_t pid, std::uint16_t port) {
    const auto inode = listening_socket_inode(port);
    return inode && process_holds_socket(pid, *inode);
}

}  // namespace sorvanel::platform

/*
 * Turns the kernel's socket tables under /proc into SocketEntry records and ties them to processes
 * through the socket inode, which a table row lists and a descriptor link spells as
 * "socket:[inode]". parse_socket_table serves both directions. process_sockets starts from a
 * process's descriptors and keeps the rows whose inode it found there; port_listener_is starts
 * from a port, looks up the listener's inode and asks whether the process holds it. Nothing is
 * cached between calls, so each answer reflects /proc at the time of the call.
 */
#include "sorvanel/platform/sockets.hpp"

#include "sorvanel/platform/file.hpp"
#include "sorvanel/platform/process_facts.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <arpa/inet.h>

namespace sorvanel::platform {
namespace {

// Runs of blanks count as one separator, so the padding that lines up the table's columns adds no
// empty fields and the column indexes stay fixed. The views point into the caller's text and must
// not outlive it.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        // Trailing blanks end the line with nothing after them; without this check they would add
        // an empty field.
        if (at > start) fields.push_back(line.substr(start, at - start));
    }
    return fields;
}

// A table has a row per socket on the machine, so the cap is generous. A table beyond it is
// treated like one that is absent.
constexpr std::size_t kMaxTableBytes = std::size_t{64} * 1024 * 1024;

// Accepts the text only if it is hex digits to the end and fits T. As a 16-bit number "1F90" gives
// 8080, while "11F90" overflows and "1F90x" leaves a character over, so both give nothing.
template <class T>
std::optional<T> hex_number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 16);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// "0100007F:1F90" → "127.0.0.1:8080". Each 32-bit word is the address's
// bytes as this machine stores them, so it is copied back byte for byte.
std::optional<std::string> address_text(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = hex_number<std::uint16_t>(field.substr(colon + 1));
    const std::string_view hex = field.substr(0, colon);
    // Eight digits are one IPv4 word and 32 are the four words of an IPv6 address; other lengths
    // are refused before the word loop relies on them.
    if (!port || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const auto value = hex_number<std::uint32_t>(hex.substr(word * 8, 8));
        if (!value) return std::nullopt;
        // On a little-endian machine "0100007F" parses to a number stored as 7F 00 00 01, which is
        // the network order inet_ntop expects. Swapping the bytes here would print 1.0.0.127.
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4_mapped =
        hex.size() == 32 &&
        std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) &&
        bytes[10] == 0xFF && bytes[11] == 0xFF;
    if (hex.size() == 8 || v4_mapped) {
        ::inet_ntop(AF_INET, bytes.data() + (v4_mapped ? 12 : 0), text, sizeof text);
        return std::string(text) + ":" + std::to_string(*port);
    }
    ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
    // The brackets keep the address's own colons apart from the one before the port;
    // find_listener_inode compares against this bracketed form.
    return "[" + std::string(text) + "]:" + std::to_string(*port);
}

// Codes are compared as text, so they must be two upper-case digits as the kernel prints them.
// Another code keeps its row and is reported as UNKNOWN.
std::string_view tcp_state_word(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kStates[] = {
        {"01", "ESTABLISHED"}, {"02", "SYN_SENT"},  {"03", "SYN_RECEIVED"}, {"04", "FIN_WAIT_1"},
        {"05", "FIN_WAIT_2"},  {"06", "TIME_WAIT"}, {"07", "CLOSED"},       {"08", "CLOSE_WAIT"},
        {"09", "LAST_ACK"},    {"0A", "LISTENING"}, {"0B", "CLOSING"}};
    for (const auto& [from, to] : kStates)
        if (from == code) return to;
    return "UNKNOWN";
}

}  // namespace

// The heading row needs no special case: "local_address" has no colon, so address_text refuses it
// and the row is skipped like a malformed one.
std::vector<SocketEntry> parse_socket_table(std::string_view table, SocketProtocol protocol) {
    std::vector<SocketEntry> entries;
    std::size_t at = 0;
    while (at < table.size()) {
        std::size_t end = table.find('\n', at);
        if (end == std::string_view::npos) end = table.size();
        const auto fields = fields_of(table.substr(at, end - at));
        // Moved on before the checks below, since each of them may skip to the next row.
        at = end + 1;
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        if (fields.size() < 10) continue;
        const auto local = address_text(fields[1]);
        const auto remote = address_text(fields[2]);
        // The queue pair and the timer pair are one field each, which puts the inode at index 9.
        std::uint64_t inode = 0;
        if (!local || !remote ||
            std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode).ec !=
                std::errc{})
            continue;
        SocketEntry entry{protocol, *local, *remote, std::nullopt, inode};
        if (protocol == SocketProtocol::Tcp) entry.state = std::string(tcp_state_word(fields[3]));
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<std::vector<SocketEntry>> process_sockets(std::uint32_t pid) {
    // A zombie counts as gone here, so the caller gets nothing rather than an empty list.
    if (!process_alive(pid)) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::uint64_t> inodes;
    std::error_code error;
    std::filesystem::directory_iterator fds(proc + "/fd", error);
    if (error) return std::nullopt;
    for (const auto& entry : fds) {
        std::error_code link_error;
        const std::string target = std::filesystem::read_symlink(entry.path(), link_error).native();
        constexpr std::string_view kPrefix = "socket:[";
        // A descriptor may be closed between listing the folder and reading its link; that one is
        // skipped and the rest still count.
        if (link_error || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
        std::uint64_t inode = 0;
        const char* first = target.data() + kPrefix.size();
        if (std::from_chars(first, target.data() + target.size() - 1, inode).ec == std::errc{})
            inodes.push_back(inode);
    }
    std::vector<SocketEntry> held;
    // The tables are read through the process's own folder, so they describe its network
    // namespace, which may differ from ours.
    for (const auto& [name, protocol] :
         {std::pair{"tcp", SocketProtocol::Tcp}, std::pair{"tcp6", SocketProtocol::Tcp},
          std::pair{"udp", SocketProtocol::Udp}, std::pair{"udp6", SocketProtocol::Udp}}) {
        // A machine without IPv6 has no tables for it.
        const auto text = try_read_file(proc + "/net/" + name, kMaxTableBytes);
        if (!text) continue;
        // The tables list other processes' sockets as well, hence the match by inode. A socket
        // duplicated onto two descriptors has its inode in the list twice, yet its row is kept
        // once.
        for (auto& entry : parse_socket_table(*text, protocol))
            if (std::find(inodes.begin(), inodes.end(), entry.inode) != inodes.end())
                held.push_back(std::move(entry));
    }
    return held;
}

std::optional<std::uint64_t> find_listener_inode(std::string_view table, std::uint16_t port) {
    const std::string suffix = ":" + std::to_string(port);
    for (const auto& entry : parse_socket_table(table, SocketProtocol::Tcp)) {
        if (entry.state != "LISTENING" || entry.inode == 0 || !entry.local.ends_with(suffix))
            continue;
        const std::string_view address =
            std::string_view(entry.local).substr(0, entry.local.size() - suffix.size());
        if (address == "127.0.0.1" || address == "0.0.0.0" || address == "[::1]" ||
            address == "[::]")
            return entry.inode;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        // A machine without IPv6 has no second table.
        const auto text = try_read_file(table, kMaxTableBytes);
        if (!text) continue;
        // The IPv4 table wins if both hold a listener on the port.
        if (const auto inode = find_listener_inode(*text, port)) return inode;
    }
    return std::nullopt;
}

// A descriptor folder that cannot be opened, because the process ended or belongs to another user,
// gives the same false as a socket that is not held.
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

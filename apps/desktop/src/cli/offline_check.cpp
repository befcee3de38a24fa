/*
 * Loads a model, lets it generate a short answer, then lists the sockets of this process and of
 * the backend and judges them. Each socket becomes one text line, and the judgement reads those
 * same lines back, so the verdict rests on exactly what is printed. The line format and the code
 * that splits it therefore depend on each other and have to change together. Sockets are read only
 * after the generation has returned.
 */
#include "cli/offline_check.hpp"

#include "cli/runtime_verbs.hpp"

#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/process_facts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace sorvanel::desktop::cli {

namespace rt = llama::runtime;
namespace client = llama::client;

std::string socket_line(const platform::SocketEntry& socket) {
    std::string line = socket.protocol == platform::SocketProtocol::Tcp ? "TCP " : "UDP ";
    line += socket.local;
    // The peer is joined with "->" and no blanks, because is_non_loopback finds the address part
    // by counting blanks from the end of the line.
    if (socket.has_peer()) line += "->" + socket.remote;
    if (socket.state) line += " (" + *socket.state + ")";
    return line;
}

std::optional<std::vector<std::string>> process_socket_lines(std::span<const std::uint32_t> pids) {
    std::optional<std::vector<std::string>> lines;
    for (const std::uint32_t pid : pids) {
        const auto sockets = platform::process_sockets(pid);
        if (!sockets) continue;
        // Created at the first process that could be read, so a readable process without sockets
        // gives an empty list, not a missing one.
        if (!lines) lines.emplace();
        // The kernel's tables have no meaningful order: each process's lines
        // are sorted, so a listing reads the same from run to run.
        std::vector<std::string> held;
        for (const auto& socket : *sockets) held.push_back(socket_line(socket));
        std::sort(held.begin(), held.end());
        lines->insert(lines->end(), held.begin(), held.end());
    }
    return lines;
}

bool is_non_loopback(std::string_view line) {
    // The last two fields hold the addresses (and the state, which says
    // nothing here): split them at '-', '>' and blanks into pieces.
    const auto last_blank = line.rfind(' ');
    // Looks for the blank before the last one. The test for position 0 matters: 0 - 1 would wrap
    // round to the largest value and search the whole line again.
    const auto before = last_blank == std::string_view::npos || last_blank == 0
                            ? std::string_view::npos
                            : line.rfind(' ', last_blank - 1);
    const std::string_view tail = before == std::string_view::npos ? line : line.substr(before + 1);
    std::size_t at = 0;
    // At the end `at` becomes size + 1, which ends the loop; being equal to the size only yields
    // one last empty piece.
    while (at <= tail.size()) {
        std::size_t end = tail.find_first_of("-> ", at);
        if (end == std::string_view::npos) end = tail.size();
        const std::string_view piece = tail.substr(at, end - at);
        at = end + 1;
        // Only addresses contain a colon here, so this drops the protocol, the state and the empty
        // piece between '-' and '>'.
        if (piece.find(':') == std::string_view::npos) continue;
        const bool loopback =
            ((piece.starts_with("127.0.0.1:") || piece.starts_with("localhost:")) &&
             piece.size() >= 10) ||
            piece.starts_with("[::1]:");
        if (!loopback) return true;
    }
    return false;
}

std::vector<std::string> non_loopback_sockets(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        if (is_non_loopback(line)) out.push_back(line);
    return out;
}

// A missing or empty listing has to be caught first: it holds no offending line, so it would
// otherwise come out as a pass.
std::string offline_verdict(const std::optional<std::vector<std::string>>& lines) {
    if (!lines || lines->empty())
        return "INCONCLUSIVE  the system did not report the processes' sockets (lsof, ss or "
               "netstat unavailable), so nothing was verified";
    if (!non_loopback_sockets(*lines).empty()) return "FAIL  a non-loopback socket was found";
    return "PASS  neither process holds a socket outside 127.0.0.1";
}

std::string offline_check(CliContext& context, const std::string& model_id) {
    rt::Runtime& runtime = *context.runtime;
    const rt::LoadedModel model = rt::load(runtime, model_id, rt::AcceptRisk::No);
    const std::uint32_t own_pid = platform::current_pid();
    std::string answer;
    const client::GenerationOutcome outcome =
        rt::generate(runtime, console_request("offline", model.model_id, "Name three colours.", 48),
                     [&answer](client::GenerationEvent event) {
                         if (const auto* token = std::get_if<client::Token>(&event))
                             answer += token->piece;
                     });
    // This process comes first, then the backend, and the listing keeps that order. The backend's
    // pid is known only from the loaded model, so the load has to come before this.
    const std::uint32_t pids[] = {own_pid, model.pid};
    const auto lines = process_socket_lines(pids);
    std::string listing;
    if (lines && !lines->empty()) {
        for (std::size_t i = 0; i < lines->size(); ++i)
            listing += (i > 0 ? "\n  " : "  ") + (*lines)[i];
    } else {
        listing = "  (none)";
    }
    return fmt::format(
        "--- generated while checking ---\n{}\n\ntokens             {}\nspeed              {}\n\n"
        "--- sockets held by Sorvanel (pid {}) and the backend (pid {}) ---\n{}\n\n{}",
        core::text::trim(answer), outcome.completion_tokens, speed_text(outcome), own_pid,
        model.pid, listing, offline_verdict(lines));
}

}  // namespace sorvanel::desktop::cli

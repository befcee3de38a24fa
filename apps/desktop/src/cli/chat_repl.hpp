#pragma once

// The terminal chat: one line of input per message, the answer streamed to
// standard output as it comes, the conversation kept in memory only. Its
// history is fitted to the context the server really set up, as the
// window's chat does; reasoning is never shown, whether the server sends it
// apart from the answer or the model writes it between <think> tags.
//
// Ctrl-C while an answer streams stops that answer and the chat goes on;
// Ctrl-C at any other moment ends the run (the server ends with the process).

#include "cli/context.hpp"

#include "sorvanel/llama/chat_client.hpp"

#include <cstdio>
#include <span>
#include <string>

namespace sorvanel::desktop::cli {

// `words` must be empty. Gives an empty text when the chat ends normally.
// Throws CoreError.
std::string chat_repl(CliContext& context, std::span<const std::string> words);

// The stream filter of one answer: hides text between "<think>" and
// "</think>" (also when a tag is split across pieces) and white space before
// the first visible character, writes what is visible and keeps it.
class ThinkingFilter {
public:
    ThinkingFilter(std::FILE* out, std::FILE* err, bool terminal)
        : m_out(out), m_err(err), m_terminal(terminal) {}

    void handle(const llama::client::GenerationEvent& event);
    // The pending text at the end: written unless it is inside thinking.
    void flush();

    const std::string& answer() const { return m_answer; }
    llama::client::FinishReason finish() const { return m_finish; }

private:
    void show(std::string_view visible);

    std::FILE* m_out;
    std::FILE* m_err;
    bool m_terminal;
    std::string m_pending;
    bool m_inside = false;
    bool m_started = false;
    bool m_noted = false;
    std::string m_answer;
    llama::client::FinishReason m_finish = llama::client::FinishReason::Stop;
};

}  // namespace sorvanel::desktop::cli

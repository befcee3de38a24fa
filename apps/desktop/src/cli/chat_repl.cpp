/*
 * Holds a conversation on the console with a model served by the local runtime. `chat_repl`
 * settles on a model, then a loop reads lines and sends them with the history; the streamed events
 * pass through `ThinkingFilter`, which prints the visible text and collects it for the history.
 * Ctrl-C travels another way: the signal handler writes to a pipe, and a watcher thread cancels
 * the answer named at that moment. The handler and the watcher share process-wide flags, so one
 * watch can exist at a time. When the loop ends, normally or by an error, the watch is taken down
 * before the model is unloaded.
 */
#include "cli/chat_repl.hpp"

#include "cli/console_input.hpp"
#include "cli/console_text.hpp"
#include "cli/usage.hpp"

#include "sorvanel/core/chat.hpp"
#include "sorvanel/core/clock.hpp"
#include "sorvanel/core/error.hpp"
#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/core/thinking.hpp"
#include "sorvanel/llama/diagnostics.hpp"
#include "sorvanel/llama/generation.hpp"
#include "sorvanel/llama/lifecycle.hpp"
#include "sorvanel/platform/thread_name.hpp"
#include "sorvanel/storage/settings_row.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::desktop::cli {

namespace {

namespace rt = llama::runtime;
namespace client = llama::client;
using core::chat::new_message;

constexpr std::string_view kLogTarget = "sorvanel_desktop::cli";
constexpr std::uint32_t kFallbackContext = 2048;
// Sent as a user message by /more. `send` also compares against this exact text to recognise a
// continuation, so both uses must keep sharing the one constant.
constexpr std::string_view kContinuePrompt =
    "Continue your previous answer exactly where it stopped, without repeating anything.";
constexpr std::string_view kHelpText =
    "Commands:\n/help   this list\n/new    start a new conversation; the earlier messages are "
    "forgotten\n/more   continue an answer that was cut off at the length limit\n/exit   end "
    "the chat (also /quit, or Ctrl-D)\n";

// Ctrl-C while an answer streams asks the watcher thread to cancel it (a
// signal handler may not take the runtime's locks); any other Ctrl-C ends
// the process as an interrupt always did.
std::atomic<bool> g_answering{false};
// Set by the first Ctrl-C of an answer. A second one finds it already set and ends the process,
// which leaves a way out when a cancel does not take hold.
std::atomic<bool> g_cancel_asked{false};
std::atomic<int> g_wake_fd{-1};

// Runs as a signal handler, so it keeps to atomics, `write`, `signal` and `raise`; locking,
// logging or allocating here could deadlock.
extern "C" void on_interrupt(int) {
    if (g_answering.load() && !g_cancel_asked.exchange(true)) {
        const char byte = 'c';
        [[maybe_unused]] const auto n = ::write(g_wake_fd.load(), &byte, 1);
        return;
    }
    // The default action must be back before the raise, or the signal would come straight back to
    // this handler. The process then ends as killed by SIGINT, which a calling shell can see.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
}

// Turns Ctrl-C into a cancel through a pipe: the handler writes 'c', and the thread in `watch`
// reads it and does the work that needs locks. The destructor writes 's' to end the thread.
class InterruptWatch {
public:
    explicit InterruptWatch(rt::Runtime& runtime) : m_runtime(runtime) {
        // Without a pipe no thread or handler is set up: the chat still works, and Ctrl-C keeps
        // the action it had before.
        if (::pipe2(m_pipe, O_CLOEXEC) != 0) return;
        // The descriptor and the reading thread come before the handler, so the first signal
        // caught already has somewhere to go.
        g_wake_fd = m_pipe[1];
        m_thread = platform::start_thread("sorvanel-interrupt", [this] { watch(); });
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        // Restarts a blocked read that the signal interrupts, so stopping an answer does not show
        // up as a failed read elsewhere.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &m_previous);
        m_installed = true;
    }
    ~InterruptWatch() {
        // The old action returns first, so no new signal writes to the pipe while it is taken
        // down. The descriptors are closed after the join because the thread reads from them until
        // then.
        if (m_installed) ::sigaction(SIGINT, &m_previous, nullptr);
        if (m_thread.joinable()) {
            const char stop = 's';
            [[maybe_unused]] const auto n = ::write(m_pipe[1], &stop, 1);
            m_thread.join();
        }
        g_wake_fd = -1;
        for (const int fd : m_pipe)
            if (fd >= 0) ::close(fd);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // The answer that Ctrl-C stops from now on, until `end_answer`.
    void begin_answer(const std::string& request_id) {
        {
            std::lock_guard lock(m_mutex);
            m_request_id = request_id;
        }
        // The id is stored and the old request cleared before `g_answering` goes up; a Ctrl-C
        // right after that finds the id of this answer.
        g_cancel_asked = false;
        g_answering = true;
    }
    // Whether Ctrl-C stopped the answer.
    bool end_answer() {
        // Lowered first, so a Ctrl-C from here on ends the process. Taking the lock then waits for
        // a cancel in progress, and the emptied id makes `watch` ignore a byte it reads
        // afterwards.
        g_answering = false;
        std::lock_guard lock(m_mutex);
        m_request_id.clear();
        return g_cancel_asked.exchange(false);
    }

private:
    void watch() {
        char byte = 0;
        // An 's', a closed pipe or a failed read ends the loop, and with it the thread.
        while (::read(m_pipe[0], &byte, 1) == 1 && byte == 'c') {
            // Held through the cancel, so the id cannot change to another answer halfway.
            std::lock_guard lock(m_mutex);
            if (m_request_id.empty()) continue;
            try {
                rt::cancel_generation(m_runtime, m_request_id);
            } catch (const core::CoreError& e) {
                // The answer ended on its own meanwhile.
                core::log::debug(kLogTarget, "nothing to stop", {{"error", e.display()}});
            }
        }
    }

    rt::Runtime& m_runtime;
    // Read end, then write end; -1 marks an end that was never opened, which the destructor skips.
    int m_pipe[2] = {-1, -1};
    std::thread m_thread;
    struct sigaction m_previous {};
    bool m_installed = false;
    std::mutex m_mutex;  // guards m_request_id
    std::string m_request_id;
};

// One conversation and its input loop. Between turns `m_conversation` holds finished turns, so
// when it is not empty it ends with an answer; `send` adds the question and takes it off again
// unless the turn is kept.
class Chat {
public:
    Chat(CliContext& context, std::string model_id)
        : m_context(context),
          m_model_id(std::move(model_id)),
          m_terminal(::isatty(::fileno(context.console.in)) == 1),
          m_interrupts(*context.runtime) {}

    void run() {
        // The greeting and the prompt sign are for a person at a terminal; with piped input the
        // output holds the answers and notices without them.
        if (m_terminal)
            say(
                fmt::format("Chat with {}. The conversation is kept in memory only and is not "
                            "written to disk.\nType /help for the commands. End with /exit or "
                            "Ctrl-D.\n",
                            m_model_id));
        while (true) {
            if (m_terminal) say("\n> ");
            const auto line = read_input_line(m_context.console.in);
            if (!line) return;
            const std::string text(core::text::trim(*line));
            if (text.empty()) continue;
            // A command is one word: "/new please" is a message.
            if (text.starts_with('/') && core::chat::split_words(text).size() == 1) {
                if (text == "/exit" || text == "/quit") return;
                // `command` gives true just for /more after a cut-off answer; other command words
                // are finished once it returns.
                if (!command(text)) continue;
                send(kContinuePrompt);
                continue;
            }
            send(text);
        }
    }

private:
    void say(std::string_view text) { print_flush(m_context.console.out, text); }

    // Handles a command word; true when a continuation should be sent.
    bool command(const std::string& word) {
        if (word == "/new") {
            m_conversation.clear();
            m_cut_off = false;
            say("(A new conversation: the earlier messages are forgotten.)\n");
        } else if (word == "/help") {
            say(kHelpText);
        } else if (word == "/more") {
            if (m_cut_off) return true;
            say("(Nothing to continue: the last answer was not cut off.)\n");
        } else {
            say(fmt::format("(Unknown command {}. Type /help for the commands.)\n", word));
        }
        return false;
    }

    // The context the server really set up, which can be less than the
    // plan asked for; the plan's, or a fallback, when it cannot be had.
    std::pair<std::uint32_t, core::ThinkingMode> served_context() {
        rt::Runtime& runtime = *m_context.runtime;
        const rt::RuntimeStatus status = runtime.read_status();
        if (const auto* ready = std::get_if<rt::status::Ready>(&status);
            ready && ready->model.context_length != 0)
            return {ready->model.context_length, ready->model.thinking};
        const auto config = rt::loaded_config(runtime);
        return {config ? config->context_length : kFallbackContext, core::ThinkingMode::Unknown};
    }

    // Runs one turn: adds the message, fits the history, streams the answer, then keeps or drops
    // the turn. An error other than an over-long message is thrown on and ends the chat.
    void send(std::string_view text) {
        const bool continuation = m_cut_off && text == kContinuePrompt;
        // Counts dropped turns too, so a request id is not reused and a cancel cannot match a
        // later answer.
        ++m_turn;
        m_conversation.push_back(new_message("cli-chat", core::Role::User, text, core::unix_now()));
        const auto [context_length, thinking] = served_context();
        // Taken before the fitting, so that a refused continuation can bring back the messages the
        // fitting dropped.
        const std::vector<core::Message> before = m_conversation;

        client::GenerationRequest request;
        request.id = fmt::format("cli-chat-{}", m_turn);
        request.model_id = m_model_id;
        request.options.temperature = 0.7f;
        request.options.top_p = 0.95f;
        request.options.repeat_penalty = 1.1f;
        request.options.max_tokens = 1024;
        const std::uint32_t reserve = core::reserved_answer_tokens(request.options, thinking);
        core::chat::HistoryFit fit =
            core::chat::fit_history(m_conversation, std::nullopt, context_length, reserve);
        if (fit.dropped > 0) {
            m_conversation = std::move(fit.kept);
            // Dropping old messages can leave an answer whose question is gone. With [answer,
            // question] kept, the answer goes and [question] is sent; the size check protects the
            // new message.
            while (m_conversation.size() > 1 &&
                   m_conversation.front().role == core::Role::Assistant)
                m_conversation.erase(m_conversation.begin());
        }
        // The prompt is last, so the answer to continue must sit just before it, at size - 2. If
        // the fitting dropped it, the model would have nothing to go on from. The size test comes
        // first because the subtraction would wrap below 2.
        if (continuation &&
            (m_conversation.size() < 2 ||
             m_conversation[m_conversation.size() - 2].role != core::Role::Assistant)) {
            m_conversation = before;
            m_conversation.pop_back();
            m_cut_off = false;
            say("(This answer is too long to continue within what the model can hold at once. "
                "Ask a narrower question, or /new to start over.)\n");
            return;
        }
        if (fit.dropped > 0) say("(Older messages were left out to fit the model's memory.)\n");
        // A copy, since the request is moved away below while the history is still needed.
        request.messages = m_conversation;

        ThinkingFilter filter(m_context.console.out, m_context.console.err, m_terminal);
        std::optional<core::CoreError> failure;
        m_interrupts.begin_answer(request.id);
        try {
            rt::generate(*m_context.runtime, std::move(request),
                         [&filter](const client::GenerationEvent& event) { filter.handle(event); });
        } catch (const core::CoreError& error) {
            // Held instead of handled here, so that ending the watch, flushing the filter and
            // removing the question happen after a failure as well.
            failure = error;
        }
        const bool stopped = m_interrupts.end_answer();
        filter.flush();
        say("\n");
        // Off the history on every outcome; a kept question is put back with its answer, while the
        // continuation prompt never stays.
        core::Message asked = std::move(m_conversation.back());
        m_conversation.pop_back();

        // A stopped answer ends as a failure or as a shortened answer; either
        // way the turn is not kept.
        if (stopped) {
            say("(The answer was stopped.)\n");
            return;
        }
        if (failure) {
            // The kind alone is too broad, so the message text decides. If the runtime's wording
            // changes, this case falls through to the throw and ends the chat.
            if (failure->kind() == core::ErrorKind::Runtime &&
                failure->message().find("too long for the model's context window") !=
                    std::string::npos) {
                say(
                    fmt::format("(This message does not fit the model's memory, even with the "
                                "older messages left out: {}. Send a shorter one, or /new to "
                                "start over.)\n",
                                failure->display()));
                return;
            }
            throw *failure;
        }
        bool kept = false;
        if (continuation) {
            if (!m_conversation.empty() && m_conversation.back().role == core::Role::Assistant) {
                // Extends the cut-off answer instead of adding a message, so questions and answers
                // keep alternating.
                m_conversation.back().content += filter.answer();
                kept = true;
            }
        } else {
            try {
                // Built before either push: when it throws for an empty answer, the history has
                // not gained a question without a reply.
                core::Message answer = new_message("cli-chat", core::Role::Assistant,
                                                   filter.answer(), core::unix_now());
                m_conversation.push_back(std::move(asked));
                m_conversation.push_back(std::move(answer));
                kept = true;
            } catch (const core::CoreError&) {
                // An answer with no visible text is not a message.
            }
        }
        // Tested before the length limit, so an answer cut off before any visible text does not
        // offer /more.
        if (!kept) {
            m_cut_off = false;
            say("(The model returned no visible answer, so this turn was not kept. Try asking "
                "again.)\n");
        } else if (filter.finish() == client::FinishReason::Length) {
            m_cut_off = true;
            say("(The answer was cut off at the length limit. Type /more to continue it.)\n");
        } else {
            m_cut_off = false;
        }
    }

    CliContext& m_context;
    std::string m_model_id;
    bool m_terminal;
    InterruptWatch m_interrupts;
    std::vector<core::Message> m_conversation;
    std::uint32_t m_turn = 0;
    // Whether the last kept answer hit the length limit. A stopped or failed turn leaves it alone,
    // because the answer it refers to is still the last one, and /more can be tried again.
    bool m_cut_off = false;
};

// The model to talk to: the one running or loading, else the one chosen in
// the window, loaded now.
std::string chat_model(CliContext& context) {
    rt::Runtime& runtime = context.served_runtime();
    const rt::RuntimeStatus status = runtime.read_status();
    if (const auto* ready = std::get_if<rt::status::Ready>(&status)) return ready->model.model_id;
    if (const auto* loading = std::get_if<rt::status::Loading>(&status)) return loading->model_id;
    const core::AppSettings settings = storage::load_settings(*context.storage);
    if (!settings.selected_model_id)
        throw core::CoreError::invalid_input(
            "no model is chosen yet; start with: sorvanel-desktop chat --model <model-id>");
    rt::load(runtime, *settings.selected_model_id, rt::AcceptRisk::No);
    return *settings.selected_model_id;
}

}  // namespace

void ThinkingFilter::handle(const client::GenerationEvent& event) {
    // Records the reason only; text still held back waits for `flush`.
    if (const auto* done = std::get_if<client::Done>(&event)) {
        m_finish = done->finish;
        return;
    }
    if (std::holds_alternative<client::Reasoning>(event)) {
        // Shown once per answer, and on the error stream so that it does not mix with the answer.
        if (m_terminal && !m_noted) {
            m_noted = true;
            std::fputs("(the model is thinking\u2026)\n", m_err);
        }
        return;
    }
    const auto* token = std::get_if<client::Token>(&event);
    if (!token) return;
    m_pending += token->piece;
    std::string visible;
    // Each pass removes one tag and flips the state. For "a<think>b</think>c" the first pass keeps
    // "a", the second discards "b", and "c" is left for the code below, giving "ac".
    while (true) {
        const std::string_view tag = m_inside ? "</think>" : "<think>";
        const auto at = m_pending.find(tag);
        if (at == std::string::npos) break;
        if (!m_inside) visible += m_pending.substr(0, at);
        m_pending.erase(0, at + tag.size());
        m_inside = !m_inside;
    }
    // A partial tag at the end waits for the next piece.
    const std::string_view tag = m_inside ? "</think>" : "<think>";
    std::size_t held = 0;
    // Finds the longest end of the text that could begin the tag; whole tags are gone by now,
    // hence size - 1. With "Hi<th" k runs down from 5 and matches at 3, so "Hi" leaves and "<th"
    // waits; a next piece "ink>" completes the tag.
    for (std::size_t k = std::min(tag.size() - 1, m_pending.size()); k > 0; --k) {
        if (std::string_view(m_pending).ends_with(tag.substr(0, k))) {
            held = k;
            break;
        }
    }
    const std::size_t leaving = m_pending.size() - held;
    if (!m_inside) visible += m_pending.substr(0, leaving);
    // Hidden text is erased here too, so no more than a partial tag is carried over between
    // pieces.
    m_pending.erase(0, leaving);
    show(visible);
}

void ThinkingFilter::flush() {
    // A held "<th" that never became a tag was ordinary text, so it is shown now.
    if (!m_inside) show(m_pending);
    m_pending.clear();
}

void ThinkingFilter::show(std::string_view visible) {
    // Stays unset while only white space has come, so the pieces "\n" and " Hi" print "Hi".
    if (!m_started) {
        visible = core::text::trim_start(visible);
        if (visible.empty()) return;
        m_started = true;
    }
    print_flush(m_out, visible);
    m_answer += visible;
}

std::string chat_repl(CliContext& context, std::span<const std::string> words) {
    if (!words.empty())
        throw core::CoreError::invalid_input(
            fmt::format("chat takes no arguments but --model <model-id>, got {}\n\n{}",
                        shown(words[0]), usage_text()));
    const std::string model_id = chat_model(context);
    std::optional<core::CoreError> failure;
    try {
        // A temporary, destroyed at the end of this statement even when `run` throws: the watcher
        // thread is joined and the old Ctrl-C action restored before the unload below.
        Chat(context, model_id).run();
    } catch (const core::CoreError& error) {
        failure = error;
    }
    try {
        rt::unload(*context.runtime);
    } catch (const core::CoreError& error) {
        // Logged and not thrown, so it cannot replace the error that ended the chat.
        core::log::debug(kLogTarget, "could not stop the model after the chat",
                         {{"error", error.display()}});
    }
    if (failure) throw *failure;
    // Empty because the answers were already written as they streamed.
    return {};
}

}  // namespace sorvanel::desktop::cli

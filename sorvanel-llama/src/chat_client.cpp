/*
 * Sends one chat request to the local server and hands the streamed answer to a sink piece by
 * piece. The request is written as JSON, and libcurl then calls back into one `Stream` object:
 * header ends set the status, body bytes go through the line splitter and the chunk reader, and a
 * timer callback watches for cancels and silence. These callbacks only record why they stopped.
 * After the transfer, `stream_chat_completion` weighs that reason against libcurl's result and
 * either throws or sends the closing event. Bodies of failed answers are collected and turned into
 * one error message.
 */
#include "sorvanel/llama/chat_client.hpp"

#include "loopback_request.hpp"

#include "sorvanel/core/log.hpp"
#include "sorvanel/core/text.hpp"
#include "sorvanel/llama/sse.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvanel::llama::client {

namespace {

using core::json::Json;
using core::json::JsonError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "sorvanel_llama::client";
// In bytes. A longer error body is not used in part: the transfer stops and the message carries
// the status alone.
constexpr std::size_t kErrorBodyLimit = 16384;
constexpr std::size_t kMessageChars = 300;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// A single-precision option goes out as the double it widens to, so the
// server samples with exactly the value the program holds.
Json wide(float value) {
    // JSON has no form for infinity or NaN, so such a value goes out as null.
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

std::uint64_t millis_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// --- reading a chunk ---------------------------------------------------------

struct Delta {
    // Absent and empty are kept apart while reading, but `apply` sends neither on, so an empty
    // delta does not count as the first piece.
    std::optional<std::string> content;
    std::optional<std::string> reasoning;
};
struct Choice {
    Delta delta;
    std::optional<std::string> finish_reason;
};
// One parsed payload. It is read in full before any of it is applied, so a chunk with a wrong type
// somewhere reaches the sink not at all rather than in part.
struct Chunk {
    std::vector<Choice> choices;
    std::optional<std::uint32_t> prompt_tokens;
    std::optional<std::uint32_t> completion_tokens;
    bool has_usage = false;
};

// A null member is treated like a missing one, so the readers below need only one test for "not
// given".
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

const Json& expect_object(const Json& value) {
    if (!value.is_object()) throw JsonError(core::json::invalid_type(value, "a map"));
    return value;
}

std::optional<std::string> opt_text(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw JsonError(core::json::invalid_type(*value, "a string"));
    return value->get<std::string>();
}

// The upper bound handed to the conversion is the largest 32-bit value, which is what the cast
// relies on.
std::optional<std::uint32_t> opt_count(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(core::json::to_unsigned(*value, kMaxCount, "u32"));
}

// Throws JsonError on malformed JSON or a member of the wrong type; unknown members are passed
// over. Missing "choices" or "usage" is fine, as a chunk may carry only one of them.
Chunk read_chunk(std::string_view payload) {
    const Json root = core::json::parse_strict_value(payload);
    const Json& object = expect_object(root);
    Chunk chunk;
    if (const Json* choices = member(object, "choices")) {
        if (!choices->is_array()) throw JsonError(core::json::invalid_type(*choices, "a sequence"));
        for (const Json& entry : *choices) {
            const Json& choice = expect_object(entry);
            Choice read;
            if (const Json* delta = member(choice, "delta")) {
                expect_object(*delta);
                read.delta.content = opt_text(*delta, "content");
                read.delta.reasoning = opt_text(*delta, "reasoning_content");
            }
            read.finish_reason = opt_text(choice, "finish_reason");
            chunk.choices.push_back(std::move(read));
        }
    }
    if (const Json* usage = member(object, "usage")) {
        expect_object(*usage);
        chunk.has_usage = true;
        chunk.prompt_tokens = opt_count(*usage, "prompt_tokens");
        chunk.completion_tokens = opt_count(*usage, "completion_tokens");
    }
    return chunk;
}

// --- one stream --------------------------------------------------------------

enum class Stop { None, Done, Cancelled, Broken, ErrorReport, PastLimit };

// All state of one transfer, shared by the libcurl callbacks. The three pointers are borrowed from
// the caller of `stream_chat_completion` and must stay valid until the transfer returns. `stop`
// holds the reason the stream ended, and stays None while it runs or when only libcurl knows the
// reason.
struct Stream {
    const GenerationRequest* request = nullptr;
    const CancelFlag* cancel = nullptr;
    const EventSink* sink = nullptr;

    // 0 until a final answer head has arrived; `body` and `silent_too_long` treat only 200 as a
    // stream.
    long status = 0;
    bool head_seen = false;
    std::string error_body;
    bool error_body_too_long = false;

    Clock::time_point start;
    Clock::time_point last_bytes;
    std::chrono::seconds idle{0};
    sse::LineSplitter splitter;
    std::vector<std::string> lines;
    bool had_piece = false;
    std::uint64_t first_token_ms = 0;
    std::uint32_t pieces = 0;
    std::uint32_t piece_limit = kMaxCount;
    std::uint32_t prompt_tokens = 0;
    // The server's own count, preferred over `pieces` when it was sent.
    std::optional<std::uint32_t> usage_completion;
    FinishReason finish = FinishReason::Stop;

    Stop stop = Stop::None;
    std::string broken_text;
    std::string error_report;

    // An empty flag pointer means that the call cannot be cancelled.
    bool cancelled() const { return *cancel && (*cancel)->load(); }

    void emit(GenerationEvent event) const { (*sink)(std::move(event)); }

    // The first piece fixes the time to the first token, whether it is reasoning or answer text.
    // The counter stops at its maximum instead of wrapping, so the limit check cannot be reset by
    // a long stream.
    void piece(std::string text, bool reasoning) {
        if (!had_piece) {
            had_piece = true;
            first_token_ms = millis_since(start);
        }
        if (pieces < kMaxCount) ++pieces;
        if (reasoning)
            emit(Reasoning{request->id, std::move(text)});
        else
            emit(Token{request->id, std::move(text)});
    }

    // Usage is read apart from the choices, so a chunk with an empty choice list still delivers
    // its counts. Within a choice, reasoning is sent before content.
    void apply(Chunk chunk) {
        if (chunk.has_usage) {
            if (chunk.prompt_tokens) prompt_tokens = *chunk.prompt_tokens;
            if (chunk.completion_tokens) usage_completion = *chunk.completion_tokens;
        }
        for (auto& choice : chunk.choices) {
            if (choice.delta.reasoning && !choice.delta.reasoning->empty())
                piece(std::move(*choice.delta.reasoning), true);
            if (choice.delta.content && !choice.delta.content->empty())
                piece(std::move(*choice.delta.content), false);
            // Reasons other than "abort" and "length" count as a normal stop.
            if (choice.finish_reason) {
                if (*choice.finish_reason == "abort")
                    finish = FinishReason::Abort;
                else if (*choice.finish_reason == "length")
                    finish = FinishReason::Length;
                else
                    finish = FinishReason::Stop;
            }
        }
    }

    // Handles one complete line; false once the stream is over.
    bool line(std::string_view text) {
        // Tested for each line, because one block of bytes can hold many lines and a cancel should
        // not wait until all are sent.
        if (cancelled()) {
            stop = Stop::Cancelled;
            return false;
        }
        if (!core::text::is_valid_utf8(text)) {
            stop = Stop::Broken;
            broken_text = "stream did not contain valid UTF-8";
            return false;
        }
        const auto read = sse::read_line(text);
        switch (read.kind) {
            case sse::LineKind::Ignored:
                return true;
            case sse::LineKind::Done:
                stop = Stop::Done;
                return false;
            case sse::LineKind::Error:
                stop = Stop::ErrorReport;
                error_report = std::string(read.payload);
                return false;
            case sse::LineKind::Chunk:
                try {
                    // A chunk that cannot be read costs only itself; the stream goes on with the
                    // next line.
                    apply(read_chunk(read.payload));
                } catch (const JsonError& error) {
                    core::log::warn(kTarget, "skipping an unreadable stream chunk",
                                    {{"error", error.what()}});
                }
                // Checked after the pieces were sent, so the one that crosses the limit has
                // already reached the sink. With a limit of 640, the 641st piece ends the stream.
                if (pieces > piece_limit) {
                    stop = Stop::PastLimit;
                    return false;
                }
                return true;
        }
        return true;
    }

    // Only the stream is bounded: the wait for the answer head covers the
    // prompt's processing, which can take long on a slow machine.
    bool silent_too_long() {
        // Stays quiet once a stop reason is set, so the first reason is not overwritten.
        if (status != 200 || stop != Stop::None) return false;
        if (Clock::now() - last_bytes < idle) return false;
        stop = Stop::Broken;
        broken_text = "the backend sent nothing for " + std::to_string(idle.count()) + " s";
        return true;
    }

    // The body's bytes as they arrive; 0 tells libcurl to stop the transfer.
    std::size_t body(const char* data, std::size_t size) {
        // Any bytes count as a sign of life, including lines that carry no text.
        last_bytes = Clock::now();
        if (status != 200) {
            // Tested before appending, so the buffer never passes the limit: with 16000 bytes
            // held, 500 more would make 16500 and end the transfer.
            if (error_body.size() + size > kErrorBodyLimit) {
                error_body_too_long = true;
                return 0;
            }
            error_body.append(data, size);
            return size;
        }
        // Once the stream is over, later bytes are refused and cannot add pieces.
        if (stop != Stop::None) return 0;
        if (splitter.feed({data, size}, lines) == sse::LineSplitter::Status::TooLong) {
            stop = Stop::Broken;
            broken_text = "a line of the stream is longer than 1 MiB";
            return 0;
        }
        for (const auto& text : lines)
            if (!line(text)) return 0;
        return size;
    }

    // Called at the end of each block of header lines: a final status starts
    // either the stream or the reading of an error body.
    void head(long code) {
        // Informational answers such as 100 come before the real one and must not be taken for its
        // status.
        if (code >= 100 && code < 200) return;
        status = code;
        head_seen = true;
        if (status == 200) {
            emit(Started{request->id});
            // Taken after the sink has handled Started, so neither that call nor the wait for the
            // head is part of the reported times. The silence limit also begins here.
            start = Clock::now();
            last_bytes = start;
        }
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
    return static_cast<Stream*>(context)->body(data, size * count);
}

int on_progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Looked at on libcurl's timer, so a cancel takes effect while the server
    // is silent and a generation never holds its lock for the whole wait.
    auto* stream = static_cast<Stream*>(context);
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK. A cancel
    // seen here leaves `stop` unset, so the caller has to ask the flag again.
    if (stream->cancelled()) return 1;
    return stream->silent_too_long() ? 1 : 0;
}

}  // namespace

std::uint32_t piece_limit(const GenerationRequest& request) {
    const std::uint64_t max = core::clamp_generation_options(request.options).max_tokens;
    // A piece is usually one token, but the server may split a character's
    // bytes over pieces or send a piece per reasoning token on top; the
    // margin is a quarter of the limit, at least 64 pieces.
    return static_cast<std::uint32_t>(max + std::max(kPieceMarginMin, max / 4));
}

BackendClient new_client(std::uint16_t port, std::string_view api_key) {
    BackendClient client;
    client.base_url = loopback::base_url(port);
    client.authorization = loopback::bearer(api_key);
    return client;
}

// Uses the clamped options, as `piece_limit` does, so the limit sent and the limit enforced agree.
// Optional settings that are not set are left out rather than sent as null.
std::string build_request_body(const GenerationRequest& request) {
    const auto options = core::clamp_generation_options(request.options);

    Json messages = Json::array();
    // A prompt of only white space adds no system message; any other is sent untrimmed.
    if (request.system_prompt && !core::text::trim(*request.system_prompt).empty())
        messages.push_back(Json{{"content", *request.system_prompt}, {"role", "system"}});
    for (const auto& message : request.messages)
        messages.push_back(
            Json{{"content", message.content}, {"role", core::role_word(message.role)}});

    Json body = Json::object();
    body["cache_prompt"] = true;
    Json kwargs = Json::object();
    if (options.enable_thinking) kwargs["enable_thinking"] = *options.enable_thinking;
    if (options.reasoning_effort) kwargs["reasoning_effort"] = *options.reasoning_effort;
    if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
    body["max_tokens"] = options.max_tokens;
    body["messages"] = std::move(messages);
    if (options.min_p) body["min_p"] = wide(*options.min_p);
    if (options.presence_penalty) body["presence_penalty"] = wide(*options.presence_penalty);
    body["repeat_penalty"] = wide(options.repeat_penalty);
    if (!options.stop.empty()) body["stop"] = options.stop;
    body["stream"] = true;
    // Asks for the token counts within the stream; without them the completion count falls back to
    // the number of pieces.
    body["stream_options"] = Json{{"include_usage", true}};
    body["temperature"] = wide(options.temperature);
    if (options.top_k) body["top_k"] = *options.top_k;
    body["top_p"] = wide(options.top_p);
    return core::json::dump_compact(body);
}

// Accepts both shapes of report: an object under "error", or the error object itself at the top.
// Text that is not JSON, or is empty, still gives an error, just without a message from the
// server.
core::CoreError read_error_body(std::optional<std::uint16_t> status, std::string_view body) {
    Json value;
    try {
        value = core::json::parse_strict_value(body);
    } catch (const JsonError&) {
        value = nullptr;
    }
    // Points into `value`, which therefore has to live as long as `error` is used.
    const Json* error = &value;
    if (value.is_object()) {
        if (const auto it = value.find("error"); it != value.end()) error = &*it;
    }
    std::string message;
    if (error->is_object()) {
        if (const auto it = error->find("message"); it != error->end() && it->is_string())
            message = std::string(core::text::trim(it->get_ref<const std::string&>()));
    }
    // The type is enough by itself; the message text also catches reports that carry no such type.
    const bool overflow =
        (error->is_object() && error->value("type", Json()) == "exceed_context_size_error") ||
        message.find("exceeds the available context") != std::string::npos;
    if (overflow) {
        std::string detail;
        const auto count = [&](std::string_view key) -> std::optional<std::uint64_t> {
            const auto it = error->find(key);
            if (it == error->end() || !(it->is_number_unsigned() || it->is_number_integer()))
                return std::nullopt;
            // A negative number would turn into a huge one when read as unsigned, so it counts as
            // not given.
            if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0)
                return std::nullopt;
            return it->get<std::uint64_t>();
        };
        const auto prompt = count("n_prompt_tokens");
        const auto context = count("n_ctx");
        // Both numbers are needed for the detail, as in " (9000 tokens for a 8192-token context)".
        if (prompt && context)
            detail = " (" + std::to_string(*prompt) + " tokens for a " + std::to_string(*context) +
                     "-token context)";
        return core::CoreError::runtime("the text is too long for the model's context window" +
                                        detail);
    }
    const std::string cut = core::chat::take_chars(message, kMessageChars);
    const std::string status_part = status ? " with status " + std::to_string(*status) : "";
    if (cut.empty()) return core::CoreError::runtime("the backend answered" + status_part);
    return core::CoreError::runtime("the backend answered" + status_part + ": " + cut);
}

// Blocks until the answer is over, calling the sink from within the transfer. A call that returns
// has sent Done as its last event; a call that throws has sent none, though Started and pieces may
// have gone out before.
GenerationOutcome stream_chat_completion(const BackendClient& client,
                                         const GenerationRequest& request, const CancelFlag& cancel,
                                         const EventSink& sink) {
    const std::string body = build_request_body(request);
    loopback::LoopbackTransfer transfer(
        client.base_url + "/v1/chat/completions", client.authorization,
        std::chrono::duration_cast<std::chrono::milliseconds>(client.limits.connect));
    if (!transfer.valid())
        throw core::CoreError::runtime("the backend refused the request: " +
                                       transfer.unavailable());
    transfer.add_header("content-type: application/json");
    // A large body would otherwise wait for a 100-continue the server never needs.
    transfer.add_header("Expect:");

    Stream stream;
    stream.request = &request;
    stream.cancel = &cancel;
    stream.sink = &sink;
    stream.idle = client.limits.idle;
    stream.piece_limit = piece_limit(request);

    struct HeadContext {
        Stream* stream;
        const loopback::LoopbackTransfer* transfer;
    } head_context{&stream, &transfer};
    // The unary plus turns the lambda, which captures nothing, into the plain function pointer a C
    // callback needs.
    const auto header_callback =
        +[](char* data, std::size_t size, std::size_t count, void* context) -> std::size_t {
        auto* head = static_cast<HeadContext*>(context);
        const std::string_view line(data, size * count);
        // An empty line closes each block of headers, and the status belongs to the block just
        // ended.
        if (line == "\r\n" || line == "\n") head->stream->head(head->transfer->status());
        return size * count;
    };

    const platform::CurlApi& curl = transfer.api();
    CURL* h = transfer.handle();
    // libcurl does not copy this buffer, so `body` has to outlive `perform`. The explicit size
    // saves it from measuring the text itself.
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    transfer.on_body(on_body, &stream);
    transfer.on_header(header_callback, &head_context);
    // libcurl calls the progress function only when this is switched off; without it neither a
    // cancel during silence nor the idle limit would work.
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &stream);

    const CURLcode result = transfer.perform();
    const auto describe = [&] { return transfer.describe(result); };

    if (!stream.head_seen) {
        // A cancel while the server had not answered yet (a long prompt) ends
        // the call as a cancelled stream with nothing in it.
        if (result == CURLE_ABORTED_BY_CALLBACK && stream.cancelled()) {
            // No answer head came, so this Done is sent without a Started before it.
            sink(Done{request.id, FinishReason::Abort});
            return {};
        }
        throw core::CoreError::runtime("the backend refused the request: " + describe());
    }
    if (stream.status != 200) {
        // A body that was cut off, too long or not valid UTF-8 is replaced by an empty one, which
        // leaves the status as the only detail.
        const bool readable = result == CURLE_OK && !stream.error_body_too_long &&
                              core::text::is_valid_utf8(stream.error_body);
        throw read_error_body(static_cast<std::uint16_t>(stream.status),
                              readable ? std::string_view(stream.error_body) : std::string_view());
    }

    if (result == CURLE_OK && stream.stop == Stop::None) {
        // The body ended cleanly; a last line without a line feed counts.
        if (auto last = stream.splitter.finish()) stream.line(*last);
        // The body had already ended when this cancel was noticed, so the finish reason read so
        // far stands.
        if (stream.stop == Stop::Cancelled) stream.stop = Stop::None;
    }
    // The stop reason is looked at before libcurl's result, because refusing bytes in `body` makes
    // the transfer itself report a write error. The same holds for a stream ended by its end
    // marker, which passes all the checks below.
    if (stream.stop == Stop::ErrorReport) throw read_error_body(std::nullopt, stream.error_report);
    if (stream.stop == Stop::PastLimit) {
        // A server that ignores the limit would stream for ever; what came
        // is kept and the answer ends as cut at its length.
        core::log::warn(kTarget, "the backend went on past max_tokens; stopped reading",
                        {{"max_tokens", core::clamp_generation_options(request.options).max_tokens},
                         {"pieces", stream.pieces}});
        stream.finish = FinishReason::Length;
    }
    // A cancel is seen either by `line`, which records it, or by the progress callback, which does
    // not; the second half covers the latter. Testing it before the general failure keeps a cancel
    // from being thrown as a broken stream.
    if (stream.stop == Stop::Cancelled ||
        (result != CURLE_OK && stream.stop == Stop::None && stream.cancelled())) {
        stream.finish = FinishReason::Abort;
    } else if (stream.stop == Stop::Broken) {
        throw core::CoreError::runtime("the stream from the backend broke: " + stream.broken_text);
    } else if (result != CURLE_OK && stream.stop == Stop::None) {
        throw core::CoreError::runtime("the stream from the backend broke: " + describe());
    }

    transfer.close();
    GenerationOutcome outcome;
    outcome.total_ms = millis_since(stream.start);
    outcome.first_token_ms = stream.first_token_ms;
    outcome.prompt_tokens = stream.prompt_tokens;
    // The fallback counts reasoning pieces too, and a piece is not always exactly one token.
    outcome.completion_tokens = stream.usage_completion.value_or(stream.pieces);
    sink(Done{request.id, stream.finish});
    return outcome;
}

}  // namespace sorvanel::llama::client

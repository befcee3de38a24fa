#pragma once

// One GET of a model file over libcurl, read by a thread of its own and
// handed over in pieces through a bounded channel, so that the downloading
// thread can look at the cancel flag and the stall rule at least every
// 250 ms whatever the network does. The first message is the answer's head
// (status and the two headers a download reads), then the pieces, then an
// empty piece as the end mark; a failure takes the place of what was due.
//
// The reader never outlives its transfer: destroying the transfer stops the
// request (libcurl's progress callback asks for the stop at least once a
// second, even while no byte arrives) and joins the thread, so a stalled
// attempt leaves no thread, socket or buffer behind.

#include "sorvanel/models/download.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace sorvanel::models::download {

namespace message {
// The final answer's status and headers, before its first body byte.
struct Head {
    long status = 0;
    std::optional<std::string> content_length;
    std::optional<std::string> content_range;
};
// Body bytes; empty: the end of the body.
struct Piece {
    std::vector<char> bytes;
};
// No answer came: the client's error text.
struct RequestFailed {
    std::string text;
};
// The body could not be read to its end: the client's error text.
struct ReadFailed {
    std::string text;
};
// The connection was open but carried no data for the stall time-out.
struct Stalled {};
// Nothing came within the wait.
struct TimedOut {};
// The cancel flag was set.
struct Cancelled {};
// The reader ended without an end mark.
struct Disconnected {};
}  // namespace message

using Message =
    std::variant<message::Head, message::Piece, message::RequestFailed, message::ReadFailed,
                 message::Stalled, message::TimedOut, message::Disconnected, message::Cancelled>;

class Transfer {
public:
    // Starts the reader thread `thread_name` with the request. `range_from`:
    // ask for the bytes from this offset on. `cancel` stops the request as
    // soon as libcurl next asks. Throws std::system_error when the thread
    // cannot be started.
    Transfer(const HttpAgent& agent, std::string url, std::optional<std::uint64_t> range_from,
             const std::atomic<bool>& cancel, std::chrono::milliseconds stall_timeout,
             std::string thread_name = "sorvanel-download-reader");
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // The next message, waiting at most `wait` (`download::recv_chunk`).
    Message receive(std::chrono::milliseconds wait);

    // The receive step every download takes: the next message that is not
    // a wait. The cancel flag is looked at before every wait of kPieceWait
    // and after it (a cancel also stops the reader, whose failure may come
    // first), answering Cancelled; Stalled once nothing came for the stall
    // time-out, also while the server has not answered yet.
    Message next();

private:
    void run() noexcept;
    // The request; answers the message that ends the reader's part.
    std::optional<Message> perform();
    // Blocks while the channel is full; false once the receiver is gone.
    bool send(Message message);

    friend struct Callbacks;

    const HttpAgent m_agent;
    const std::string m_url;
    const std::optional<std::uint64_t> m_range_from;
    const std::atomic<bool>& m_cancel;
    const std::chrono::milliseconds m_stall_timeout;
    const std::string m_thread_name;

    std::atomic<bool> m_abort{false};  // the receiver is gone

    std::mutex m_mutex;  // guards the three below
    std::condition_variable m_changed;
    std::deque<Message> m_queue;
    bool m_finished = false;  // the reader sent its last message

    std::chrono::steady_clock::time_point m_last_data;  // receiving thread only

    std::thread m_thread;
};

}  // namespace sorvanel::models::download

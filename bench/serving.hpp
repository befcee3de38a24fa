#pragma once

// When a started llama-server begins to serve: its first /health answer with
// status 200, polled every 10 ms from outside, as a user's client would see it.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace sorvanel::bench {

// Milliseconds from `start` to the first 200 from /health on `port`; a huge
// figure when none comes within a minute.
inline double ms_until_serving(std::uint16_t port, std::chrono::steady_clock::time_point start) {
    using Clock = std::chrono::steady_clock;
    const auto since = [&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    while (since() < 60'000) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(std::chrono::seconds(1));
        if (auto res = client.Get("/health"); res && res->status == 200) return since();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 1e300;
}

}  // namespace sorvanel::bench

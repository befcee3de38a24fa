#pragma once

// A loopback HTTPS stand-in for the model hub. It serves files with Range
// support and, per path, one of the faults a real server or network shows:
// a cut connection, a stall, a status, a wrong byte, an ignored or misplaced
// range, more bytes than announced, no answer at all, a redirect, a slow
// line. Its
// certificate is made when it starts and trusted only through the test-only
// CA setting of the download agent. Every request is journaled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace sorvanel::test_support {

// A self-signed certificate (and its key) for 127.0.0.1, usable as its own CA.
void make_test_certificate(const std::filesystem::path& cert_file,
                           const std::filesystem::path& key_file);

struct HubFault {
    enum class Kind {
        None,
        DisconnectAt,  // full headers, then the connection closes after `at` bytes
        StallAt,       // sends `at` bytes, then nothing until released or stopped
        Status,        // answers `status` with an empty body
        WrongByte,     // one byte at `at` changed
        IgnoreRange,   // a Range request gets the whole file with 200
        RangeFrom,     // a Range request gets 206 with the bytes from `at`
        Oversend,      // no Content-Length; the file, then `at` extra bytes
        NoAnswer,      // the request is read and never answered
        Redirect,      // 302 to `location`
        Paced,         // the whole file, with `pause` before each 256 KiB piece
    };
    Kind kind = Kind::None;
    std::uint64_t at = 0;
    int status = 0;
    std::string location;
    std::chrono::milliseconds pause{0};
    // How many requests the fault applies to before the file is served
    // plainly again; negative: every request.
    int times = -1;
};

struct HubRequest {
    std::string path;
    std::optional<std::string> range;
    std::string user_agent;
};

class FakeHub {
public:
    // Writes its certificate into `folder` and listens on 127.0.0.1.
    explicit FakeHub(const std::filesystem::path& folder);
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // https://127.0.0.1:<port><path>
    std::string url(const std::string& path) const;
    std::uint16_t port() const { return m_port; }
    const std::filesystem::path& ca_file() const { return m_cert; }

    // Serves `bytes` (or the file at `file`) at `path`. /hop/<n><path>
    // takes n redirects to reach `path`.
    void serve(const std::string& path, std::string bytes);
    void serve_file(const std::string& path, const std::filesystem::path& file);
    void fault(const std::string& path, HubFault fault);
    // Lets every stalled or unanswered request end (its connection closes).
    void release();

    std::vector<HubRequest> journal() const;

private:
    struct Content;
    void handle(const httplib::Request& request, httplib::Response& response);

    std::filesystem::path m_cert;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;  // guards the four below
    std::condition_variable m_released_cv;
    std::map<std::string, std::shared_ptr<const Content>> m_files;
    std::map<std::string, HubFault> m_faults;
    std::vector<HubRequest> m_journal;
    std::uint64_t m_release_count = 0;
};

}  // namespace sorvanel::test_support

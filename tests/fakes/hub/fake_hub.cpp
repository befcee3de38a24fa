// The hub writes every answer's headers itself and streams the body through
// a provider without a length, so the server library neither slices ranges
// nor fixes up lengths: what a test asks for is what goes on the wire.

#include "fake_hub.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace sorvanel::test_support {

namespace fs = std::filesystem;

// Runs an HTTPS server on loopback in its own thread, under a self-signed certificate written at
// construction, and answers GET requests from a table of paths. Tests register content and faults
// under one mutex; a request copies what it needs under that mutex and builds its answer after
// letting go, so a stalled answer does not hold up the others. Status and headers are settled
// first, then a provider callback produces the body piece by piece until it reports the end or
// fails. Waiting requests watch a release counter, which the destructor must advance before it
// stops the server and joins the thread.
void make_test_certificate(const fs::path& cert_file, const fs::path& key_file) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) throw std::runtime_error("cannot make a test key");
    // The stored version counts from zero, so 2 means X.509 v3, the version that carries
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid", until
    // a day (86,400 s) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86'400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the signature below uses the certificate's own key,
    // which makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
    // A client that connects by address checks it against an IP entry here, not only the CN.
    // CA:TRUE and keyCertSign let the same certificate act as its own trust anchor.
    const std::pair<int, const char*> extensions[] = {
        {NID_subject_alt_name, "IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
    };
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        if (!extension) throw std::runtime_error("cannot make a certificate extension");
        // X509_add_ext stores a copy, so the extension made here still has to be freed.
        X509_add_ext(cert.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign");

    std::unique_ptr<FILE, decltype(&std::fclose)> cert_out(std::fopen(cert_file.c_str(), "w"),
                                                           std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> key_out(std::fopen(key_file.c_str(), "w"),
                                                          std::fclose);
    if (!cert_out || !key_out || !PEM_write_X509(cert_out.get(), cert.get()) ||
        !PEM_write_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
        throw std::runtime_error("cannot write the test certificate");
}

// What one path serves: bytes in memory or a file read as it goes.
struct FakeHub::Content {
    std::string bytes;
    fs::path file;
    // Fixed when the path is registered; reads and headers rely on it even when the bytes come
    // from a file.
    std::uint64_t size = 0;

    // Up to `length` bytes from `offset`.
    std::string read(std::uint64_t offset, std::size_t length) const {
        // Also keeps `size - offset` below from wrapping. With size 10, offset 8 and length 5, the
        // next line cuts the length to 2.
        if (offset >= size) return {};
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
        if (file.empty()) return bytes.substr(static_cast<std::size_t>(offset), length);
        std::string out(length, '\0');
        // Opened anew for each piece and read with pread, so requests sharing this object share no
        // file position.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
        ::close(fd);
        // A short read shrinks the result and a failed one empties it, which the body provider
        // takes as a reason to cut the connection.
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }
};

namespace {

constexpr std::size_t kSendPiece = std::size_t{256} * 1024;

// "bytes=N-" or "bytes=N-M": N and M, when the header reads so.
struct AskedRange {
    std::uint64_t from = 0;
    std::optional<std::uint64_t> to;  // inclusive
};
std::optional<AskedRange> range_from(const std::string& header) {
    static const std::regex pattern(R"(bytes=(\d+)-(\d*))");
    std::smatch match;
    // The whole header must match, so "bytes=-5" or "bytes=0-1,4-5" gives nullopt and handle()
    // answers as if no range was asked.
    if (!std::regex_match(header, match, pattern)) return std::nullopt;
    AskedRange out{std::stoull(match[1]), std::nullopt};
    if (match[2].length() > 0) out.to = std::stoull(match[2]);
    return out;
}

}  // namespace

FakeHub::FakeHub(const fs::path& folder) {
    m_cert = folder / "hub.pem";
    const fs::path key = folder / "hub.key";
    make_test_certificate(m_cert, key);
    m_server = std::make_unique<httplib::SSLServer>(m_cert.c_str(), key.c_str());
    if (!m_server->is_valid()) throw std::runtime_error("the fake hub cannot serve TLS");
    m_server->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    // The system picks a free port, which is known before the thread starts, so url() is right
    // once the constructor returns.
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the fake hub cannot listen");
    m_port = static_cast<std::uint16_t>(port);
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHub::~FakeHub() {
    // Handlers blocked in wait_for_release must wake first, or the server's shutdown, and so the
    // join, would wait on them.
    release();
    m_server->stop();
    m_thread.join();
}

std::string FakeHub::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

void FakeHub::serve(const std::string& path, std::string bytes) {
    auto content = std::make_shared<Content>();
    content->size = bytes.size();
    content->bytes = std::move(bytes);
    std::lock_guard lock(m_mutex);
    // Replaces earlier content for the path; a request already under way keeps the old one through
    // its shared_ptr.
    m_files[path] = std::move(content);
}

void FakeHub::serve_file(const std::string& path, const fs::path& file) {
    auto content = std::make_shared<Content>();
    content->file = file;
    // Throws for a missing file, so the mistake shows up in the test's own call and not in a later
    // request.
    content->size = fs::file_size(file);
    std::lock_guard lock(m_mutex);
    m_files[path] = std::move(content);
}

void FakeHub::fault(const std::string& path, HubFault fault) {
    std::lock_guard lock(m_mutex);
    m_faults[path] = std::move(fault);
}

void FakeHub::release() {
    std::lock_guard lock(m_mutex);
    // A counter and not a flag: a request that noted 0 wakes when this becomes 1, while one
    // arriving afterwards notes 1 and waits for the next release.
    ++m_release_count;
    m_released_cv.notify_all();
}

std::vector<HubRequest> FakeHub::journal() const {
    std::lock_guard lock(m_mutex);
    return m_journal;
}

void FakeHub::handle(const httplib::Request& request, httplib::Response& response) {
    std::string path = request.path;
    std::optional<std::string> range;
    if (request.has_header("Range")) range = request.get_header_value("Range");

    std::shared_ptr<const Content> content;
    HubFault fault;
    std::uint64_t release_mark = 0;
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the hop prefix is removed, so a client following /hop/2/a leaves entries
        // for /hop/2/a, /hop/1/a and /hop/0/a.
        m_journal.push_back({path, range, request.get_header_value("User-Agent")});
        static const std::regex hop(R"(/hop/(\d+)(/.*))");
        std::smatch match;
        if (std::regex_match(path, match, hop)) {
            const int left = std::stoi(match[1]);
            if (left > 0) {
                response.status = 302;
                response.set_header("Location",
                                    "/hop/" + std::to_string(left - 1) + match[2].str());
                return;
            }
            path = match[2].str();
        }
        if (auto it = m_faults.find(path); it != m_faults.end()) {
            fault = it->second;
            // `fault` is already a copy, so erasing the entry is harmless. With times = 2 the
            // second request brings it to 0 and removes it, and the third is served plainly.
            if (it->second.times > 0 && --it->second.times == 0) m_faults.erase(it);
        }
        if (auto it = m_files.find(path); it != m_files.end()) content = it->second;
        // Noted under the same lock as the lookup, so a release() that comes before the wait
        // begins is not missed.
        release_mark = m_release_count;
    }

    // Waits until release() or the end of the hub; false when the hub stops.
    auto wait_for_release = [this, release_mark] {
        std::unique_lock lock(m_mutex);
        m_released_cv.wait(lock, [&] { return m_release_count != release_mark; });
    };

    using Kind = HubFault::Kind;
    // These faults are answered before the content check, so they also work on paths that serve
    // nothing.
    switch (fault.kind) {
        case Kind::NoAnswer:
            wait_for_release();
            response.status = 500;
            return;
        case Kind::Status:
            response.status = fault.status;
            response.set_header("Content-Length", "0");
            return;
        case Kind::Redirect:
            response.status = 302;
            response.set_header("Location", fault.location);
            return;
        default:
            break;
    }
    if (!content) {
        response.status = 404;
        response.set_header("Content-Length", "0");
        return;
    }

    std::uint64_t start = 0;
    std::uint64_t stop = content->size;  // one past the last byte sent
    const auto asked = range ? range_from(*range) : std::nullopt;
    if (asked && fault.kind != Kind::IgnoreRange) {
        start = fault.kind == Kind::RangeFrom ? fault.at : asked->from;
        // The header's end is inclusive, `stop` is not: for 10 bytes, "bytes=2-5" gives stop 6,
        // length 4 and "bytes 2-5/10". An end beyond the file leaves `stop` at the size, and
        // RangeFrom disregards the asked end.
        if (asked->to && *asked->to < stop - 1 && fault.kind != Kind::RangeFrom)
            stop = *asked->to + 1;
        if (start >= content->size) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(content->size));
            response.set_header("Content-Length", "0");
            return;
        }
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                 std::to_string(stop - 1) + "/" +
                                                 std::to_string(content->size));
    } else {
        response.status = 200;
    }
    const std::uint64_t length = stop - start;
    if (fault.kind != Kind::Oversend) response.set_header("Content-Length", std::to_string(length));

    // The body, position by position in the file; `at` counts file bytes.
    response.set_content_provider(
        "application/octet-stream", [content, fault, start, stop, length, wait_for_release](
                                        std::size_t sent, httplib::DataSink& sink) {
            // `sent` counts body bytes already written, so a range starting at 100 with 50 sent
            // continues at file byte 150.
            const std::uint64_t position = start + sent;
            std::uint64_t end = stop;
            if (fault.kind == Kind::DisconnectAt || fault.kind == Kind::StallAt)
                end = std::max(start, std::min<std::uint64_t>(fault.at, content->size));
            if (position >= end) {
                if (fault.kind == Kind::StallAt) wait_for_release();
                if (fault.kind == Kind::DisconnectAt || fault.kind == Kind::StallAt) return false;
                // For a 10-byte body and `at` = 3, the call with sent = 10 writes three filler
                // bytes, and the next, with sent = 13, falls through to done().
                if (fault.kind == Kind::Oversend && sent < length + fault.at) {
                    const std::string extra(static_cast<std::size_t>(length + fault.at - sent),
                                            'x');
                    sink.write(extra.data(), extra.size());
                    return true;
                }
                sink.done();
                return true;
            }
            std::string piece = content->read(
                position,
                static_cast<std::size_t>(std::min<std::uint64_t>(kSendPiece, end - position)));
            // A file that has vanished or shrunk since it was registered ends the connection here,
            // where otherwise the same position would be asked for again and again.
            if (piece.empty()) return false;
            if (fault.kind == Kind::Paced) std::this_thread::sleep_for(fault.pause);
            // Only the piece holding byte `at` changes, by its lowest bit, so the length stays
            // right. From start 0, `at` = 300000 falls in the second piece (from 262144), at index
            // 37856.
            if (fault.kind == Kind::WrongByte && fault.at >= position &&
                fault.at < position + piece.size())
                piece[static_cast<std::size_t>(fault.at - position)] ^= 0x01;
            return sink.write(piece.data(), piece.size());
        });
}

}  // namespace sorvanel::test_support

// Reading a GGUF header must stay cheap on multi-gigabyte files: only the
// metadata section is read, and tokenizer vocabularies are passed over. This
// reads the header of a 4 GiB sparse model file whose tokenizer holds 150,000
// tokens and 150,000 merges, against one raw pread of the same header bytes
// (everything before the tensor data), both on the same file in interleaved
// pairs: the ratio is what parsing and checking add to the reading that no reader
// can avoid.

#include "timing.hpp"

#include "sorvanel/models/gguf.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint64_t kFileSize = std::uint64_t{4} << 30;
constexpr int kVocabulary = 150'000;
// Each read takes milliseconds, so more pairs than the fewest cost little.
constexpr int kPairs = 21;

template <class T>
void put(std::string& out, T v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof v);
}

void put_string(std::string& out, std::string_view s) {
    put<std::uint64_t>(out, s.size());
    out.append(s);
}

void key(std::string& out, std::string_view name, std::uint32_t type) {
    put_string(out, name);
    put(out, type);
}

// The metadata of a typical chat model; the tokenizer's number arrays and the
// tensor data are holes in the file.
std::string make_header() {
    std::string h = "GGUF";
    put<std::uint32_t>(h, 3);
    put<std::uint64_t>(h, 291);
    put<std::uint64_t>(h, 10);
    key(h, "general.architecture", 8);
    put_string(h, "qwen2");
    key(h, "qwen2.block_count", 4);
    put<std::uint32_t>(h, 28);
    key(h, "qwen2.context_length", 4);
    put<std::uint32_t>(h, 32768);
    key(h, "qwen2.attention.head_count", 4);
    put<std::uint32_t>(h, 28);
    key(h, "qwen2.attention.head_count_kv", 4);
    put<std::uint32_t>(h, 4);
    key(h, "tokenizer.ggml.tokens", 9);
    put<std::uint32_t>(h, 8);
    put<std::uint64_t>(h, kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) put_string(h, "tok_" + std::to_string(i));
    key(h, "tokenizer.ggml.merges", 9);
    put<std::uint32_t>(h, 8);
    put<std::uint64_t>(h, kVocabulary);
    for (int i = 0; i < kVocabulary; ++i) put_string(h, "t " + std::to_string(i));
    key(h, "tokenizer.ggml.token_type", 9);
    put<std::uint32_t>(h, 5);
    put<std::uint64_t>(h, kVocabulary);
    h.resize(h.size() + std::size_t{kVocabulary} * 4, '\0');
    key(h, "tokenizer.ggml.scores", 9);
    put<std::uint32_t>(h, 6);
    put<std::uint64_t>(h, kVocabulary);
    h.resize(h.size() + std::size_t{kVocabulary} * 4, '\0');
    key(h, "tokenizer.chat_template", 8);
    put_string(h, "{% for m in messages %}<|im_start|>{{ m.content }}<|im_end|>{% endfor %}");
    return h;
}

bool write_model(const std::string& path, const std::string& header) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok =
        ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size()) &&
        ::ftruncate(fd, static_cast<off_t>(kFileSize)) == 0;
    ::close(fd);
    return ok;
}

// The header's bytes, read as one would with no format knowledge at all.
std::size_t read_raw(const std::string& path, std::size_t header_size) {
    std::vector<char> buffer(header_size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n =
            ::pread(fd, buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return got;
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/sorvanel-bench-" +
                             std::to_string(::getpid()) + ".gguf";
    const std::string header_bytes = make_header();
    if (!write_model(path, header_bytes)) {
        std::perror("cannot write the benchmark model");
        return 1;
    }

    namespace bench = sorvanel::bench;
    std::size_t sink = 0;
    const auto pairs = bench::interleaved_pairs(
        kPairs,
        [&] { sink += sorvanel::models::gguf::read_gguf_header(path).block_count.value_or(0); },
        [&] { sink += read_raw(path, header_bytes.size()); });
    ::unlink(path.c_str());

    std::printf("file: %llu bytes, header %zu bytes, %d tokens and %d merges (%zu)\n",
                static_cast<unsigned long long>(kFileSize), header_bytes.size(), kVocabulary,
                kVocabulary, sink);
    bench::print_spread("header reader", bench::scaled(pairs.ours, 1000), "us");
    bench::print_spread("raw pread of the header", bench::scaled(pairs.theirs, 1000), "us");
    bench::print_ratio("reader/raw-pread", pairs.ratio, kPairs);
    return 0;
}

#pragma once

// SHA-256 over OpenSSL's digest interface: the one place the program hashes
// model files, imports and plug-in modules, read in pieces or whole.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sorvanel::core {

class Sha256 {
public:
    // Throws CoreError Runtime "SHA-256 is not available" when OpenSSL
    // cannot provide the digest.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest as 64 lower-case hex digits. Call once.
    std::string finish();

    // The digest of `bytes` in one step.
    static std::string of(std::string_view bytes);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

}  // namespace sorvanel::core

#pragma once

// How the program names itself to an HTTP server. Kept apart from the HTTP
// client so that records carrying it need not see libcurl.

#include <string>

namespace sorvanel::platform::http {

// Sent as "<product>/<version>"; no User-Agent header when the product is
// empty.
struct UserAgent {
    std::string product;
    std::string version;
    bool operator==(const UserAgent&) const = default;
};

}  // namespace sorvanel::platform::http

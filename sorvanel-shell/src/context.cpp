/*
 * Builds the content security policy, decides which window, origin and address may use the shell,
 * and runs the builder of the application context on a thread of its own. The policy is one fixed
 * list of directives, with the asset table's script hashes joined to the script directive. The
 * access checks are plain comparisons that keep no state. The context builder runs to its end
 * before the caller continues.
 */
#include "sorvanel/shell/context.hpp"

#include "sorvanel/core/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>

#include <pthread.h>

namespace sorvanel::shell {

std::vector<std::string> csp_directives() {
    // The page reaches nothing but itself: commands travel through the web
    // view's message handler, not the network, so no bridge origin is listed.
    return {
        "default-src 'self'",
        "img-src 'self' data: blob:",
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self' data:",
        "script-src 'self'",
        "connect-src 'self'",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'none'",
        "frame-ancestors 'none'",
    };
}

std::string AppContext::content_security_policy() const {
    std::string out;
    for (const std::string& d : csp_directives()) {
        if (!out.empty()) out.append("; ");
        out.append(d);
        // Must match the entry in csp_directives() letter for letter, or the hashes drop out
        // without an error. With hashes A and B the directive becomes: script-src 'self' A B.
        if (d == "script-src 'self'")
            for (const std::string& h : assets.hashes()) out.append(" ").append(h);
    }
    return out;
}

// The slash after the origin is required: without it, a longer host name that merely begins with
// the origin would pass. The bare origin with no slash is not accepted.
bool is_own_address(std::string_view address) {
    return address.size() > kOrigin.size() && address.substr(0, kOrigin.size()) == kOrigin &&
           address[kOrigin.size()] == '/';
}

bool Capability::allows(ShellOp, std::string_view window_label, std::string_view origin) const {
    // Every operation in ShellOp is granted, but only to the main window's
    // own page.
    return window_label == window && origin == kOrigin;
}

bool Capability::url_allowed(std::string_view url) {
    auto lower_prefix = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (!lower_prefix("http://") && !lower_prefix("https://")) return false;
    // No control characters or blanks: an address is one token.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

namespace {

// Linux keeps at most 15 bytes of a thread name and refuses a longer one.
constexpr char kThreadName[] = "sorvanel-ctx";
static_assert(sizeof kThreadName - 1 <= 15, "a thread name the system keeps whole");

// Lives on the stack of create_context_on_thread, which joins the thread before it reads the
// outcome. An empty result means the build threw, and error then says why.
struct ThreadJob {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
    std::string error;
};

// Exceptions end here as text, because one that left a thread's start routine would terminate the
// process.
void* run_job(void* arg) {
    auto* job = static_cast<ThreadJob*>(arg);
    try {
        job->result = (*job->build)();
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown error";
    }
    return nullptr;
}

}  // namespace

// Blocks until build has finished. A thread that cannot start throws to the caller, while a build
// that fails ends the whole process with status 101.
AppContext create_context_on_thread(const std::function<AppContext()>& build) {
    ThreadJob job{&build, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, run_job, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("unable to create thread with 8MiB stack: " +
                                 core::io_error_text(rc));
    // The thread may already have finished, but its id stays valid until the join. The name is
    // only a label, so the result is ignored.
    pthread_setname_np(thread, kThreadName);
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     job.error.c_str());
        std::exit(101);
    }
    return std::move(*job.result);
}

}  // namespace sorvanel::shell

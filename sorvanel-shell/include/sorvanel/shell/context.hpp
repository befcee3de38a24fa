#pragma once

// Everything the shell needs to open its one window, fixed when the program
// is built: identity, the window entry, the page's content-security policy,
// the capability that limits what the page may call, and the embedded assets.
// The application fills in its own names and sizes; the shell has none.

#include "sorvanel/shell/assets.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::shell {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
};

struct WindowEntry {
    std::string label = "main";          // the window the capability names
    std::string content = "index.html";  // the page first shown, below the origin
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool centred = true;
    bool file_drop_handler = false;
};

// The origin the page is served from; the bridge answers only this origin.
inline constexpr std::string_view kScheme = "sorvanel";
inline constexpr std::string_view kOrigin = "sorvanel://localhost";

// Whether `address` is a page of our own origin ("sorvanel://localhost/…").
bool is_own_address(std::string_view address);

// The shell operations the page can ask for. Anything the page sends that is
// not one of these is refused before any handler sees it.
enum class ShellOp {
    Invoke,      // an application command
    Listen,      // subscribe to an application event
    DialogOpen,  // open-file / open-folder dialog
    DialogSave,  // save-file dialog
    DialogAsk,   // question box (message, ask, confirm)
    OpenUrl,     // open an address in the user's browser
};

struct Capability {
    std::string window = "main";
    // Whether `op` may be called by `window` from a page whose origin is `origin`.
    bool allows(ShellOp op, std::string_view window_label, std::string_view origin) const;
    // Only http and https addresses may be opened.
    static bool url_allowed(std::string_view url);
};

struct AppContext {
    Identity identity;
    WindowEntry window;
    Capability capability;
    AssetTable assets;
    AssetTable icon;

    // The policy sent with the page, its script-src carrying every packed
    // script's hash.
    std::string content_security_policy() const;
};

// The policy's directives without hashes, in order.
std::vector<std::string> csp_directives();

// Builds the context on a thread of its own with an 8 MiB stack. A thread
// that cannot start throws std::runtime_error("unable to create thread with
// 8MiB stack"); a failure while building writes one line to standard error
// and ends the process with status 101.
AppContext create_context_on_thread(const std::function<AppContext()>& build);

}  // namespace sorvanel::shell

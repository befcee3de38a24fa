#pragma once

// Everything the shell needs to open its one window, fixed when the program
// is built: identity, the window entry, the page's content-security policy,
// the capability that limits what the page may call, and the embedded assets.

#include "sorvanel/shell/assets.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvanel::shell {

struct Identity {
    std::string product_name = "Sorvanel";
    std::string version = "1.1.0-beta.5";
    std::string identifier = "com.sorvanel.desktop";
    std::string package_name = "sorvanel-desktop";
    std::string description = "Sorvanel desktop application.";
};

struct WindowEntry {
    std::string label = "main";
    std::string content = "index.html";
    std::string title = "Sorvanel";
    int width = 1180;
    int height = 780;
    int min_width = 640;
    int min_height = 520;
    bool centred = true;
    bool file_drop_handler = false;
};

// The origin the page is served from; the bridge answers only this origin.
inline constexpr std::string_view kScheme = "sorvanel";
inline constexpr std::string_view kOrigin = "sorvanel://localhost";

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

// The context of this program.
AppContext build_context();

}  // namespace sorvanel::shell

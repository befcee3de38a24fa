/*
 * Fills the shell's AppContext with the product's build-time names, the window's starting and
 * smallest sizes, the packed interface and the icon.
 */
#include "app/product.hpp"

#include "sorvanel/shell/context.hpp"

#include <string>

namespace sorvanel::desktop::product {

shell::AppContext app_context() {
    shell::AppContext context;
    // Filled by position, so the order here has to match the order of Identity's fields.
    context.identity =
        shell::Identity{std::string(kName), std::string(kVersion), std::string(kIdentifier),
                        std::string(kPackageName), std::string(kDescription)};
    context.window.title = std::string(kName);
    context.window.width = 1180;
    context.window.height = 780;
    context.window.min_width = 640;
    context.window.min_height = 520;
    context.assets = interface_assets();
    context.icon = window_icon();
    return context;
}

}  // namespace sorvanel::desktop::product

#pragma once

// The product's names and version. Their one home is apps/desktop/product.json:
// the build reads it and passes the values in, and the interface's package
// version is checked against the same file.

#include <string_view>

namespace sorvanel::shell {
struct AppContext;
struct AssetTable;
}  // namespace sorvanel::shell

namespace sorvanel::desktop::product {

inline constexpr std::string_view kName = SORVANEL_PRODUCT_NAME;
inline constexpr std::string_view kVersion = SORVANEL_PRODUCT_VERSION;
inline constexpr std::string_view kIdentifier = SORVANEL_PRODUCT_IDENTIFIER;
inline constexpr std::string_view kPackageName = SORVANEL_PRODUCT_PACKAGE;
inline constexpr std::string_view kDescription = SORVANEL_PRODUCT_DESCRIPTION;

// What the shell needs to open this program's window: its identity, the
// window entry, the packed interface and the icon.
shell::AppContext app_context();

// Packed by the build from web/dist and resources/.
shell::AssetTable interface_assets();
shell::AssetTable window_icon();

}  // namespace sorvanel::desktop::product

#pragma once

// The shell's own test page, packed by the build, and a context that shows it.

#include "sorvanel/shell/context.hpp"

namespace sorvanel::shell::test_page {

AssetTable test_page_assets();

inline AppContext test_context() {
    AppContext ctx;
    ctx.identity = Identity{"Shell Test", "0.0.1", "org.example.shell-test", "shell-test",
                            "The shell's test page."};
    ctx.window.title = "Shell Test";
    ctx.window.width = 1180;
    ctx.window.height = 780;
    ctx.window.min_width = 640;
    ctx.window.min_height = 520;
    ctx.assets = test_page_assets();
    return ctx;
}

}  // namespace sorvanel::shell::test_page

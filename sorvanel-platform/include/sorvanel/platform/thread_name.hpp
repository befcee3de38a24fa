#pragma once

#include <string_view>

namespace sorvanel::platform {

// Names the calling thread. Linux keeps at most 15 bytes of a thread name, so
// the name is cut to fit (never inside a UTF-8 sequence); logs keep the full name.
void name_this_thread(std::string_view name);

}  // namespace sorvanel::platform

#include "sorvanel/platform/thread_name.hpp"

#include <string>

#include <pthread.h>

namespace sorvanel::platform {

void name_this_thread(std::string_view name) {
    std::size_t n = name.size() < 15 ? name.size() : 15;
    while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    const std::string cut(name.substr(0, n));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace sorvanel::platform

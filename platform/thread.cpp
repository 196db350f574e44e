/*
 * Cuts thread names to what the kernel accepts and sets or reads them on the calling thread.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace ombrix::thread {

std::string kernel_name(std::string_view name) {
    if (name.size() <= max_name_bytes) return std::string(name);
    // With 14 ASCII bytes and a two-byte character, name[15] is a continuation byte, so the cut
    // moves back to 14.
    std::size_t cut = max_name_bytes;
    // Back off continuation bytes so a multi-byte character is never split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool set_current_name(std::string_view name) {
    const std::string cut = kernel_name(name);
    return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

std::string current_name() {
    char buf[max_name_bytes + 1] = {};
    if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

}  // namespace ombrix::thread

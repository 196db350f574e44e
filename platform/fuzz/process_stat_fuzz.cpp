// /proc/<pid>/stat lines are parsed from the last ')': any bytes must give a record or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ombrix::process::parse_stat(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

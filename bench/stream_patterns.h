// Output that benchmarks stream through a session: 1 MiB patterns of plain text and of dense SGR,
// and a small program that writes a pattern a number of times and exits.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "platform/testing/scratch.h"

namespace ombrix::bench {

/// 1 MiB of plain lines.
inline std::string plain_pattern() {
    std::string p;
    while (p.size() < (1u << 20)) p += "The quick brown fox jumps over the lazy dog 0123456789\r\n";
    p.resize(1u << 20);
    return p;
}

/// 1 MiB of one-character cells each behind its own 256-colour SGR.
inline std::string dense_pattern() {
    std::string p;
    for (unsigned i = 0; p.size() < (1u << 20); ++i) {
        p += "\x1b[38;5;" + std::to_string(i % 256) + ";48;5;" + std::to_string((i * 7) % 256) +
             (i % 3 ? ";1m" : ";4m");
        p += static_cast<char>('a' + i % 26);
        if (i % 80 == 79) p += "\r\n";
    }
    p.resize(1u << 20);
    return p;
}

/// The private folder of this process's scripts and data: made on first use, removed with
/// everything in it when the process exits.
inline std::string private_folder() {
    static const testing::ScratchDirectory folder;
    return folder.path().string();
}

/// A shell script of `body` named `name` in the private folder.
inline std::string shell_script(const std::string& name, const std::string& body) {
    const std::string script = private_folder() + "/" + name + ".sh";
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

/// A script in the private folder that writes `pattern` `repeats` times, then exits; `name`
/// keeps the scripts of one benchmark apart.
inline std::string writer_script(const std::string& name, const std::string& pattern, int repeats) {
    const std::string data = private_folder() + "/" + name;
    const std::string script = shell_script(name, "i=0\nwhile [ $i -lt " + std::to_string(repeats) +
                                                      " ]; do cat " + data + "; i=$((i+1)); done");
    std::ofstream(data, std::ios::binary) << pattern;
    return script;
}

}  // namespace ombrix::bench

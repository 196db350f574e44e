// ombrix-workspace: the per-user workspace daemon and its relay.
#include <cstdio>
#include <span>

#include "workspace-host/daemon.h"

int main(int argc, char** argv) {
    const std::span<const char* const> args(const_cast<const char* const*>(argv),
                                            static_cast<std::size_t>(argc));
    // An argument count of zero gives an empty span, which is passed on unchanged, because
    // `subspan(1)` requires at least one element to skip.
    auto result = ombrix::workspace::run(args.empty() ? args : args.subspan(1));
    if (result) return 0;
    std::fprintf(stderr, "ombrix-workspace: %s\n", result.error().c_str());
    return 1;
}

// Appends two records through an AgentEventStore with the file-size limit set, so that the kernel
// writes only part of the second line and then ends the process with SIGXFSZ.
// Usage: agent_event_writer <directory> <file-size limit in bytes>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/agent/AgentEventStore.h"

int main(int argc, char** argv) {
    using namespace ombrix;
    if (argc != 3) {
        std::fputs("usage: agent_event_writer <directory> <file-size limit>\n", stderr);
        return 2;
    }
    dispatch::LoopQueue mainQueue;
    dispatch::MainQueueBinding binding(mainQueue);
    app::AgentEventStore store(argv[1], app::AgentEventStore::hubSegmentLimit);

    const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
    const rlimit fileSize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) return 3;

    const auto report = [](std::string message) { std::fprintf(stderr, "%s\n", message.c_str()); };
    store.appendLater("session_opened", "child", app::AgentEventProvenance::Host,
                      {{"pad", std::string(100, 'a')}}, report);
    store.appendLater("session_opened", "child", app::AgentEventProvenance::Host,
                      {{"pad", std::string(4000, 'b')}}, report);
    // Waits for both writes; the second one never returns.
    (void)store.exportLog();
    mainQueue.run_pending();
    return 0;
}

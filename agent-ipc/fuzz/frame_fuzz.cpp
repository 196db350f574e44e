// Whatever a peer sends, reading a frame either yields a payload of 1..16384 bytes or fails with
// one of the transport's sentences; it never throws anything else or reads past the frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent-ipc/error.h"
#include "agent-ipc/local_socket.h"

using namespace ombrix::agent_ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 20000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int buffer = 65536;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::send(fds[1], data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fds[1]);
    try {
        std::string payload = LocalSocket::readFrame(fds[0], 0.05);
        if (payload.empty() || payload.size() > LocalSocket::frameLimit ||
            payload.size() + 4 > size) {
            std::abort();
        }
    } catch (const AgentIPCError&) {
    }
    ::close(fds[0]);
    return 0;
}

// A stand-in for the app's side of the local approval channel, copied into a test's install
// tree as its `ombrix`. It keeps any number of connections open in one process, driven by
// frames on standard input, each answered by one frame on standard output:
//   "open PATH"    connects to the socket at PATH        -> the connection's number
//   "send N BODY"  sends BODY as one frame on N           -> "sent" or "failed"
//   "recv N"       reads one frame from N (10 s)          -> its payload, or "(closed)"
//   "close N"      closes N                               -> "closed"
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "workspace-host/testing/process_fixture.h"

namespace {

using namespace ombrix::workspace::testing;

std::string answer(std::map<int, int>& connections, int& next, const std::string& request) {
    const auto space = request.find(' ');
    const std::string verb = request.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : request.substr(space + 1);
    if (verb == "open") {
        const int fd = connect_unix(rest);
        if (fd < 0) return "failed";
        connections[next] = fd;
        return std::to_string(next++);
    }
    const auto gap = rest.find(' ');
    const auto found = connections.find(std::atoi(rest.substr(0, gap).c_str()));
    if (found == connections.end()) return "no such connection";
    if (verb == "send") {
        const std::string body = gap == std::string::npos ? "" : rest.substr(gap + 1);
        return write_all(found->second, frame(body)) ? "sent" : "failed";
    }
    if (verb == "recv") return read_frame(found->second, 10).value_or("(closed)");
    if (verb == "close") {
        ::close(found->second);
        connections.erase(found);
        return "closed";
    }
    return "unknown verb";
}

}  // namespace

int main() {
    std::map<int, int> connections;
    int next = 0;
    for (;;) {
        const std::optional<std::string> request = read_frame(STDIN_FILENO, 600);
        if (!request) return 0;
        if (!write_all(STDOUT_FILENO, frame(answer(connections, next, *request)))) return 1;
    }
}

// A helper program for the workspace client's tests, in one of three roles:
//   relay                      a stub workspace relay on standard input and output whose replies
//                              STUB_REPLY chooses (below), for replies the real host never sends;
//   stub-daemon <socket>       the same behind a listening Unix socket, as a daemon would be;
//   client <transport> ...     the app's side in a process of its own, so a test can kill it or
//                              run it as another account: `relay <helper>`, `socket <path>
//                              <helper>` or `ssh <host>`. It reads one request per line (JSON),
//                              "hello" or "wait-closed", and prints one line per reply: the text
//                              before the first NUL byte, or "error: " and the sentence.
// STUB_REPLY: "size" answers {"size":N} with the request's length, "zero" announces an empty
// reply, "bytes:N" sends N bytes, "silent" reads and never answers, "image" sends a 0 byte and
// the requested count of bytes, "script" answers as the file STUB_SCRIPT says (below), else the
// value itself is the reply.
// A script is a JSON object from operation ("op", or the "op" of a "local" member) to reply,
// read again for every request, so a test can change it between requests: "close" hangs up,
// "gate:PATH:REPLY" sends REPLY once PATH exists; an operation without a reply is refused.
// Every request is appended as one line to STUB_SCRIPT followed by ".log".
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/base/app_json.h"
#include "app/workspace/WorkspaceClientConnection.h"

namespace {

bool readExactly(int fd, char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(fd, buffer + done, count - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        const ssize_t wrote = put < 0 && errno == ENOTSOCK
                                  ? ::write(fd, bytes.data() + done, bytes.size() - done)
                                  : put;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

/// The scripted reply to request `body`; nothing to hang up instead.
std::optional<std::string> scripted(const std::string& body) {
    const std::string script = std::getenv("STUB_SCRIPT") ? std::getenv("STUB_SCRIPT") : "";
    const int log =
        ::open((script + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log >= 0) {
        const std::string line = body + "\n";
        [[maybe_unused]] const ssize_t written = ::write(log, line.data(), line.size());
        ::close(log);
    }
    std::ifstream in(script);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ombrix::app_json::Value request;
    ombrix::app_json::Value replies;
    try {
        request = ombrix::app_json::parse(body);
        replies = ombrix::app_json::parse(text);
    } catch (const std::exception&) {
        return R"({"error":"Unreadable stub script.","ok":false,"version":1})";
    }
    const auto& operation = request.contains("local") ? request["local"] : request;
    const std::string op = operation.value("op", "");
    if (!replies.contains(op)) return R"({"error":"No scripted reply.","ok":false,"version":1})";
    std::string reply = replies[op].get<std::string>();
    if (reply == "close") return std::nullopt;
    if (reply.starts_with("gate:")) {
        const auto colon = reply.find(':', 5);
        const std::string gate = reply.substr(5, colon - 5);
        while (::access(gate.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        reply = reply.substr(colon + 1);
    }
    return reply;
}

/// Serves frames from `in` to `out` until the stream ends.
void serveStub(int in, int out) {
    const char* chosen = std::getenv("STUB_REPLY");
    const std::string mode = chosen ? chosen : "size";
    for (;;) {
        unsigned char head[4];
        if (!readExactly(in, reinterpret_cast<char*>(head), 4)) return;
        const std::uint32_t length = (std::uint32_t{head[0]} << 24) |
                                     (std::uint32_t{head[1]} << 16) |
                                     (std::uint32_t{head[2]} << 8) | head[3];
        std::string body(length, '\0');
        if (!readExactly(in, body.data(), length)) return;
        std::string reply;
        if (mode == "silent") {
            char byte = 0;
            while (::read(in, &byte, 1) > 0) {
            }
            return;
        }
        if (mode == "zero") {
            if (!writeAll(out, header(0))) return;
            continue;
        }
        if (mode == "size") {
            reply = "{\"size\":" + std::to_string(length) + "}";
        } else if (mode.starts_with("bytes:")) {
            reply.assign(std::stoul(mode.substr(6)), 'x');
        } else if (mode == "script") {
            const std::optional<std::string> answer = scripted(body);
            if (!answer) return;
            reply = *answer;
        } else if (mode == "image") {
            const auto request = ombrix::app_json::parse(body);
            reply.assign(request["bytes"].get<std::size_t>() + 1, 'p');
            reply[0] = '\0';
        } else {
            reply = mode;
        }
        if (!writeAll(out, header(static_cast<std::uint32_t>(reply.size())) + reply)) return;
    }
}

int stubDaemon(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0)
        return 1;
    std::cout << "listening" << std::endl;
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client] {
            serveStub(client, client);
            ::close(client);
        }).detach();
    }
}

int client(int argc, char** argv) {
    using ombrix::app::WorkspaceClientConnection;
    std::unique_ptr<WorkspaceClientConnection> connection;
    const std::string transport = argc > 2 ? argv[2] : "";
    try {
        if (transport == "relay" && argc == 4) {
            connection =
                std::make_unique<WorkspaceClientConnection>(std::nullopt, argv[3], std::nullopt);
        } else if (transport == "socket" && argc == 5) {
            connection = std::make_unique<WorkspaceClientConnection>(argv[3], argv[4]);
        } else if (transport == "ssh" && argc == 4) {
            connection = std::make_unique<WorkspaceClientConnection>(std::string(argv[3]),
                                                                     std::nullopt, std::nullopt);
        } else {
            std::cerr << "usage: client relay <helper> | socket <path> <helper> | ssh <host>\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cout << "error: " << error.what() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            if (line == "wait-closed") {
                // Until the transport is found gone (ssh refused, say), for up to 20 seconds.
                bool closed = false;
                for (int tries = 0; tries < 2000 && !closed; ++tries) {
                    {
                        const std::lock_guard lock(connection->state);
                        closed = !connection->connectedSocket();
                    }
                    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                std::cout << (closed ? "closed" : "open") << std::endl;
                continue;
            }
            if (line == "hello") {
                std::cout << "hello " << (connection->hello() ? "true" : "false") << std::endl;
                continue;
            }
            const std::string reply = connection->exchange(
                ombrix::app_json::parse(line), WorkspaceClientConnection::helloLimit, 1);
            std::cout << reply.substr(0, reply.find('\0')) << std::endl;
        } catch (const std::exception& error) {
            std::cout << "error: " << error.what() << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "relay") {
        serveStub(STDIN_FILENO, STDOUT_FILENO);
        return 0;
    }
    if (role == "stub-daemon" && argc == 3) return stubDaemon(argv[2]);
    if (role == "client") return client(argc, argv);
    std::cerr << "usage: workspace_client_probe relay | stub-daemon <socket> | client ...\n";
    return 2;
}

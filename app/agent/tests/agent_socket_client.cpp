// A program in a pane that asks the agent socket one question, as the companion does: sends the
// request frame given as its second argument to the socket named first and writes the reply to
// the file named third (through a temporary file, so a reader never sees half of it).
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "agent-ipc/local_socket.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: agent_socket_client <socket> <request> <reply-file>\n", stderr);
        return 2;
    }
    std::string reply;
    try {
        reply = ombrix::agent_ipc::LocalSocket::request(argv[2], argv[1], 135);
    } catch (const std::exception& error) {
        reply = std::string("error: ") + error.what();
    }
    const std::string target = argv[3];
    const std::string partial = target + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << reply;
        if (!out) return 1;
    }
    return std::rename(partial.c_str(), target.c_str()) == 0 ? 0 : 1;
}

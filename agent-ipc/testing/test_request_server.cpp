/*
 * Runs a real socket server in a fresh temporary directory and records each request before the
 * test's answer runs. Handler threads and the test meet in one shared block, whose mutex guards
 * the request list and the running count. Its condition variable is notified on arrival and again
 * on completion, which wakes waitForRequests() and the destructor alike.
 */
#include "agent-ipc/testing/test_request_server.h"

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent-ipc/error.h"

namespace ombrix::agent_ipc {

/// State shared with the server's handler threads, which may outlive a stopped server.
struct TestRequestServer::Shared {
    Answer answer;
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<std::string> requests;
    int running = 0;
};

namespace {

std::string makePrivateDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp");
    pattern += "/ombrix-agent-XXXXXX";
    // mkdtemp fills in the six X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw AgentIPCError("Cannot create a temporary agent socket directory.");
    }
    return pattern;
}

}  // namespace

TestRequestServer::TestRequestServer(Answer answer, int maxConcurrentRequests)
    : directory_(makePrivateDirectory()), shared_(std::make_shared<Shared>()) {
    shared_->answer = std::move(answer);
    server_ = std::make_unique<LocalRequestServer>(directory_ + "/agent/requests.sock",
                                                   maxConcurrentRequests);
    // The handler captures this copy instead of `this`, so a thread that outlasts the destructor's
    // wait still has valid state.
    auto shared = shared_;
    try {
        server_->start([shared](const std::string& request, const LocalPeer& peer) {
            {
                // The lock is released before the answer runs, so a slow answer blocks neither the
                // getters nor other handlers.
                std::lock_guard guard(shared->lock);
                shared->requests.push_back(request);
                ++shared->running;
            }
            shared->changed.notify_all();
            std::string reply;
            try {
                reply = shared->answer(request, peer);
            } catch (...) {
                // Catching here guarantees that the count drops again; otherwise the destructor
                // would wait its full 30 seconds.
                reply = R"({"version":1,"ok":false,"error":"Test answer failed."})";
            }
            {
                std::lock_guard guard(shared->lock);
                --shared->running;
            }
            shared->changed.notify_all();
            return reply;
        });
    } catch (...) {
        // A constructor that throws gets no destructor call, so the directory is removed here.
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

TestRequestServer::~TestRequestServer() {
    server_->stop();
    {
        // Answers may refer to the test's own objects: let them finish before those go away.
        std::unique_lock guard(shared_->lock);
        // Returns at once when nothing is running; after the time limit the directory is removed
        // regardless.
        shared_->changed.wait_for(guard, std::chrono::seconds(30),
                                  [this] { return shared_->running == 0; });
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::vector<std::string> TestRequestServer::requests() const {
    std::lock_guard guard(shared_->lock);
    return shared_->requests;
}

bool TestRequestServer::waitForRequests(std::size_t count, double seconds) const {
    std::unique_lock guard(shared_->lock);
    // The list only grows, so requests that arrived before the call count too, and a count of 0
    // succeeds immediately.
    return shared_->changed.wait_for(guard, std::chrono::duration<double>(seconds),
                                     [&] { return shared_->requests.size() >= count; });
}

}  // namespace ombrix::agent_ipc

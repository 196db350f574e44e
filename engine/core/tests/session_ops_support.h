// Helpers for driving session operations in tests: decoded requests, wake counting, model access
// and polling of live sessions.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "engine/common/json.h"
#include "engine/core/request.h"
#include "engine/core/session.h"
#include "engine/core/session_ops.h"

namespace ombrix::session::testing {

inline std::shared_ptr<Session> headless(std::uint64_t cols = 20, std::uint64_t rows = 5,
                                         std::uint64_t scrollback = 100) {
    auto s = Session::new_configured(cols, rows, true, scrollback, {});
    EXPECT_TRUE(s) << s.error();
    return *s;
}

/// Gives a headless session an application wake so that its wake rules can be watched.
inline void attach_app_wake(Session& session) {
    auto wake = Wake::create();
    ASSERT_TRUE(wake);
    session.app_wake = *wake;
}

/// Bytes waiting on the application wake, drained.
inline int drain_wakes(const Session& session) {
    if (!session.app_wake) return 0;
    int n = 0;
    char buf[64];
    for (;;) {
        const ssize_t r = ::read(session.app_wake->read_fd(), buf, sizeof buf);
        if (r <= 0) return n;
        n += static_cast<int>(r);
    }
}

inline std::expected<json::Value, std::string> call(Session& session, std::string_view request) {
    auto decoded = request::decode(request);
    if (!decoded) return std::unexpected("request did not decode: " + decoded.error().text());
    return dispatch_session(session, *decoded);
}

/// The reply's data as sorted JSON, or "error: " and the sentence.
inline std::string reply_text(const std::expected<json::Value, std::string>& reply) {
    if (!reply) return "error: " + reply.error();
    return json::write(*reply, json::KeyOrder::Sorted);
}

template <typename Fn>
auto with_model(Session& session, Fn&& fn) {
    auto state = session.state();
    EXPECT_TRUE(state);
    return fn(***state);
}

inline void feed(Session& session, std::string_view bytes) {
    with_model(session, [&](model::Model& m) { (void)m.feed(bytes); });
}

inline std::uint64_t generation(Session& session) {
    return with_model(session, [](model::Model& m) { return m.generation; });
}

/// Polls `done` until it holds or `timeout` passes.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

}  // namespace ombrix::session::testing

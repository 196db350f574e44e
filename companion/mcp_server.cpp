#include "companion/mcp_server.h"

#include <exception>
#include <utility>

#include "companion/stdio_transport.h"
#include "platform/thread.h"

namespace ombrix::mcp {

using nlohmann::json;

namespace {

/// Arrays and objects open at once in one message, its own object included. Parsed values are
/// copied and compared recursively, so the limit also bounds the stack.
constexpr int max_nesting = 127;

/// JSON-RPC ids are strings or integers; null, fractions and structures are refused.
bool is_valid_id(const json& id) {
    return id.is_string() || id.is_number_integer();
}

// The sentence for a failure that is not one of ours. A library's own text
// ("[json.exception.type_error.302] …") never reaches the client.
std::string internal_error_message(const std::exception& error) {
    if (dynamic_cast<const json::exception*>(&error) != nullptr) {
        return "Internal error: the server met a value of an unexpected type.";
    }
    return error.what();
}

}  // namespace

std::string negotiate_protocol_version(const json& requested) {
    if (requested.is_string()) {
        const auto& version = requested.get_ref<const std::string&>();
        for (auto known : protocol_versions) {
            if (version == known) return version;
        }
    }
    return std::string(protocol_versions.front());
}

Server::Server(ServerIdentity identity, Handlers handlers)
    : identity_(std::move(identity)), handlers_(std::move(handlers)) {}

Server::~Server() {
    stop();
}

void Server::start(BoundedStdioTransport& transport) {
    transport_ = &transport;
    transport.connect();
}

void Server::wait_until_completed() {
    if (transport_ == nullptr) return;
    try {
        while (auto line = transport_->receive().next()) handle(*line);
    } catch (const Error& error) {
        record_failure(error);
    }
}

void Server::stop() {
    std::list<Call> calls;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& call : calls_) call.stop.request_stop();
        calls.swap(calls_);
    }
    call_finished_.notify_all();
    for (auto& call : calls) {
        if (call.thread.joinable()) call.thread.join();
    }
    if (transport_ != nullptr) transport_->disconnect();
}

std::optional<Error> Server::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void Server::record_failure(const Error& error) {
    std::lock_guard lock(mutex_);
    // Failures caused by our own shutdown are not the session's.
    if (!failure_ && !stopping_) failure_ = error;
}

void Server::handle(std::string_view line) {
    // Values nested past the limit are dropped while parsing, before anything copies them, and
    // the message is then refused as a whole.
    bool too_deep = false;
    const json::parser_callback_t drop_too_deep = [&](int depth, json::parse_event_t event, json&) {
        if (event != json::parse_event_t::object_start &&
            event != json::parse_event_t::array_start) {
            return true;
        }
        if (depth < max_nesting) return true;
        too_deep = true;
        return false;
    };
    const json message = json::parse(line, drop_too_deep, false);
    if (message.is_discarded()) {
        send_error(nullptr, static_cast<int>(ErrorKind::ParseError), "Parse error.");
        return;
    }
    if (!message.is_object()) {
        send_error(nullptr, static_cast<int>(ErrorKind::InvalidRequest), "Invalid request.");
        return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method == message.end()) {
        // A response to a request of ours; this server sends none, so there is nothing to match.
        if (message.contains("result") || message.contains("error")) return;
        send_error(id != message.end() && is_valid_id(*id) ? *id : json(nullptr),
                   static_cast<int>(ErrorKind::InvalidRequest), "Invalid request.");
        return;
    }
    const auto version = message.find("jsonrpc");
    const bool well_formed =
        !too_deep && version != message.end() && *version == "2.0" && method->is_string();
    const auto params_it = message.find("params");
    const json params = params_it == message.end() ? json(nullptr) : *params_it;
    if (id == message.end()) {
        // Notifications are never answered, not even when malformed.
        if (well_formed) handle_notification(method->get<std::string>(), params);
        return;
    }
    if (!well_formed || !is_valid_id(*id) ||
        !(params.is_null() || params.is_object() || params.is_array())) {
        send_error(is_valid_id(*id) ? *id : json(nullptr),
                   static_cast<int>(ErrorKind::InvalidRequest), "Invalid request.");
        return;
    }
    handle_request(*id, method->get<std::string>(), params);
}

void Server::handle_request(const json& id, const std::string& method, const json& params) {
    try {
        if (method == "initialize") {
            json requested = params.is_object() && params.contains("protocolVersion")
                                 ? params["protocolVersion"]
                                 : json(nullptr);
            json result = {
                {"protocolVersion", negotiate_protocol_version(requested)},
                {"capabilities", {{"tools", json::object()}}},
                {"serverInfo", {{"name", identity_.name}, {"version", identity_.version}}},
                {"instructions", identity_.instructions},
            };
            send_result(id, std::move(result));
            if (handlers_.initialized) handlers_.initialized();
            return;
        }
        if (method == "ping") {
            send_result(id, json::object());
            return;
        }
        if (method == "tools/list" && handlers_.list_tools) {
            send_result(id, handlers_.list_tools(params));
            return;
        }
        if (method == "tools/call" && handlers_.call_tool) {
            if (handlers_.admit_call) handlers_.admit_call(params);
            start_call(id, params);
            return;
        }
        send_error(id, static_cast<int>(ErrorKind::MethodNotFound), "Method not found.");
    } catch (const Error& error) {
        send_error(id, error.code(), error.what());
    } catch (const std::exception& error) {
        send_error(id, static_cast<int>(ErrorKind::InternalError), internal_error_message(error));
    }
}

void Server::handle_notification(const std::string& method, const json& params) {
    if (method != "notifications/cancelled" || !params.is_object()) return;
    const auto request_id = params.find("requestId");
    if (request_id == params.end()) return;
    std::lock_guard lock(mutex_);
    for (auto& call : calls_) {
        if (!call.done && call.id == *request_id) call.stop.request_stop();
    }
}

void Server::start_call(const json& id, const json& params) {
    std::unique_lock lock(mutex_);
    reap_calls(lock);
    // Back-pressure: reading waits while too many calls run, so the input queue bounds the rest.
    call_finished_.wait(lock, [&] {
        reap_calls(lock);
        return stopping_ || calls_.size() < max_call_threads;
    });
    if (stopping_) return;
    auto& call = calls_.emplace_back();
    call.id = id;
    const std::stop_token token = call.stop.get_token();
    Call* self = &call;
    call.thread = std::thread([this, self, id, params, token] {
        thread::set_current_name("mcp-call");
        // A call that finished despite a stop is still answered: its outcome may matter.
        try {
            send_result(id, handlers_.call_tool(params, token));
        } catch (const Cancelled&) {
            // A cancelled request gets no answer.
        } catch (const Error& error) {
            send_error(id, error.code(), error.what());
        } catch (const std::exception& error) {
            send_error(id, static_cast<int>(ErrorKind::InternalError),
                       internal_error_message(error));
        }
        {
            std::lock_guard done_lock(mutex_);
            self->done = true;
        }
        call_finished_.notify_all();
    });
}

void Server::reap_calls(std::unique_lock<std::mutex>&) {
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // `done` is the thread's last step under the lock, so this join returns at once.
        if (it->thread.joinable()) it->thread.join();
        it = calls_.erase(it);
    }
}

void Server::send_result(const json& id, json result) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Server::send_error(const json& id, int code, const std::string& message) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void Server::send(const json& message) {
    if (transport_ == nullptr) return;
    try {
        transport_->send(message.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const Error& error) {
        record_failure(error);
    }
}

}  // namespace ombrix::mcp

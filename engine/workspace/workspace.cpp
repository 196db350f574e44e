/*
 * Serves one client connection of the workspace protocol: it reads frames, turns each body into an
 * action, and writes back a JSON envelope or raw image pixels. Control runs from serve_client
 * through handle_action and act to the shared table of workspaces, or to the session this
 * connection is attached to. Create and attach fill the connection's optional attachment and end
 * empties it; call, image and end need it, hello and list do not. If the first frame is a
 * handshake, the connection becomes an approval channel, and the writers of later frames are
 * checked before their bodies are parsed.
 */
#include "engine/workspace/workspace.h"

#include <chrono>
#include <utility>

#include "engine/common/json.h"
#include "engine/core/lib.h"
#include "engine/core/version.h"
#include "engine/workspace/local.h"
#include "platform/process.h"

namespace ombrix::workspace {

namespace {

constexpr std::string_view attach_first = "Attach to a workspace first.";
constexpr std::string_view detach_first = "Detach before opening another workspace.";
/// Operation positions 15, 16, 17, 19, 20, 21, 22, 23, 27 and 28 of the engine's schema.
constexpr std::uint32_t workspace_operations = 0x18FB8000;

wire::Reply refuse(std::string_view sentence) {
    return wire::error_envelope(sentence);
}

wire::Reply success(const json::Value& data) {
    return wire::data_envelope(data);
}

wire::Reply hello() {
    json::Value data;
    data.set("helper", version::program);
    data.set("local_approval", true);
    data.set("protocol", protocol_version);
    return success(data);
}

wire::Reply listing(Table& table) {
    json::Value data = json::Value::array();
    for (const Listing& l : list(table)) {
        json::Value row;
        // A workspace without an instance gets an explicit null, so the rows have the same keys.
        row.set("approval_instance",
                l.approval_instance ? json::Value(*l.approval_instance) : json::Value());
        row.set("attached", l.attached);
        row.set("exited", l.exited);
        row.set("name", l.name);
        data.push_back(std::move(row));
    }
    return success(data);
}

Response image(Attachment& attachment, const action::Image& request) {
    // Checked before the session is asked, so an impossible size never reaches the image lookup.
    if (request.bytes == 0 || request.bytes > max_image_bytes)
        return refuse("Invalid workspace image size.");
    graphics::Pixels pixels = attachment.session().image_pixels(request.image);
    // The client states the size it expects. Different pixels under the same id are reported as
    // gone, and the client is not sent a length it did not plan for.
    if (!pixels || pixels->size() != request.bytes)
        return refuse("Workspace image no longer available.");
    return pixels;
}

Response act(const Action& action, std::optional<Attachment>& attachment,
             const std::shared_ptr<Table>& table) {
    if (std::holds_alternative<action::Hello>(action)) return hello();
    if (std::holds_alternative<action::List>(action)) return listing(*table);
    if (const auto* c = std::get_if<action::Create>(&action)) {
        // Comes before create, so a refused request leaves no workspace behind.
        if (attachment) return refuse(detach_first);
        auto created = create(table, c->name, c->launch);
        if (!created) return refuse(created.error());
        attachment.emplace(std::move(*created));
        return success(json::Value::object());
    }
    if (const auto* a = std::get_if<action::Attach>(&action)) {
        if (attachment) return refuse(detach_first);
        auto attached = attach(table, a->name);
        if (!attached) return refuse(attached.error());
        attachment.emplace(std::move(*attached));
        return success(json::Value::object());
    }
    // The four actions above have returned by now; call, image and end all work on the attached
    // workspace, so one check covers them and the dereferences below.
    if (!attachment) return refuse(attach_first);
    if (const auto* c = std::get_if<action::Call>(&action)) {
        if (!workspace_operation(c->request))
            return refuse("This operation is unavailable in workspaces.");
        // The engine's reply is already a complete envelope and goes out as it is.
        return lib::dispatch_session(attachment->session(), c->request);
    }
    if (const auto* i = std::get_if<action::Image>(&action)) return image(*attachment, *i);
    // End: the connection is unattached afterwards, whatever the shutdown says.
    Attachment ending = std::move(*attachment);
    // A moved-from optional still counts as holding a value. Without the reset, the next request
    // would pass for attached and use an empty attachment.
    attachment.reset();
    auto ended = end(std::move(ending));
    if (!ended) return refuse(ended.error());
    return success(json::Value::object());
}

std::expected<void, std::string> write_response(int fd, const Response& response, const Now& now) {
    if (const auto* reply = std::get_if<wire::Reply>(&response)) {
        return write_frame(fd, reply->view(), now);
    }
    const auto& pixels = std::get<graphics::Pixels>(response);
    // The leading zero byte tells pixels from a JSON reply, which starts with a brace. Its length
    // is given because the literal would otherwise read as empty. One RGBA pixel makes a payload
    // of 5 bytes.
    const std::string_view parts[] = {
        std::string_view("\0", 1),
        std::string_view(reinterpret_cast<const char*>(pixels->data()), pixels->size())};
    return write_frame(fd, parts, now);
}

}  // namespace

bool workspace_operation(const request::Request& request) noexcept {
    // Shifts the operation's bit down to position 0. For index 15 the result is 0x31F7, which is
    // odd, so it is allowed; for index 18 it is 0x63E, which is even, so it is refused. The bits
    // follow schema positions, so a reordered schema needs a new mask, and an index must stay
    // below 32.
    return ((workspace_operations >> request.index()) & 1u) != 0;
}

Response handle_action(std::string_view body, std::optional<Attachment>& attachment,
                       const std::shared_ptr<Table>& table) {
    auto frame = Frame::parse(body);
    if (!frame) return refuse("Invalid workspace request.");
    // Judged after parsing, so a well-formed request of another version gets the advice to install
    // a matching helper, not the general refusal.
    if (frame->version != protocol_version) {
        return refuse(
            "Incompatible workspace protocol. Install a matching Ombrix workspace helper.");
    }
    return act(frame->action, attachment, table);
}

std::expected<void, std::string> serve_client(pty::UniqueFd socket, std::shared_ptr<Table> table,
                                              const Now& now,
                                              std::chrono::milliseconds request_wait) {
    // Locals: they go before the socket parameter, so the workspace is detached first.
    std::optional<Attachment> attachment;
    std::optional<local::Sender> app;
    if (auto nonblocking = set_nonblocking(socket.get()); !nonblocking) return nonblocking;
    // Accepted connections have this from the listening socket already. On another (a socket
    // pair), bytes written before it carry no writer, which the approval channel refuses.
    (void)process::pass_credentials(socket.get());

    // Who wrote each frame matters only on the approval channel: from its first frame on.
    Senders senders;
    // Writers are collected already here, because the frame has to be read before it can turn out
    // to be a handshake.
    auto frame = read_frame(socket.get(), max_request_frame, request_wait, now, &senders);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // No frame means the client closed between frames, which is a normal end; a frame cut part-way
    // is an error.
    if (!*frame) return {};
    if (is_handshake(**frame)) {
        auto opened = local::handshake(socket.get(), **frame, senders, table,
                                       local::Clocks{.uptime = now, .request_wait = request_wait});
        // Nothing is written here: answering a failed handshake is left to local::handshake, and
        // the connection just closes.
        if (!opened) return {};
        attachment.emplace(std::move(opened->attachment));
        app.emplace(std::move(opened->sender));
        // The loop expects a frame in hand. This one is read with its writers, so the check at the
        // top of the loop covers the first request after the handshake too.
        frame = read_frame(socket.get(), max_request_frame, request_wait, now, &senders);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (!*frame) return {};
    }
    for (;;) {
        if (app) {
            // Bytes from any process but the app that opened the channel type nothing.
            if (auto wrote = app->wrote(senders); !wrote) {
                (void)write_response(socket.get(), refuse(wrote.error()), now);
                return {};
            }
        }
        // Reached after the writer check, so a frame from the wrong process is never parsed or
        // acted on.
        const Response response = handle_action(**frame, attachment, table);
        // A reply that cannot be written ends the connection, and returning detaches the workspace
        // without ending it.
        if (auto written = write_response(socket.get(), response, now); !written) return written;
        frame = read_frame(socket.get(), max_request_frame, request_wait, now,
                           app ? &senders : nullptr);
        if (!frame) return std::unexpected(std::move(frame.error()));
        if (!*frame) return {};
    }
}

}  // namespace ombrix::workspace

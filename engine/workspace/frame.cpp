/*
 * Decodes the JSON body of a workspace request in two passes. The first splits the whole object
 * into a flat list of members, so broken JSON is reported before a missing or mistyped field; the
 * second looks up the version, the operation name and then that operation's own keys. Repeated
 * keys of the object are noticed only at lookup, so a repeated key that nothing asks for is let
 * through. Each failure is a message passed up to the caller, and the first one ends the decoding.
 */
#include "engine/workspace/frame.h"

#include <vector>

#include "engine/common/json.h"

namespace ombrix::workspace {

namespace {

/// One member of the body; `raw` is its value's text, kept for the nested engine request.
struct Member {
    std::string key;
    json::Value value;
    // A view into the body given to `read_members`, not a copy, so the body must outlive the
    // members.
    std::string_view raw;
};

/// The members of a body read as one object with nothing after it.
std::expected<std::vector<Member>, std::string> read_members(std::string_view body) {
    json::Reader reader(body);
    if (reader.peek() != '{') return std::unexpected(std::string("request is not an object"));
    if (auto entered = reader.enter(); !entered) return std::unexpected(entered.error().text());
    std::vector<Member> members;
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(key.error().text());
        if (!*key) break;
        if (auto colon = reader.colon(); !colon) return std::unexpected(colon.error().text());
        (void)reader.peek();
        // In `{"op":"list"}` the value starts at offset 6 and the reader stands at 12 after it, so
        // `raw` is the six bytes `"list"`, quotes included.
        const std::size_t start = reader.offset();
        auto value = reader.read_value();
        if (!value) return std::unexpected(value.error().text());
        members.push_back(
            {std::move(**key), std::move(*value), body.substr(start, reader.offset() - start)});
    }
    if (auto end = reader.end_object(); !end) return std::unexpected(end.error().text());
    // Without this check, text after the closing brace would go unnoticed.
    if (auto finished = reader.finish(); !finished) return std::unexpected(finished.error().text());
    return members;
}

/// Looks keys up among the members; a key that is looked up may be given only once.
class Members {
public:
    explicit Members(const std::vector<Member>& members) : members_(members) {}

    /// The member, nothing when absent, or "duplicate field".
    std::expected<const Member*, std::string> find(std::string_view key) const {
        const Member* found = nullptr;
        // The scan goes on past the first match, since only that shows a second one.
        for (const Member& m : members_) {
            if (m.key != key) continue;
            if (found) return std::unexpected(json::duplicate_field(key));
            found = &m;
        }
        return found;
    }

    // A null counts as given here, unlike in `optional`: it goes to `read`, which accepts or
    // refuses it.
    template <typename T>
    std::expected<T, std::string> required(
        std::string_view key, std::expected<T, std::string> (*read)(const json::Value&)) const {
        auto m = find(key);
        if (!m) return std::unexpected(std::move(m.error()));
        if (!*m) return std::unexpected(json::missing_field(key));
        return read((*m)->value);
    }

    /// Absent and null both give nothing.
    template <typename T>
    std::expected<std::optional<T>, std::string> optional(
        std::string_view key, std::expected<T, std::string> (*read)(const json::Value&)) const {
        auto m = find(key);
        if (!m) return std::unexpected(std::move(m.error()));
        if (!*m || (*m)->value.is_null()) return std::optional<T>();
        auto value = read((*m)->value);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }

private:
    // Only a reference: the vector must outlive this object.
    const std::vector<Member>& members_;
};

// Has exactly the function pointer type that `required` and `optional` take.
std::expected<std::string, std::string> read_string(const json::Value& v) {
    return json::read_string(v);
}
std::expected<std::uint64_t, std::string> read_u64(const json::Value& v) {
    return json::read_u64(v);
}

// Looks up only the keys of the named operation, in the order below, so with several faulty keys
// the first one looked up gives the message.
std::expected<Action, std::string> read_action(const Members& members, std::string_view op) {
    if (op == "hello") return action::Hello{};
    if (op == "list") return action::List{};
    if (op == "end") return action::End{};
    if (op == "create") {
        action::Create create;
        auto name = members.required<std::string>("name", read_string);
        if (!name) return std::unexpected(std::move(name.error()));
        auto cwd = members.optional<std::string>("cwd", read_string);
        if (!cwd) return std::unexpected(std::move(cwd.error()));
        auto shell = members.optional<std::string>("shell", read_string);
        if (!shell) return std::unexpected(std::move(shell.error()));
        auto scrollback = members.optional<std::uint64_t>("scrollback", read_u64);
        if (!scrollback) return std::unexpected(std::move(scrollback.error()));
        return action::Create{std::move(*name), {std::move(*cwd), std::move(*shell), *scrollback}};
    }
    if (op == "attach") {
        auto name = members.required<std::string>("name", read_string);
        if (!name) return std::unexpected(std::move(name.error()));
        return action::Attach{std::move(*name)};
    }
    if (op == "call") {
        auto m = members.find("request");
        if (!m) return std::unexpected(std::move(m.error()));
        if (!*m) return std::unexpected(json::missing_field("request"));
        // Works on the value's original text, so the engine's own decoder judges what the client
        // wrote and not the value parsed here.
        auto request = request::decode((*m)->raw);
        if (!request) return std::unexpected(request.error().text());
        return action::Call{std::move(*request)};
    }
    if (op == "image") {
        auto image = members.required<std::uint32_t>("image", json::read_u32);
        if (!image) return std::unexpected(std::move(image.error()));
        auto bytes = members.required<std::uint64_t>("bytes", read_u64);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return action::Image{*image, *bytes};
    }
    return std::unexpected("unknown operation `" + std::string(op) + "`");
}

}  // namespace

// Any 32-bit version passes; comparing it with a supported one is left to the caller.
std::expected<Frame, std::string> Frame::parse(std::string_view body) {
    auto read = read_members(body);
    if (!read) return std::unexpected(std::move(read.error()));
    const Members members(*read);
    auto version = members.required<std::uint32_t>("version", json::read_u32);
    if (!version) return std::unexpected(std::move(version.error()));
    auto op = members.required<std::string>("op", read_string);
    if (!op) return std::unexpected(std::move(op.error()));
    auto action = read_action(members, *op);
    if (!action) return std::unexpected(std::move(action.error()));
    return Frame{*version, std::move(*action)};
}

bool is_handshake(std::string_view frame) {
    auto read = read_members(frame);
    if (!read) return false;
    // The temporary `Members` lasts to the end of this statement, and the result holds a number or
    // a message of its own, so nothing refers to it later. A repeated or mistyped version gives
    // false.
    auto version = Members(*read).required<std::uint32_t>("version", json::read_u32);
    return version && *version == 2;
}

}  // namespace ombrix::workspace

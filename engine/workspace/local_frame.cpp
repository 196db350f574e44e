/*
 * Turns the JSON text of a version-2 channel frame into a typed start or operation value, or into
 * the text of the first thing found wrong with it. Both decoders go through the same stages:
 * read_inner checks the outer object and finds the op, the op picks a branch, and that branch
 * checks the inner object against its own member list before reading each member. Only the shape
 * and types are judged here; whether an instance exists, a secret matches or a deadline is
 * acceptable is left to the caller. Nothing is kept between calls.
 */
#include "engine/workspace/local_frame.h"

#include <algorithm>
#include <initializer_list>

#include "engine/common/json.h"

namespace ombrix::workspace::local {

namespace {

// A plain function pointer, so one reader can be handed to both `required` and `optional`; its
// result type must match the T given there.
template <typename T>
using Read = std::expected<T, std::string> (*)(const json::Value&);

// Has exactly the signature `Read<std::uint64_t>` needs, so it can be passed by name.
std::expected<std::uint64_t, std::string> read_u64(const json::Value& v) {
    return json::read_u64(v);
}

/// An object that must hold exactly the listed members, each at most once.
class Members {
public:
    // Refuses a non-object, an unlisted key or a repeated key. A listed key that is absent passes
    // here and is caught later by `required`, so every mandatory member must be read through that.
    static std::expected<Members, std::string> of(const json::Value& value,
                                                  std::initializer_list<std::string_view> keys) {
        const json::Object* object = value.if_object();
        if (object == nullptr) return std::unexpected(json::invalid_type(value, "an object"));
        for (std::size_t i = 0; i < object->size(); ++i) {
            const std::string& key = (*object)[i].key;
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                return std::unexpected(json::unknown_field(key, {}));
            // Compares with the earlier keys only. The scan stays short whatever the object's
            // size, because unlisted and repeated keys both return at once: with two listed keys,
            // the third member at the latest ends the loop.
            for (std::size_t j = 0; j < i; ++j) {
                if ((*object)[j].key == key) return std::unexpected(json::duplicate_field(key));
            }
        }
        return Members(*object);
    }

    // An explicit null counts as present here and goes to `read`, unlike in `optional`.
    template <typename T>
    std::expected<T, std::string> required(std::string_view key, Read<T> read) const {
        const json::Value* v = find(key);
        if (v == nullptr) return std::unexpected(json::missing_field(key));
        return read(*v);
    }

    /// Absent and null both give nothing.
    template <typename T>
    std::expected<std::optional<T>, std::string> optional(std::string_view key,
                                                          Read<T> read) const {
        const json::Value* v = find(key);
        if (v == nullptr || v->is_null()) return std::optional<T>();
        auto got = read(*v);
        if (!got) return std::unexpected(std::move(got.error()));
        return std::optional<T>(std::move(*got));
    }

    // The first match is the sole one, since `of` has already refused duplicates.
    const json::Value* find(std::string_view key) const {
        for (const json::Member& m : object_) {
            if (m.key == key) return &m.value;
        }
        return nullptr;
    }

private:
    explicit Members(const json::Object& object) : object_(object) {}
    // A reference, not a copy: the JSON value given to `of` must outlive this object.
    const json::Object& object_;
};

/// Unwraps a chain of reads: the first failure is the result.
#define OMBRIX_TAKE(var, expr) \
    auto var = (expr);         \
    if (!var) return std::unexpected(std::move(var.error()))

/// The "local" object of a version-2 frame and its "op".
struct Inner {
    // Held by value because the parsed document it comes from is local to read_inner and ends with
    // it.
    json::Value local;
    std::string op;
};

// Takes the op before the inner object's members have been checked. That is sound because each
// branch of the decoders then runs `Members::of` on the same object, with "op" in its list, and an
// unmatched op is refused.
std::expected<Inner, std::string> read_inner(std::string_view frame) {
    auto parsed = json::parse(frame);
    if (!parsed) return std::unexpected(parsed.error().text());
    OMBRIX_TAKE(outer, Members::of(*parsed, {"version", "local"}));
    OMBRIX_TAKE(version, outer->required<std::uint32_t>("version", json::read_u32));
    // Checked before "local" is looked at, so a frame of another version with these two members
    // gets this refusal whatever it carries. The text spells out the number and must change along
    // with channel_version.
    if (*version != channel_version) return std::unexpected(std::string("version is not 2"));
    const json::Value* local = outer->find("local");
    if (local == nullptr) return std::unexpected(json::missing_field("local"));
    const json::Value* op = local->find("op");
    if (op == nullptr) return std::unexpected(json::missing_field("op"));
    OMBRIX_TAKE(name, json::read_string(*op));
    return Inner{*local, std::move(*name)};
}

// Matches the exact lowercase words; "Allow" or an empty string is refused rather than mapped to a
// default.
std::expected<Decision, std::string> read_decision(const json::Value& v) {
    auto word = json::read_string(v);
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "allow") return Decision::Allow;
    if (*word == "deny") return Decision::Deny;
    if (*word == "cancel") return Decision::Cancel;
    return std::unexpected(json::invalid_value(v, "allow, deny or cancel"));
}

}  // namespace

// The strings in the result are its own, so it may outlive `frame`.
std::expected<Start, std::string> decode_start(std::string_view frame) {
    // Runs before parsing, so an oversized frame costs no JSON work. A frame of exactly
    // max_channel_frame bytes is accepted.
    if (frame.size() > max_channel_frame)
        return std::unexpected(std::string("frame exceeds 32768 bytes"));
    OMBRIX_TAKE(inner, read_inner(frame));
    const json::Value& local = inner->local;
    if (inner->op == "create") {
        OMBRIX_TAKE(
            m, Members::of(local, {"op", "name", "shell", "cwd", "scrollback", "folder_history"}));
        OMBRIX_TAKE(name, m->required<std::string>("name", json::read_string));
        OMBRIX_TAKE(shell, m->required<std::string>("shell", json::read_string));
        // The one member that may be left out or null; the other members of a create must be
        // present.
        OMBRIX_TAKE(cwd, m->optional<std::string>("cwd", json::read_string));
        OMBRIX_TAKE(scrollback, m->required<std::uint64_t>("scrollback", read_u64));
        OMBRIX_TAKE(folder_history, m->required<bool>("folder_history", json::read_bool));
        return start::Create{std::move(*name), std::move(*shell), std::move(*cwd), *scrollback,
                             *folder_history};
    }
    if (inner->op == "attach") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "name", "instance"}));
        OMBRIX_TAKE(name, m->required<std::string>("name", json::read_string));
        OMBRIX_TAKE(instance, m->required<std::string>("instance", json::read_string));
        return start::Attach{std::move(*name), std::move(*instance)};
    }
    if (inner->op == "bind") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "name", "instance", "attachment", "secret"}));
        OMBRIX_TAKE(name, m->required<std::string>("name", json::read_string));
        OMBRIX_TAKE(instance, m->required<std::string>("instance", json::read_string));
        OMBRIX_TAKE(attachment, m->required<std::string>("attachment", json::read_string));
        OMBRIX_TAKE(secret, m->required<std::string>("secret", json::read_string));
        return start::Bind{std::move(*name), std::move(*instance), std::move(*attachment),
                           std::move(*secret)};
    }
    // Reached before the inner object's other members are checked, so an unknown op is reported
    // even when there are unknown fields beside it.
    return std::unexpected("unknown start `" + inner->op + "`");
}

// Shares no op names with decode_start: a "bind" sent here is an unknown operation, and a "review"
// sent there an unknown start.
std::expected<Operation, std::string> decode_operation(std::string_view frame) {
    OMBRIX_TAKE(inner, read_inner(frame));
    const json::Value& local = inner->local;
    const std::string& op = inner->op;
    if (op == "review") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "request_id", "pid", "command", "deadline_ns"}));
        OMBRIX_TAKE(request_id, m->required<std::string>("request_id", json::read_string));
        OMBRIX_TAKE(pid, m->required<std::int32_t>("pid", json::read_i32));
        OMBRIX_TAKE(command, m->required<std::string>("command", json::read_string));
        // Needs only to fit in 64 bits here; it is not compared with a clock or with
        // max_deadline_ns.
        OMBRIX_TAKE(deadline, m->required<std::uint64_t>("deadline_ns", read_u64));
        return operation::Review{std::move(*request_id), *pid, std::move(*command), *deadline};
    }
    if (op == "decide") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "request_id", "ticket", "decision"}));
        OMBRIX_TAKE(request_id, m->required<std::string>("request_id", json::read_string));
        OMBRIX_TAKE(ticket, m->required<std::string>("ticket", json::read_string));
        OMBRIX_TAKE(decision, m->required<Decision>("decision", read_decision));
        return operation::Decide{std::move(*request_id), std::move(*ticket), *decision};
    }
    // Neither carries anything but its op, so one check serves both and any further member is
    // refused.
    if (op == "reclaim" || op == "check") {
        OMBRIX_TAKE(m, Members::of(local, {"op"}));
        if (op == "reclaim") return operation::Reclaim{};
        return operation::Check{};
    }
    if (op == "audit") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "after"}));
        OMBRIX_TAKE(after, m->required<std::uint64_t>("after", read_u64));
        return operation::Audit{*after};
    }
    if (op == "receipt") {
        OMBRIX_TAKE(m, Members::of(local, {"op", "request_id"}));
        OMBRIX_TAKE(request_id, m->required<std::string>("request_id", json::read_string));
        return operation::Receipt{std::move(*request_id)};
    }
    return std::unexpected("unknown operation `" + op + "`");
}

#undef OMBRIX_TAKE

}  // namespace ombrix::workspace::local

/*
 * Turns JSON text into one typed Request. A direct reader first tries compact, flat "snapshot" and
 * "input" objects without building JSON values; when it gives nothing, the full reader starts
 * again at the first byte and is the one that reports errors. The full reader works in two stages:
 * the first walks the text, finds the operation's index and holds the other values, the second
 * binds those values to the chosen alternative through a table of keys. Both readers must give the
 * same result for a text they both accept, so their tables have to change together.
 */
#include "engine/core/request.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>

namespace ombrix::request {

namespace {

using json::Presence;
using json::Value;
using R = Request;

// Short names for the key tables. The binder only passes them on to the JSON record readers; a key
// whose reader is not called leaves its field as the alternative initialises it.
constexpr Presence required = Presence::Required;
constexpr Presence optional = Presence::Optional;
constexpr Presence defaulted = Presence::Defaulted;

/// What stage 1 holds for stage 2: the entries other than "op" in document order, or the
/// elements after the operation name.
struct Held {
    // Selects which container stage 2 reads: elements when true, members when false. The other one
    // stays empty.
    bool positional = false;
    json::Object members;
    json::Array elements;
};

// ---- Value kinds --------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> u64(const Value& v) {
    // This wrapper and those below give each kind one plain signature, so that it can be named as
    // the Read argument of bind and optional_of.
    return json::read_u64(v);
}
std::expected<std::uint64_t, std::string> usize(const Value& v) {
    return json::read_usize(v);
}
std::expected<std::uint32_t, std::string> u32(const Value& v) {
    return json::read_u32(v);
}
std::expected<std::int32_t, std::string> i32(const Value& v) {
    return json::read_i32(v);
}
std::expected<bool, std::string> boolean(const Value& v) {
    return json::read_bool(v);
}
std::expected<std::string, std::string> text(const Value& v) {
    return json::read_string(v);
}
std::expected<std::vector<std::uint8_t>, std::string> byte_list(const Value& v) {
    return json::read_list<std::uint8_t>(v, json::read_u8);
}
std::expected<std::vector<std::uint32_t>, std::string> u32_list(const Value& v) {
    return json::read_list<std::uint32_t>(v, json::read_u32);
}

/// The optional form of a kind: null is *not given*.
template <auto Read>
auto optional_of(const Value& v)
    -> std::expected<std::optional<typename decltype(Read(v))::value_type>, std::string> {
    using T = typename decltype(Read(v))::value_type;
    // A null is a success holding an empty optional, not an error. So "shell": null counts as not
    // given, while a value of the wrong kind still fails with the inner reader's message.
    if (v.is_null()) return std::optional<T>{};
    auto read = Read(v);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
}

// Recovers the class from a pointer to member, so a table row needs to name only the field:
// &R::Scroll::lines yields R::Scroll, the type bind takes as its first parameter.
template <typename>
struct MemberOf;
template <typename C, typename T>
struct MemberOf<T C::*> {
    using type = C;
};

/// Reads one value by `Read` into the alternative's member `Member`.
template <auto Member, auto Read>
std::optional<std::string> bind(typename MemberOf<decltype(Member)>::type& op, const Value& v) {
    // The result is the error text, so nullopt means success, the reverse of the readers' own
    // convention. The field is assigned only after a successful read.
    auto read = Read(v);
    if (!read) return std::move(read.error());
    op.*Member = std::move(*read);
    return std::nullopt;
}

// The chrome members are read by the chrome record rules; null is *not given* for the four
// records while "clear" is a plain defaulted bool.
std::optional<std::string> chrome_clear(R::Chrome& op, const Value& v) {
    auto read = json::read_bool(v);
    if (!read) return std::move(read.error());
    op.input.clear = *read;
    return std::nullopt;
}

// Member belongs to op.input, one level below the alternative, which is why bind cannot serve
// here. Returning on null before Read runs leaves that field at its default.
template <auto Member, auto Read>
std::optional<std::string> chrome_member(R::Chrome& op, const Value& v) {
    if (v.is_null()) return std::nullopt;
    auto read = Read(v);
    if (!read) return std::move(read.error());
    op.input.*Member = std::move(*read);
    return std::nullopt;
}

// ---- Binding the keys -------------------------------------------------------------------------

template <typename Op>
struct FieldDef {
    std::string_view key;
    Presence presence;
    // A plain function pointer, so a reader carries no state and gets the operation being filled
    // as an argument.
    std::optional<std::string> (*read)(Op&, const Value&);
};

// Builds one alternative from its key table. The fields array repeats the table in the same order,
// so the index that the JSON reader hands back also finds the row's read function. The operation
// moves into the variant only when no key failed; a half-filled one is dropped.
template <typename Op>
std::expected<R::Operation, std::string> bind_fields(const Held& held, std::string_view name,
                                                     std::initializer_list<FieldDef<Op>> defs) {
    Op op{};
    // No alternative has more keys than "create".
    std::array<json::Field, 9> fields{};
    std::size_t count = 0;
    for (const auto& d : defs) {
        // "create" fills all nine slots, so a tenth key needs a larger array. Without this stop
        // the next line would write past its end.
        if (count == fields.size()) std::abort();  // the key tables below are ours
        fields[count++] = json::Field{d.key, d.presence};
    }
    const json::RecordShape shape{name, std::span<const json::Field>(fields.data(), count)};
    const json::FieldReader read = [&](std::size_t i, const Value& v) {
        return defs.begin()[i].read(op, v);
    };
    // In array form the values are matched by position, so the order of the table rows is part of
    // the request format: ["input", 7, "ls", true] gives id 7, text "ls" and paste true.
    const auto fault = held.positional ? json::read_elements(held.elements, shape, read)
                                       : json::read_members(held.members, shape, read);
    if (fault) return std::unexpected(*fault);
    return R::Operation(std::in_place_type<Op>, std::move(op));
}

// The row shared by the operations that carry an id. It stands first in their tables, which makes
// the id the first value after the name in array form.
template <typename Op>
constexpr FieldDef<Op> id_field() {
    return {"id", required, &bind<&Op::id, u64>};
}

// The index is a position in R::op_names, as found by read_op. The case numbers must follow that
// order: moving a name without its case would bind the request as another operation. The name
// given to bind_fields describes the record to the JSON reader and does not select anything.
std::expected<R::Operation, std::string> bind_operation(std::size_t index, const Held& held) {
    switch (index) {
    case 0: return bind_fields<R::Version>(held, "struct variant Request::Version", {});
    case 1:
        return bind_fields<R::CommandPalette>(
            held, "struct variant Request::CommandPalette",
            {{"query", required, &bind<&R::CommandPalette::query, text>}});
    case 2:
        // Only the size is required; the other keys go through optional_of, so null and a missing
        // key both leave them empty.
        return bind_fields<R::Create>(
            held, "struct variant Request::Create",
            {{"cols", required, &bind<&R::Create::cols, usize>},
             {"rows", required, &bind<&R::Create::rows, usize>},
             {"shell", optional, &bind<&R::Create::shell, optional_of<text>>},
             {"cwd", optional, &bind<&R::Create::cwd, optional_of<text>>},
             {"headless", optional, &bind<&R::Create::headless, optional_of<boolean>>},
             {"scrollback", optional, &bind<&R::Create::scrollback, optional_of<usize>>},
             {"shell_integration_dir", optional,
              &bind<&R::Create::shell_integration_dir, optional_of<text>>},
             {"folder_history", optional, &bind<&R::Create::folder_history, optional_of<boolean>>},
             {"restored_text", optional, &bind<&R::Create::restored_text, optional_of<text>>}});
    case 3:
        return bind_fields<R::ControlAcquire>(
            held, "struct variant Request::ControlAcquire",
            {id_field<R::ControlAcquire>(),
             {"actor", required, &bind<&R::ControlAcquire::actor, text>}});
    case 4:
        return bind_fields<R::ControlRelease>(
            held, "struct variant Request::ControlRelease",
            {id_field<R::ControlRelease>(),
             {"lease", required, &bind<&R::ControlRelease::lease, u64>}});
    case 5:
        return bind_fields<R::ControlReclaim>(held, "struct variant Request::ControlReclaim",
                                              {id_field<R::ControlReclaim>()});
    case 6:
        return bind_fields<R::CommandAuthorize>(
            held, "struct variant Request::CommandAuthorize",
            {id_field<R::CommandAuthorize>(),
             {"lease", required, &bind<&R::CommandAuthorize::lease, u64>},
             {"command", required, &bind<&R::CommandAuthorize::command, text>},
             {"expected_cwd", optional,
              &bind<&R::CommandAuthorize::expected_cwd, optional_of<text>>}});
    case 7:
        // lease and authorization have the same type, so swapping their rows would still compile
        // but exchange the two numbers in array form.
        return bind_fields<R::CommandExecute>(
            held, "struct variant Request::CommandExecute",
            {id_field<R::CommandExecute>(),
             {"lease", required, &bind<&R::CommandExecute::lease, u64>},
             {"authorization", required, &bind<&R::CommandExecute::authorization, u64>},
             {"command", required, &bind<&R::CommandExecute::command, text>}});
    case 8:
        return bind_fields<R::CommandDeny>(
            held, "struct variant Request::CommandDeny",
            {id_field<R::CommandDeny>(), {"lease", required, &bind<&R::CommandDeny::lease, u64>}});
    case 9:
        return bind_fields<R::ControlAudit>(
            held, "struct variant Request::ControlAudit",
            {id_field<R::ControlAudit>(),
             {"after", optional, &bind<&R::ControlAudit::after, optional_of<u64>>}});
    case 10:
        return bind_fields<R::CommandHistory>(
            held, "struct variant Request::CommandHistory",
            {id_field<R::CommandHistory>(),
             {"after", optional, &bind<&R::CommandHistory::after, optional_of<u64>>}});
    case 11:
        return bind_fields<R::ShellState>(held, "struct variant Request::ShellState",
                                          {id_field<R::ShellState>()});
    case 12:
        return bind_fields<R::RecentText>(held, "struct variant Request::RecentText",
                                          {id_field<R::RecentText>()});
    case 13:
        return bind_fields<R::CommandOutput>(
            held, "struct variant Request::CommandOutput",
            {id_field<R::CommandOutput>(),
             {"command_id", required, &bind<&R::CommandOutput::command_id, u64>}});
    case 14:
        return bind_fields<R::Close>(held, "struct variant Request::Close", {id_field<R::Close>()});
    case 15:
        // The direct reader has its own table for this operation. A key added or changed here must
        // be changed in direct_operation too.
        return bind_fields<R::Snapshot>(
            held, "struct variant Request::Snapshot",
            {id_field<R::Snapshot>(),
             {"since", optional, &bind<&R::Snapshot::since, optional_of<u64>>},
             {"compact", optional, &bind<&R::Snapshot::compact, optional_of<boolean>>},
             {"allow_shift", optional, &bind<&R::Snapshot::allow_shift, optional_of<boolean>>},
             {"cells", optional, &bind<&R::Snapshot::cells, optional_of<text>>}});
    case 16:
        // Also read directly, so this table and the one in direct_operation must list the same
        // keys and kinds.
        return bind_fields<R::Input>(
            held, "struct variant Request::Input",
            {id_field<R::Input>(),
             {"text", required, &bind<&R::Input::text, text>},
             {"paste", optional, &bind<&R::Input::paste, optional_of<boolean>>}});
    case 17:
        return bind_fields<R::InputBytes>(
            held, "struct variant Request::InputBytes",
            {id_field<R::InputBytes>(),
             {"bytes", required, &bind<&R::InputBytes::bytes, byte_list>}});
    case 18:
        return bind_fields<R::Feed>(
            held, "struct variant Request::Feed",
            {id_field<R::Feed>(), {"text", required, &bind<&R::Feed::text, text>}});
    case 19:
        return bind_fields<R::Resize>(held, "struct variant Request::Resize",
                                      {id_field<R::Resize>(),
                                       {"cols", required, &bind<&R::Resize::cols, usize>},
                                       {"rows", required, &bind<&R::Resize::rows, usize>}});
    case 20:
        // The only signed field of the tables, which lets a request scroll in either direction.
        return bind_fields<R::Scroll>(
            held, "struct variant Request::Scroll",
            {id_field<R::Scroll>(), {"lines", required, &bind<&R::Scroll::lines, i32>}});
    case 21:
        return bind_fields<R::CellSize>(held, "struct variant Request::CellSize",
                                        {id_field<R::CellSize>(),
                                         {"width", required, &bind<&R::CellSize::width, u32>},
                                         {"height", required, &bind<&R::CellSize::height, u32>}});
    case 22:
        // Four fields of one type: the compiler cannot notice a swapped row, and array form
        // depends on this order of start before end and row before column.
        return bind_fields<R::Select>(held, "struct variant Request::Select",
                                      {id_field<R::Select>(),
                                       {"start_row", required, &bind<&R::Select::start_row, usize>},
                                       {"start_col", required, &bind<&R::Select::start_col, usize>},
                                       {"end_row", required, &bind<&R::Select::end_row, usize>},
                                       {"end_col", required, &bind<&R::Select::end_col, usize>}});
    case 23:
        // Among the defaulted keys only direction accepts null, through optional_of. A null for
        // text or clear goes to the plain reader of its kind.
        return bind_fields<R::Find>(
            held, "struct variant Request::Find",
            {id_field<R::Find>(),
             {"text", defaulted, &bind<&R::Find::text, text>},
             {"direction", defaulted, &bind<&R::Find::direction, optional_of<text>>},
             {"clear", defaulted, &bind<&R::Find::clear, boolean>}});
    case 24:
        // The two "before" keys are bound independently, so decoding accepts one without the
        // other. The same holds for the two limits.
        return bind_fields<R::FindMatches>(
            held, "struct variant Request::FindMatches",
            {id_field<R::FindMatches>(),
             {"text", defaulted, &bind<&R::FindMatches::text, text>},
             {"limit", defaulted, &bind<&R::FindMatches::limit, optional_of<usize>>},
             {"before_row_id", defaulted, &bind<&R::FindMatches::before_row_id, optional_of<u64>>},
             {"before_generation", defaulted,
              &bind<&R::FindMatches::before_generation, optional_of<u64>>},
             {"max_lines", defaulted, &bind<&R::FindMatches::max_lines, optional_of<usize>>}});
    case 25:
        // The text may be left out, but the four numbers that locate the match must be given.
        return bind_fields<R::FindReveal>(
            held, "struct variant Request::FindReveal",
            {id_field<R::FindReveal>(),
             {"text", defaulted, &bind<&R::FindReveal::text, text>},
             {"row_id", required, &bind<&R::FindReveal::row_id, u64>},
             {"generation", required, &bind<&R::FindReveal::generation, u64>},
             {"col", required, &bind<&R::FindReveal::col, usize>},
             {"end_col", required, &bind<&R::FindReveal::end_col, usize>}});
    case 26:
        // These rows use the chrome readers instead of bind, because the values land inside
        // op.input.
        return bind_fields<R::Chrome>(
            held, "struct variant Request::Chrome",
            {id_field<R::Chrome>(),
             {"clear", defaulted, &chrome_clear},
             {"status", optional,
              &chrome_member<&chrome::ChromeInput::status, chrome::read_status>},
             {"mark", optional, &chrome_member<&chrome::ChromeInput::mark, chrome::read_mark>},
             {"progress", optional,
              &chrome_member<&chrome::ChromeInput::progress, chrome::read_progress>},
             {"sprite", optional,
              &chrome_member<&chrome::ChromeInput::sprite, chrome::read_sprite>}});
    case 27:
        return bind_fields<R::ProgramChrome>(
            held, "struct variant Request::ProgramChrome",
            {id_field<R::ProgramChrome>(),
             {"enabled", required, &bind<&R::ProgramChrome::enabled, boolean>}});
    case 28:
        // Each colour may be null or left out. No expected length is passed for the ansi list, so
        // whoever uses it must check its size.
        return bind_fields<R::Theme>(
            held, "struct variant Request::Theme",
            {id_field<R::Theme>(),
             {"foreground", defaulted, &bind<&R::Theme::foreground, optional_of<u32>>},
             {"background", defaulted, &bind<&R::Theme::background, optional_of<u32>>},
             {"cursor", defaulted, &bind<&R::Theme::cursor, optional_of<u32>>},
             {"ansi", defaulted, &bind<&R::Theme::ansi, u32_list>}});
    // Takes the last index. A new operation needs its own case above; otherwise it would be bound
    // as NotifyFd.
    default:
        return bind_fields<R::NotifyFd>(held, "struct variant Request::NotifyFd",
                                        {id_field<R::NotifyFd>()});
    }
}

// ---- Stage 1 ------------------------------------------------------------------------------------

/// Reads the operation name where the reader stands (the "op" value or the first element).
std::expected<std::size_t, DecodeError> read_op(json::Reader& reader) {
    const auto c = reader.peek();
    if (c == '"') {
        auto name = reader.read_string();
        if (!name) return std::unexpected(std::move(name.error()));
        // The position found here is the index that bind_operation switches on. Names are compared
        // exactly, including case.
        for (std::size_t i = 0; i < R::operation_count; ++i) {
            if (R::op_names[i] == *name) return i;
        }
        return std::unexpected(reader.error_here(json::unknown_variant(*name, R::op_names)));
    }
    // A container is refused where it opens, before any of it is read.
    if (c == '[' || c == '{') {
        // An empty value of the same kind is enough, as it serves only to name the type found in
        // the message.
        const Value found = *c == '[' ? Value::array() : Value::object();
        return std::unexpected(reader.error_here(json::invalid_type(found, "variant identifier")));
    }
    // The scalar is read to its end first, so a malformed one reports its own syntax error and
    // only a well-formed one is refused for its type.
    auto value = reader.read_value();
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(reader.error_here(json::invalid_type(*value, "variant identifier")));
}

// Stage 1 for the object form. "op" may stand anywhere, and until it is found the types of the
// other keys are unknown, so their values are held unjudged in document order.
std::expected<std::size_t, DecodeError> read_object(json::Reader& reader, Held& held) {
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    // Empty until "op" is seen. A plain index could not show this, since 0 is a real operation.
    std::optional<std::size_t> op;
    bool first = true;
    for (;;) {
        auto key = reader.next_key(first);
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) break;
        if (**key == "op") {
            // A second "op" is refused before its value is read. Other repeated keys are held as
            // they come and left to stage 2.
            if (op) return std::unexpected(reader.error_here(json::duplicate_field("op")));
            if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
            auto index = read_op(reader);
            if (!index) return std::unexpected(std::move(index.error()));
            op = *index;
            continue;
        }
        if (auto r = reader.colon(); !r) return std::unexpected(std::move(r.error()));
        auto value = reader.read_value();
        if (!value) return std::unexpected(std::move(value.error()));
        held.members.push_back(json::Member{std::move(**key), std::move(*value)});
    }
    if (auto r = reader.end_object(); !r) return std::unexpected(std::move(r.error()));
    // Checked only after the closing brace, so a syntax error anywhere in the object is reported
    // before a missing "op".
    if (!op) return std::unexpected(reader.error_here(json::missing_field("op")));
    return *op;
}

// Stage 1 for the array form. The name has to be the first element, so unlike the object form
// nothing needs to be held before the operation is known.
std::expected<std::size_t, DecodeError> read_array(json::Reader& reader, Held& held) {
    held.positional = true;
    if (auto r = reader.enter(); !r) return std::unexpected(std::move(r.error()));
    bool first = true;
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
        // The closing bracket is consumed before the missing name is reported, so the error
        // position lies behind it.
        if (auto r = reader.end_array(); !r) return std::unexpected(std::move(r.error()));
        return std::unexpected(reader.error_here(json::missing_field("op")));
    }
    auto op = read_op(reader);
    if (!op) return op;
    for (;;) {
        more = reader.next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto value = reader.read_value();
        if (!value) return std::unexpected(std::move(value.error()));
        // The name itself is not stored, so element 0 belongs to the first row of the key table.
        held.elements.push_back(std::move(*value));
    }
    if (auto r = reader.end_array(); !r) return std::unexpected(std::move(r.error()));
    return op;
}

// ---- The direct reader ------------------------------------------------------------------------

/// One member value of a flat object, pointing into the text.
struct Flat {
    // Tells which of the three fields below holds the value; the other two keep their defaults.
    enum class Kind { Null, Bool, Number, Text } kind = Kind::Null;
    bool flag = false;
    std::uint64_t number = 0;
    // Points into the request text and is valid only as long as that text; store makes the copy
    // that the operation keeps.
    std::string_view text;
};

struct FlatMember {
    std::string_view key;
    Flat value;
};

/// A quoted run of printable ASCII without escapes at `at`, left just past its closing quote.
std::optional<std::string_view> plain_text(std::string_view t, std::size_t& at) {
    if (at >= t.size() || t[at] != '"') return std::nullopt;
    const std::size_t start = ++at;
    for (; at < t.size(); ++at) {
        const auto b = static_cast<unsigned char>(t[at]);
        // The length uses the position before the increment. For "id" at 0, start is 1 and the
        // closing quote is at 3, giving length 2 and leaving the position at 4.
        if (b == '"') return t.substr(start, at++ - start);
        // Escapes need decoding and non-ASCII bytes need checking, so such strings are left to the
        // full reader.
        if (b == '\\' || b < 0x20 || b >= 0x7f) return std::nullopt;
    }
    return std::nullopt;
}

/// A JSON integer without sign, fraction or exponent that fits 64 bits, at `at`.
std::optional<std::uint64_t> plain_number(std::string_view t, std::size_t& at) {
    const std::size_t start = at;
    std::uint64_t n = 0;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(t[at] - '0');
        // Tests before multiplying, so n never wraps. At n = 1844674407370955161 the digit 5
        // passes and gives the largest 64-bit value, while 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    // "0" alone, or digits without a leading zero; a fraction or exponent is not plain.
    if (at == start || (t[start] == '0' && at - start > 1)) return std::nullopt;
    if (at < t.size() && (t[at] == '.' || t[at] == 'e' || t[at] == 'E')) return std::nullopt;
    return n;
}

std::optional<Flat> plain_value(std::string_view t, std::size_t& at) {
    // Moves the position only on a full match, so a failed word leaves it for the next attempt. A
    // longer word such as "trueish" matches here, but flat_object then refuses the character that
    // follows.
    const auto word = [&](std::string_view w) {
        if (t.substr(at, w.size()) != w) return false;
        at += w.size();
        return true;
    };
    if (at >= t.size()) return std::nullopt;
    if (t[at] == '"') {
        auto text = plain_text(t, at);
        if (!text) return std::nullopt;
        return Flat{Flat::Kind::Text, false, 0, *text};
    }
    if (word("true")) return Flat{Flat::Kind::Bool, true, 0, {}};
    if (word("false")) return Flat{Flat::Kind::Bool, false, 0, {}};
    if (word("null")) return Flat{};
    // Arrays, objects, negative numbers and spaces all end up here and fail for want of a first
    // digit, which hands the text to the full reader.
    auto number = plain_number(t, at);
    if (!number) return std::nullopt;
    return Flat{Flat::Kind::Number, false, *number, {}};
}

/// The members of a flat object that is the whole text, each key once; at most `members.size()`.
std::optional<std::size_t> flat_object(std::string_view t, std::span<FlatMember> members) {
    std::size_t at = 0;
    std::size_t count = 0;
    if (t.size() < 2 || t[at++] != '{') return std::nullopt;
    for (;;) {
        // No white space is skipped anywhere, so even a space after a colon or comma makes the
        // object go to the full reader. The empty object fails here too, as it has no key.
        auto key = plain_text(t, at);
        if (!key || at >= t.size() || t[at++] != ':') return std::nullopt;
        auto value = plain_value(t, at);
        // The size test comes before the store below, so one member too many is refused instead of
        // written past the span.
        if (!value || count == members.size()) return std::nullopt;
        for (std::size_t i = 0; i < count; ++i) {
            // A repeated key is left to the full reader to judge. direct_bind also relies on this
            // when it counts required keys.
            if (members[i].key == *key) return std::nullopt;
        }
        members[count++] = {*key, *value};
        if (at >= t.size()) return std::nullopt;
        const char next = t[at++];
        if (next == '}') break;
        if (next != ',') return std::nullopt;
    }
    // Anything after the closing brace, even a newline, means that the object is not the whole
    // text.
    if (at != t.size()) return std::nullopt;
    return count;
}

/// Stores a member read directly into the operation's field `Member`, of the kind checked.
template <auto Member>
void store(typename MemberOf<decltype(Member)>::type& op, const Flat& v) {
    // The field's type selects which part of the value is copied, so direct_bind must have checked
    // the kind first. A field of another type, such as a 32-bit number, would reach the string
    // branch and not compile.
    auto& out = op.*Member;
    using T = std::remove_cvref_t<decltype(out)>;
    if constexpr (std::is_same_v<T, std::uint64_t> ||
                  std::is_same_v<T, std::optional<std::uint64_t>>) {
        out = v.number;
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
        out = v.flag;
    } else {
        out = std::string(v.text);
    }
}

/// One key of an operation the direct reader takes: the kind of its value, whether it must be
/// given (an optional one may be null, which is not given), and where it goes.
template <typename Op>
struct DirectField {
    std::string_view key;
    Flat::Kind kind;
    bool required;
    void (*store)(Op&, const Flat&);
};

/// The operation of `members` (each key once, "op" among them), or nothing when a key is
/// unknown, missing or of another kind: the full reader then reports it.
template <typename Op>
std::optional<R::Operation> direct_bind(std::span<const FlatMember> members,
                                        std::initializer_list<DirectField<Op>> fields) {
    Op op{};
    // Counting is enough because flat_object lets each key through once; with repeats, two ids
    // could pass for an id and a text.
    std::size_t required = 0;
    for (const auto& [key, v] : members) {
        if (key == "op") continue;
        const auto field = std::find_if(fields.begin(), fields.end(),
                                        [&](const DirectField<Op>& f) { return f.key == key; });
        if (field == fields.end()) return std::nullopt;
        // A null optional key is skipped and stays not given. A null for a required key falls
        // through to the kind test and is refused there.
        if (v.kind == Flat::Kind::Null && !field->required) continue;
        if (v.kind != field->kind) return std::nullopt;
        field->store(op, v);
        required += field->required ? 1 : 0;
    }
    const auto wanted = std::count_if(fields.begin(), fields.end(),
                                      [](const DirectField<Op>& f) { return f.required; });
    // For {"op":"input","id":7} one required key was seen but two are wanted, so nothing is
    // returned and the full reader names the missing one.
    if (required != static_cast<std::size_t>(wanted)) return std::nullopt;
    return R::Operation(std::in_place_type<Op>, std::move(op));
}

std::optional<R::Operation> direct_operation(std::string_view name,
                                             std::span<const FlatMember> members) {
    using K = Flat::Kind;
    // Keys, kinds and required marks repeat those in bind_operation. If they differed, the same
    // request could decode differently just because of a space or an escape in its text.
    if (name == "snapshot") {
        return direct_bind<R::Snapshot>(
            members, {{"id", K::Number, true, &store<&R::Snapshot::id>},
                      {"since", K::Number, false, &store<&R::Snapshot::since>},
                      {"compact", K::Bool, false, &store<&R::Snapshot::compact>},
                      {"allow_shift", K::Bool, false, &store<&R::Snapshot::allow_shift>},
                      {"cells", K::Text, false, &store<&R::Snapshot::cells>}});
    }
    // Only text of printable ASCII without escapes arrives here. Input with a newline or an
    // accented letter takes the full reader.
    if (name == "input") {
        return direct_bind<R::Input>(members,
                                     {{"id", K::Number, true, &store<&R::Input::id>},
                                      {"text", K::Text, true, &store<&R::Input::text>},
                                      {"paste", K::Bool, false, &store<&R::Input::paste>}});
    }
    return std::nullopt;
}

}  // namespace

// An empty result means not handled here, not invalid, so the caller must go on to the full
// reader. {"op":"input","id":7,"text":"ls"} is handled: three members, then an Input with id 7,
// text "ls" and paste not given.
std::optional<Request> decode_direct(std::string_view bytes) {
    // "snapshot" has six keys at most, "input" four.
    std::array<FlatMember, 6> members;
    const auto count = flat_object(bytes, members);
    if (!count) return std::nullopt;
    const std::span<const FlatMember> read(members.data(), *count);
    const auto op =
        std::find_if(read.begin(), read.end(), [](const FlatMember& m) { return m.key == "op"; });
    // "op" may stand at any place among the members. One that is missing or not a string is left
    // for the full reader to report.
    if (op == read.end() || op->value.kind != Flat::Kind::Text) return std::nullopt;
    auto operation = direct_operation(op->value.text, read);
    if (!operation) return std::nullopt;
    return Request{std::move(*operation)};
}

std::optional<std::uint64_t> Request::id() const noexcept {
    return std::visit(
        [](const auto& op) -> std::optional<std::uint64_t> {
            // Decided at compile time for each alternative, so a new operation with an id member
            // is covered without a change here; those without one give nothing.
            if constexpr (requires { op.id; }) {
                return op.id;
            } else {
                return std::nullopt;
            }
        },
        operation);
}

std::expected<Request, DecodeError> Request::deserialize(json::Reader& reader) {
    const auto c = reader.peek();
    if (!c) return std::unexpected(reader.error_past("EOF while parsing a value"));
    Held held;
    // The initial 0 is never used as an index: each branch below either assigns the result or
    // returns.
    std::expected<std::size_t, DecodeError> op = 0;
    if (*c == '{') {
        op = read_object(reader, held);
    } else if (*c == '[') {
        op = read_array(reader, held);
    } else {
        // As in read_op, the scalar is read first so that a malformed one reports its own error
        // before the type is refused.
        auto value = reader.read_value();
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(
            reader.error_here(json::invalid_type(*value, "internally tagged enum Request")));
    }
    if (!op) return std::unexpected(std::move(op.error()));
    // Stage 2 works on held values, away from the text: its errors carry no position.
    auto bound = bind_operation(*op, held);
    if (!bound) return std::unexpected(DecodeError{std::move(bound.error())});
    return Request{std::move(*bound)};
}

std::expected<Request, DecodeError> decode(std::string_view bytes) {
    // A failed direct attempt leaves nothing behind, as the reader below starts on the untouched
    // text.
    if (auto direct = decode_direct(bytes)) return std::move(*direct);
    json::Reader reader(bytes, json::default_budget);
    auto request = Request::deserialize(reader);
    if (!request) return request;
    // Text after the request is checked last, so a bad field is reported before trailing
    // characters. Request::deserialize itself does not look past the value it reads.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return request;
}

}  // namespace ombrix::request

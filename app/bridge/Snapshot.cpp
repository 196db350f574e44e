/*
 * Reads a pane's screen from JSON, writes it back, and offers two helpers on the result: the
 * joined text and the search for a row's first cell. `decode` fills a local value and returns it
 * only after the last key, so the first missing or mistyped one leaves nothing behind. Lists and
 * nested records go through small templates that rely on each type's own `decode` and `encode`.
 * Sizes, ranges and cell order are not checked here; `validateWorkspaceFrame` does that for
 * workspace frames, and `cellIndex` depends on the order.
 */
#include "app/bridge/Snapshot.h"

#include <algorithm>

namespace ombrix::app {
namespace {

using app_json::member;
using app_json::optionalMember;

// Refuses anything but an array before its size is used. One bad item fails the whole list, and an
// empty array gives an empty vector.
template <class T>
std::vector<T> records(const app_json::Value& list) {
    if (!list.is_array()) throw DecodingError("Expected an array of records.");
    std::vector<T> out;
    out.reserve(list.size());
    for (const app_json::Value& item : list) out.push_back(T::decode(item));
    return out;
}

// A missing or null key gives nothing, while a value that is present must decode or the error
// passes to the caller.
template <class T>
std::optional<T> optionalRecord(const app_json::Value& object, std::string_view key) {
    auto value = optionalMember<app_json::Value>(object, key);
    if (!value) return std::nullopt;
    return T::decode(*value);
}

// Starts from an explicit array so that an empty vector is written as an empty list, which
// `records` accepts when it reads the key back.
template <class T>
app_json::Value encodeAll(const std::vector<T>& items) {
    app_json::Value out = app_json::Value::array();
    for (const T& item : items) out.push_back(item.encode());
    return out;
}

}  // namespace

Snapshot Snapshot::decode(const app_json::Value& value) {
    if (!value.is_object()) throw DecodingError("A snapshot must be an object.");
    Snapshot s;
    s.changed = member<bool>(value, "changed");
    s.revision = member<std::uint64_t>(value, "revision");
    s.cols = member<std::int64_t>(value, "cols");
    s.rows = member<std::int64_t>(value, "rows");
    s.title = member<std::string>(value, "title");
    s.shell = optionalRecord<ShellSummary>(value, "shell");
    s.control = optionalRecord<ControlSummary>(value, "control");
    s.program_status = optionalRecord<ProgramStatus>(value, "program_status");
    // The key is required even when a binary block is announced below; that block is not read
    // here.
    s.cells = records<Cell>(member<app_json::Value>(value, "cells"));
    // The header as a whole is optional, but once it is present all three of its keys are
    // required. Their values are taken as they come, the version included.
    if (auto binary = optionalMember<app_json::Value>(value, "cells_binary")) {
        s.cells_binary = CellsBinary{member<std::uint8_t>(*binary, "version"),
                                     member<std::int64_t>(*binary, "count"),
                                     member<std::int64_t>(*binary, "bytes")};
    }
    s.lines = member<std::vector<std::string>>(value, "lines");
    s.partial = optionalMember<bool>(value, "partial");
    s.dirty = optionalMember<std::vector<std::int64_t>>(value, "dirty");
    s.shift = optionalMember<std::int64_t>(value, "shift");
    s.links = optionalMember<std::vector<std::string>>(value, "links");
    // An absent list and an empty one stay distinct: the first leaves `images` unset, the second
    // sets it to an empty vector.
    if (auto images = optionalMember<app_json::Value>(value, "images"))
        s.images = records<ImagePlacement>(*images);
    s.animating = optionalMember<bool>(value, "animating");
    s.cursor = Cursor::decode(member<app_json::Value>(value, "cursor"));
    s.bracketed_paste = member<bool>(value, "bracketed_paste");
    s.app_cursor = member<bool>(value, "app_cursor");
    s.mouse_mode = member<bool>(value, "mouse_mode");
    s.mouse_sgr = member<bool>(value, "mouse_sgr");
    s.mouse_drag = member<bool>(value, "mouse_drag");
    s.mouse_motion = member<bool>(value, "mouse_motion");
    s.focus_reporting = member<bool>(value, "focus_reporting");
    s.alternate = member<bool>(value, "alternate");
    s.alternate_scroll = optionalMember<bool>(value, "alternate_scroll");
    s.kitty_flags = optionalMember<std::uint8_t>(value, "kitty_flags");
    s.offset = member<std::int64_t>(value, "offset");
    s.history = member<std::int64_t>(value, "history");
    s.clipboard = member<std::vector<std::string>>(value, "clipboard");
    s.bell = optionalMember<bool>(value, "bell");
    s.error = optionalMember<std::string>(value, "error");
    s.exited = member<bool>(value, "exited");
    s.exit_code = optionalMember<std::uint32_t>(value, "exit_code");
    s.chrome = optionalRecord<ChromeDocument>(value, "chrome");
    return s;
}

app_json::Value Snapshot::encode() const {
    app_json::Value out = app_json::Value::object();
    // Serves optional fields whose value converts to JSON by itself. Fields with their own
    // `encode`, and the image list, are written out separately.
    const auto put = [&](const char* key, const auto& field) {
        if (field) out[key] = *field;
    };
    out["changed"] = changed;
    out["revision"] = revision;
    out["cols"] = cols;
    out["rows"] = rows;
    out["title"] = title;
    if (shell) out["shell"] = shell->encode();
    if (control) out["control"] = control->encode();
    if (program_status) out["program_status"] = program_status->encode();
    out["cells"] = encodeAll(cells);
    // Writes the header alone; the cells it describes are not produced here.
    if (cells_binary) {
        out["cells_binary"] = {{"version", cells_binary->version},
                               {"count", cells_binary->count},
                               {"bytes", cells_binary->bytes}};
    }
    out["lines"] = lines;
    put("partial", partial);
    put("dirty", dirty);
    put("shift", shift);
    put("links", links);
    if (images) out["images"] = encodeAll(*images);
    put("animating", animating);
    out["cursor"] = cursor.encode();
    out["bracketed_paste"] = bracketed_paste;
    out["app_cursor"] = app_cursor;
    out["mouse_mode"] = mouse_mode;
    out["mouse_sgr"] = mouse_sgr;
    out["mouse_drag"] = mouse_drag;
    out["mouse_motion"] = mouse_motion;
    out["focus_reporting"] = focus_reporting;
    out["alternate"] = alternate;
    put("alternate_scroll", alternate_scroll);
    put("kitty_flags", kitty_flags);
    out["offset"] = offset;
    out["history"] = history;
    out["clipboard"] = clipboard;
    put("bell", bell);
    put("error", error);
    out["exited"] = exited;
    put("exit_code", exit_code);
    if (chrome) out["chrome"] = chrome->encode();
    return out;
}

// The line feed goes before each line but the first, so three lines hold two feeds with none at
// the end, and no lines give an empty string.
std::string Snapshot::text() const {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// Binary search by row alone, so `cells` must be in ascending row order. With cells in rows 0, 0
// and 2, row 1 and row 2 both give index 2, and row 3 gives 3, the size. The cells of row r
// therefore lie from `cellIndex(r)` up to `cellIndex(r + 1)`, an empty range when it has none.
std::size_t Snapshot::cellIndex(std::span<const Cell> cells, std::int64_t row) noexcept {
    const auto found =
        std::lower_bound(cells.begin(), cells.end(), row,
                         [](const Cell& cell, std::int64_t r) { return cell.row < r; });
    return static_cast<std::size_t>(found - cells.begin());
}

}  // namespace ombrix::app

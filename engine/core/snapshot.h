// What a snapshot of a terminal model carries, and what the model must remember once its reply
// has gone out. Built by `Model::build_snapshot` (snapshot.cpp); written to the wire by the
// session layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/agent-core/program_status.h"
#include "engine/common/json.h"
#include "engine/core/graphics.h"

namespace ombrix::control {
class Control;
}
namespace ombrix::shell {
class Shell;
}

namespace ombrix::model {

/// 0xRRGGBB.
using Rgb = std::uint32_t;

/// Cell flag bits of `CellOut::flags`.
namespace cell_flag {
inline constexpr std::uint16_t Bold = 1 << 0;
inline constexpr std::uint16_t Italic = 1 << 1;
inline constexpr std::uint16_t Underline = 1 << 2;
inline constexpr std::uint16_t Selected = 1 << 3;
inline constexpr std::uint16_t Wide = 1 << 4;
inline constexpr std::uint16_t Strike = 1 << 5;
inline constexpr std::uint16_t Match = 1 << 6;
inline constexpr std::uint16_t ActiveMatch = 1 << 7;
inline constexpr unsigned UnderlineStyleShift = 8;
}  // namespace cell_flag

/// One cell of a dirty row.
struct CellOut {
    std::int32_t row = 0;
    std::uint64_t col = 0;
    std::string text;  ///< empty for spacer and placeholder cells
    Rgb fg = 0;        ///< as displayed (after inverse and dim)
    Rgb bg = 0;
    std::uint16_t flags = 0;
    std::optional<Rgb> ucolor;
    std::optional<std::uint64_t> link;  ///< index into `SnapshotOut::links`
    bool compact = false;
    friend bool operator==(const CellOut&, const CellOut&) = default;
};

/// Filled when the cells go as a binary block.
struct CellsBinary {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    std::uint8_t version = 0;
};

/// A snapshot as built, fields in the order the reply writes them.
struct SnapshotOut {
    bool changed = true;
    std::uint64_t revision = 0;
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    std::string title;
    std::vector<CellOut> cells;
    std::optional<CellsBinary> cells_binary;
    /// The cells as the binary block, when the build wrote one: `cells` is empty then.
    std::optional<std::string> cells_block;
    std::vector<std::string> lines;
    std::vector<std::string> links;
    std::vector<graphics::ImageObject> images;
    bool animating = false;
    std::int32_t cursor_row = 0;
    std::uint64_t cursor_col = 0;
    bool cursor_visible = true;
    bool bracketed_paste = false;
    bool app_cursor = false;
    bool mouse_mode = false;
    bool mouse_sgr = false;
    bool mouse_drag = false;
    bool mouse_motion = false;
    bool focus_reporting = false;
    bool alternate = false;
    bool alternate_scroll = false;
    std::uint8_t kitty_flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t history = 0;
    std::vector<std::string> clipboard;
    bool bell = false;
    std::optional<std::string> error;
    bool exited = false;
    std::optional<std::int32_t> exit_code;
    std::optional<json::Value> chrome;
    /// The "shell", "control" and "program_status" members as written, each after its comma.
    std::shared_ptr<const std::string> status;
    std::optional<bool> partial;
    std::optional<std::vector<std::uint64_t>> dirty;
    std::optional<std::uint64_t> shift;
};

/// (row id, generation) of the row a snapshot row showed; (0, 0) for none.
using RowIdentity = std::pair<std::uint64_t, std::uint64_t>;

/// What the model remembers once a snapshot's reply has been delivered.
struct SnapshotCommit {
    std::vector<std::uint64_t> hashes;
    std::vector<RowIdentity> identities;
    std::vector<bool> placeholder_rows;
    std::uint64_t resize_epoch = 0;
    std::uint64_t clipboard_count = 0;
    std::uint64_t bells = 0;
    std::uint64_t generation = 0;
    std::uint64_t cols = 0;
    std::uint64_t frame_hash = 0;
    bool chrome_active = false;
    bool animating = false;
    bool links_large = false;
};

/// The baseline of partial snapshots: what the last committed snapshot sent.
struct SentRows {
    std::vector<std::uint64_t> hashes;
    std::vector<RowIdentity> identities;
    std::vector<bool> placeholder_rows;
    std::uint64_t generation = 0;
    std::uint64_t cols = 0;
    std::uint64_t frame_hash = 0;
};

/// The text of `SnapshotOut::status`, kept with what it was written from: the shell, the control
/// and the program statuses change far less often than the screen, so most snapshots share the
/// text of the one before.
class StatusText {
public:
    /// The text for the present state, written again only when something it shows changed.
    [[nodiscard]] std::shared_ptr<const std::string> of(
        const shell::Shell& shell, const control::Control& control,
        const program_status::ProgramStatuses& statuses);

private:
    // What `Shell::summary`, `Control::summary` and `ProgramStatuses::to_json` read.
    std::optional<std::string> cwd_;
    std::uint64_t last_command_id_ = 0;
    std::uint64_t rejected_ = 0;
    bool ready_ = false;
    std::optional<std::string> controller_;
    std::uint64_t audit_seq_ = 0;
    bool prompt_edited_ = false;
    std::vector<program_status::Record> records_;
    std::shared_ptr<const std::string> text_;
};

/// Nothing changed since the revision the application has.
struct Unchanged {};

struct Built {
    SnapshotOut out;
    SnapshotCommit commit;
};

using SnapshotResult = std::variant<Unchanged, Built>;

/// The hash step: rotl23((h ^ v) * FNV prime).
[[nodiscard]] constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    const std::uint64_t x = (h ^ v) * 0x100000001B3ull;
    return (x << 23) | (x >> 41);
}
inline constexpr std::uint64_t hash_seed = 0xCBF29CE484222325ull;

}  // namespace ombrix::model

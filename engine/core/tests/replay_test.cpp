// Recordings of real programs replayed through the model. At every quiet moment of a recording
// the snapshot must show what two peer terminals both showed, and output cut anywhere (inside
// escape and UTF-8 sequences too) must give exactly the snapshot of output fed whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/common/json.h"
#include "engine/core/model.h"

namespace {

using namespace ombrix;
using model::SnapshotOut;

// The directory comes from a build-time macro. A recording called NAME is listed because
// NAME.rec.json exists, but the replay itself opens only NAME.bin, the raw output, and
// NAME.expect.json, the checkpoints.
const std::filesystem::path replay_dir = OMBRIX_VT_REPLAY_DIR;

// Binary mode matters because checkpoint offsets count bytes, so no newline translation may shift
// them. A file that cannot be opened yields an empty string, which the callers catch as failed
// JSON or as an offset past the end.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ADD_FAILURE marks the test as failed without leaving it, so the caller still receives a value;
// the default one has no checkpoints to replay.
json::Value read_json(const std::filesystem::path& path) {
    auto value = json::parse(read_file(path));
    if (!value) ADD_FAILURE() << path << ": " << value.error().text();
    return value ? *value : json::Value{};
}

std::vector<std::string> recording_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // Passing the error code makes a missing directory end the loop at once instead of throwing
    // while the tests are being registered.
    for (const auto& entry : std::filesystem::directory_iterator(replay_dir, ec)) {
        const std::string file = entry.path().filename().string();
        // The 9 is the length of ".rec.json", so "vim-split.rec.json" gives "vim-split".
        if (file.ends_with(".rec.json")) names.push_back(file.substr(0, file.size() - 9));
    }
    // Directory order is unspecified; sorting keeps the order of the test cases stable.
    std::sort(names.begin(), names.end());
    return names;
}

// A missing value, or one that is not an unsigned integer, reads as 0, so a mistake in an
// expectation shows up as a mismatch rather than a crash.
std::uint64_t number(const json::Value* v) {
    const auto* n = v ? v->if_unsigned() : nullptr;
    return n ? *n : 0;
}

std::string string_of(const json::Value* v) {
    const auto* s = v ? v->if_string() : nullptr;
    return s ? *s : std::string{};
}

// Returns a reference into the JSON value, which must outlive it. The static empty array gives the
// missing and wrong-type cases something lasting to refer to.
const json::Array& array_of(const json::Value* v) {
    static const json::Array none;
    const auto* a = v ? v->if_array() : nullptr;
    return a ? *a : none;
}

// Scales each channel by 0.65 and drops the fraction: 0xff is 255, 255 * 0.65 is 165.75, and the
// result is 165, or 0xa5. Rounding instead would be off by one.
std::uint32_t dim(std::uint32_t rgb) {
    auto channel = [](std::uint32_t v) {
        return static_cast<std::uint32_t>(static_cast<float>(v) * 0.65f);
    };
    return channel(rgb >> 16 & 0xff) << 16 | channel(rgb >> 8 & 0xff) << 8 | channel(rgb & 0xff);
}

/// A colour of the expectation's attribute runs as the snapshot resolves it; none for "?".
std::optional<std::uint32_t> expected_color(std::string_view text) {
    // "F" and "B" are the palette's defaults, "#rrggbb" is hexadecimal, and a bare decimal number
    // is a palette index. A leading "~" dims whatever follows it, so "~#ffffff" gives 0xa5a5a5 and
    // "~?" still means no expectation.
    const cell::Palette palette;
    if (text == "?") return std::nullopt;
    if (text == "F") return palette.default_fg;
    if (text == "B") return palette.default_bg;
    if (text.starts_with('~')) {
        const auto base = expected_color(text.substr(1));
        return base ? std::optional(dim(*base)) : std::nullopt;
    }
    if (text.starts_with('#'))
        return static_cast<std::uint32_t>(std::stoul(std::string(text.substr(1)), nullptr, 16));
    return cell::Palette::builtin(static_cast<std::uint8_t>(std::stoul(std::string(text))));
}

/// One column of a snapshot row as the expectation describes cells.
struct Column {
    // These defaults describe a column for which the snapshot lists no cell: a blank on the
    // default background with no flags.
    std::string text = " ";
    std::uint32_t fg = 0;
    std::uint32_t bg = cell::Palette{}.default_bg;
    std::uint16_t flags = 0;
};

// Spreads the snapshot's cell list over a full rows by cols grid, so that columns without a cell
// can be checked too. Cells must lie inside those bounds, as the indexing does not check them.
std::vector<std::vector<Column>> columns(const SnapshotOut& out) {
    std::vector<std::vector<Column>> grid(out.rows, std::vector<Column>(out.cols));
    for (const auto& c : out.cells) {
        Column& col = grid[static_cast<std::size_t>(c.row)][c.col];
        col = {c.text, c.fg, c.bg, c.flags};
    }
    return grid;
}

// Each run is a pair of a column count and "fg/bg/flags". For [3,"F/#202020/b---"] the slashes are
// at 1 and 9, giving "F", "#202020" and "b---" for three columns.
void expect_attrs(const std::vector<Column>& row, const json::Array& runs) {
    static constexpr std::pair<char, std::uint16_t> flag_bits[] = {
        {'b', model::cell_flag::Bold},
        {'i', model::cell_flag::Italic},
        {'u', model::cell_flag::Underline},
        {'s', model::cell_flag::Strike},
    };
    std::size_t col = 0;
    for (const auto& run : runs) {
        const auto& pair = array_of(&run);
        const std::uint64_t count = number(&pair.at(0));
        const std::string spec = string_of(&pair.at(1));
        const auto slash = spec.find('/');
        const auto slash2 = spec.find('/', slash + 1);
        const auto fg = expected_color(spec.substr(0, slash));
        const auto bg = expected_color(spec.substr(slash + 1, slash2 - slash - 1));
        const std::string flags = spec.substr(slash2 + 1);
        for (std::uint64_t k = 0; k < count && col < row.size(); ++k, ++col) {
            SCOPED_TRACE("column " + std::to_string(col) + " " + spec);
            if (fg) {
                EXPECT_EQ(row[col].fg, *fg);
            }
            if (bg) {
                EXPECT_EQ(row[col].bg, *bg);
            }
            // Flags go by position, in the order of flag_bits: '-' wants the bit clear, '?' skips
            // it, and any other character wants it set.
            for (std::size_t f = 0; f < 4 && f < flags.size(); ++f) {
                if (flags[f] == '?') continue;
                EXPECT_EQ((row[col].flags & flag_bits[f].second) != 0, flags[f] != '-')
                    << "flag " << flag_bits[f].first;
            }
        }
    }
    // The runs must reach the last column, otherwise the tail of the row would go unchecked.
    EXPECT_EQ(col, row.size());
}

// Checks only what the expectation states: an absent or null cursor, an absent mode and a null
// cell are skipped.
void expect_checkpoint(const SnapshotOut& out, const json::Value& expect) {
    if (const auto* cursor = expect.find("cursor"); cursor && !cursor->is_null()) {
        const auto& at = array_of(cursor);
        EXPECT_EQ(out.cursor_row, static_cast<std::int32_t>(number(&at.at(0))));
        EXPECT_EQ(out.cursor_col, number(&at.at(1)));
    }
    if (const auto* modes = expect.find("modes")) {
        const std::pair<const char*, bool> shown[] = {
            {"visible", out.cursor_visible},
            {"alternate", out.alternate},
            {"mouse", out.mouse_mode},
        };
        for (const auto& [key, value] : shown) {
            const auto* v = modes->find(key);
            const bool* b = v ? v->if_bool() : nullptr;
            if (b) {
                EXPECT_EQ(value, *b) << key;
            }
        }
    }
    const auto grid = columns(out);
    const auto& rows = array_of(expect.find("rows"));
    const auto& attrs = array_of(expect.find("attrs"));
    // The loop below indexes the grid and the lines by expected row, so the sizes must agree
    // first. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_EQ(rows.size(), out.rows);
    ASSERT_EQ(out.lines.size(), out.rows);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("row " + std::to_string(r));
        // A row is expected either as one string, compared with the whole line, or as a list with
        // one entry for each column.
        if (const auto* text = rows[r].find("text")) {
            EXPECT_EQ(out.lines[r], string_of(text));
        } else {
            const auto& cells = array_of(rows[r].find("cells"));
            ASSERT_EQ(cells.size(), out.cols);
            for (std::size_t c = 0; c < cells.size(); ++c) {
                if (cells[c].is_null()) continue;
                EXPECT_EQ(grid[r][c].text, string_of(&cells[c])) << "column " << c;
            }
        }
        if (r < attrs.size()) expect_attrs(grid[r], array_of(&attrs[r]));
    }
}

/// What two feeds of the same output must agree on.
void expect_same_screen(const SnapshotOut& a, const SnapshotOut& b) {
    EXPECT_EQ(a.lines, b.lines);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print both cell lists.
    EXPECT_TRUE(a.cells == b.cells);
    EXPECT_EQ(a.cursor_row, b.cursor_row);
    EXPECT_EQ(a.cursor_col, b.cursor_col);
    EXPECT_EQ(a.cursor_visible, b.cursor_visible);
    EXPECT_EQ(a.alternate, b.alternate);
    EXPECT_EQ(a.mouse_mode, b.mouse_mode);
    EXPECT_EQ(a.history, b.history);
    EXPECT_EQ(a.title, b.title);
}

// Returns null after recording a failure, so the caller must test the pointer. The clock is fixed
// at 0 to keep real time from making two models differ.
std::unique_ptr<model::Model> make_model(std::uint64_t cols, std::uint64_t rows) {
    auto m = model::Model::create(cols, rows, 1000);
    EXPECT_TRUE(m) << m.error();
    if (!m) return nullptr;
    (*m)->clock = [] { return std::uint64_t{0}; };
    return std::move(*m);
}

SnapshotOut snapshot(model::Model& m) {
    auto r = m.build_snapshot(std::nullopt, false, false);
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    // A result other than Built gives a default snapshot without a failure of its own; the
    // comparisons that follow have to notice it.
    auto* built = std::get_if<model::Built>(&*r);
    return built ? std::move(built->out) : SnapshotOut{};
}

/// A fixed seed for each recording, the same on every machine.
std::uint32_t seed_of(std::string_view name) {
    // This is the 32-bit FNV-1a hash; the unsigned arithmetic wraps by design. The loop reads
    // unsigned char so that bytes above 0x7f are not sign-extended.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

class Replay : public ::testing::TestWithParam<std::string> {};

// Two models receive the same bytes up to each checkpoint, one in a single feed and the other in
// random pieces. Only the whole one is compared with the expectation; the cut one is compared with
// the whole.
TEST_P(Replay, EveryCheckpointShowsThePeersScreenWholeOrCut) {
    const std::string name = GetParam();
    const std::string bytes = read_file(replay_dir / (name + ".bin"));
    const json::Value expect = read_json(replay_dir / (name + ".expect.json"));
    const auto& checkpoints = array_of(expect.find("checkpoints"));
    ASSERT_FALSE(checkpoints.empty());
    const std::uint64_t cols = number(expect.find("cols"));
    const std::uint64_t rows = number(expect.find("rows"));
    auto whole = make_model(cols, rows);
    auto cut = make_model(cols, rows);
    ASSERT_TRUE(whole && cut);

    // The generator's sequence is fixed by the standard, and plain remainders keep the piece sizes
    // the same with each library, so a failing cut can be repeated.
    std::mt19937 rng(seed_of(name));
    std::size_t at = 0;
    for (const auto& checkpoint : checkpoints) {
        const std::string label = string_of(checkpoint.find("label"));
        SCOPED_TRACE(name + " at " + label);
        const std::size_t end = number(checkpoint.find("offset"));
        ASSERT_LE(end, bytes.size());
        // Offsets may not go backwards: end - at is unsigned and would wrap to a huge length.
        ASSERT_LE(at, end);
        (void)whole->feed(std::string_view(bytes).substr(at, end - at));
        while (at < end) {
            // Mostly short pieces, so that sequences are often split, with some long runs.
            const std::size_t size = rng() % 4 == 0 ? 1 + rng() % 2048 : 1 + rng() % 16;
            // Clamping makes the cut model stop exactly at the checkpoint, where both snapshots
            // are taken.
            const std::size_t n = std::min(size, end - at);
            (void)cut->feed(std::string_view(bytes).substr(at, n));
            at += n;
        }
        const SnapshotOut a = snapshot(*whole);
        const SnapshotOut b = snapshot(*cut);
        expect_checkpoint(a, checkpoint);
        expect_same_screen(a, b);
    }
    // The last checkpoint must sit at the end of the recording, or trailing output would never be
    // replayed.
    EXPECT_EQ(at, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Recordings, Replay, ::testing::ValuesIn(recording_names()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "vim-split" becomes "vim_split". Two recordings that
                             // differ only in '-' and '_' would clash.
                             std::string id = info.param;
                             std::replace(id.begin(), id.end(), '-', '_');
                             return id;
                         });

// With no recordings the parameterized test has no cases and would check nothing, so an empty
// directory has to fail here.
TEST(Replay, RecordingsArePresent) {
    EXPECT_FALSE(recording_names().empty()) << replay_dir;
}

}  // namespace

// Snapshots merged the way the application merges them: a partial snapshot replaces its dirty
// rows (after its shift) and keeps the cells of the others, link indexes included, which are
// read through the newest link table. Used by tests and the model fuzzer to check partial
// snapshots against a full one of the same moment.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/core/snapshot.h"

namespace ombrix::model::testing {

struct MergedSnapshot {
    /// A cell as shown: its fields, with the link index replaced by the URL it names.
    struct Shown {
        CellOut cell;
        std::string url;
        bool operator==(const Shown&) const = default;
        friend void PrintTo(const Shown& s, std::ostream* os) {
            *os << "(" << s.cell.row << "," << s.cell.col << " '" << s.cell.text << "' fg "
                << std::hex << s.cell.fg << " bg " << s.cell.bg << std::dec << " flags "
                << s.cell.flags << " url '" << s.url << "')";
        }
    };

    std::vector<std::string> lines;
    std::vector<std::vector<CellOut>> cells;
    std::vector<std::string> links;

    /// Merges `s`; false (the merge left half done) when it is not a well-formed snapshot.
    [[nodiscard]] bool apply(const SnapshotOut& s) {
        if (!s.partial) {
            lines.assign(s.rows, "");
            cells.assign(s.rows, {});
        }
        if (s.shift) {
            const auto k = static_cast<std::size_t>(*s.shift);
            if (k == 0 || k >= lines.size()) return false;
            for (std::size_t i = 0; i + k < lines.size(); ++i) {
                lines[i] = lines[i + k];
                cells[i] = cells[i + k];
                for (auto& c : cells[i]) c.row = static_cast<std::int32_t>(i);
            }
        }
        std::vector<std::uint64_t> dirty;
        if (s.dirty) {
            dirty = *s.dirty;
        } else {
            for (std::uint64_t i = 0; i < s.rows; ++i) dirty.push_back(i);
        }
        if (dirty.size() != s.lines.size()) return false;
        for (std::size_t d = 0; d < dirty.size(); ++d) {
            if (dirty[d] >= lines.size() || (d > 0 && dirty[d] <= dirty[d - 1])) return false;
            lines[dirty[d]] = s.lines[d];
            cells[dirty[d]].clear();
        }
        for (const auto& c : s.cells) {
            if (c.row < 0 || static_cast<std::uint64_t>(c.row) >= s.rows) return false;
            if (c.link && *c.link >= s.links.size()) return false;
            cells[static_cast<std::size_t>(c.row)].push_back(c);
        }
        links = s.links;
        return true;
    }

    /// Every row's cells with their links read through the table.
    [[nodiscard]] std::vector<std::vector<Shown>> shown() const {
        std::vector<std::vector<Shown>> out(cells.size());
        for (std::size_t r = 0; r < cells.size(); ++r) {
            for (auto c : cells[r]) {
                std::string url =
                    c.link ? (*c.link < links.size() ? links[*c.link] : "<out of table>") : "";
                c.link.reset();
                out[r].push_back({c, url});
            }
        }
        return out;
    }
};

}  // namespace ombrix::model::testing

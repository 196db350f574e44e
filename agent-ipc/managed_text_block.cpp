/*
 * Finds, inserts, replaces and removes one marked block in configuration text, working on strings
 * in memory and never on files. Installing and removing both locate the block through body(),
 * which throws on damaged or duplicate markers, so doubtful text is rejected before any result is
 * built. The conflict check first takes the block out, then scans the remaining lines with simple
 * text rules while remembering the latest table header.
 */
#include "agent-ipc/managed_text_block.h"

#include <vector>

#include "agent-ipc/installer_support.h"

namespace ombrix::agent_ipc {

namespace {

constexpr std::string_view lineBreaks[] = {
    "\n", "\v", "\f", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
};

// Unicode white space that trimming removes besides the line breaks (category Zs and tab).
constexpr std::string_view spaces[] = {
    " ",
    "\t",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The returned views point into `text`, which must outlive them. The piece after the last break is
// added even when empty, so "a\nb\n" gives "a", "b" and "". A "\r\n" counts as two breaks and
// yields an extra empty line, which the conflict scan passes over.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 0;
        for (std::string_view brk : lineBreaks) {
            if (text.substr(i, brk.size()) == brk) {
                length = brk.size();
                break;
            }
        }
        if (length == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += length;
        start = i;
    }
    lines.push_back(text.substr(start));
    return lines;
}

std::string_view trimmed(std::string_view line) {
    // Removes one listed sequence from the chosen end and reports whether it found one. The loops
    // below repeat it until nothing matches, so mixed runs of white space go entirely.
    auto strip = [&](bool front) {
        for (std::string_view s : spaces) {
            if (front ? line.starts_with(s) : line.ends_with(s)) {
                front ? line.remove_prefix(s.size()) : line.remove_suffix(s.size());
                return true;
            }
        }
        for (std::string_view s : lineBreaks) {
            if (front ? line.starts_with(s) : line.ends_with(s)) {
                front ? line.remove_prefix(s.size()) : line.remove_suffix(s.size());
                return true;
            }
        }
        return false;
    };
    while (strip(true)) {
    }
    while (strip(false)) {
    }
    return line;
}

// Lets differently spaced or quoted keys compare equal: [ "mcp_servers" . 'ombrix' ] becomes
// [mcp_servers.ombrix]. Blanks inside values vanish too, so the result serves for comparison and
// not for output.
std::string compact(std::string_view line) {
    std::string out;
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '"' && c != '\'') out += c;
    }
    return out;
}

std::string withoutFirst(std::string_view text, std::string_view part) {
    std::string result(text);
    std::size_t at = result.find(part);
    if (at != std::string::npos) result.erase(at, part.size());
    return result;
}

}  // namespace

std::string ManagedTextBlock::startMarker() const {
    return "# >>> Ombrix (" + agent + ") >>>";
}

std::string ManagedTextBlock::endMarker() const {
    return "# <<< Ombrix (" + agent + ") <<<";
}

std::string ManagedTextBlock::block(std::string_view body) const {
    std::string text = startMarker();
    text += '\n';
    text += body;
    text += '\n';
    text += endMarker();
    return text;
}

std::optional<std::string> ManagedTextBlock::body(std::string_view text) const {
    std::string start = startMarker();
    std::string end = endMarker();
    std::size_t first_start = text.find(start);
    std::size_t first_end = text.find(end);
    if (first_start == std::string_view::npos && first_end == std::string_view::npos) {
        return std::nullopt;
    }
    // With both markers present, the end must come after the start. Otherwise the range to replace
    // or remove would be undefined.
    if (first_start == std::string_view::npos || first_end == std::string_view::npos ||
        first_start >= first_end) {
        detail::fail(
            "An incomplete Ombrix managed block was found; the configuration was left unchanged.");
    }
    // Each search resumes just past the first match, so any hit is a second marker. Picking one of
    // two blocks could destroy text that belongs to the user.
    if (text.find(start, first_start + start.size()) != std::string_view::npos ||
        text.find(end, first_end + end.size()) != std::string_view::npos) {
        detail::fail(
            "Duplicate Ombrix managed blocks were found; the configuration was left unchanged.");
    }
    // The length runs through the end marker: a start at 10 and a 23-byte end marker at 60 give 60
    // + 23 - 10 = 73 bytes.
    return std::string(text.substr(first_start, first_end + end.size() - first_start));
}

std::string ManagedTextBlock::installing(std::string_view new_body, std::string_view text) const {
    std::string replacement = block(new_body);
    if (std::optional<std::string> existing = body(text)) {
        std::string result(text);
        // The start marker is known to occur once, so this search can only land on the block
        // itself. The text on both sides keeps its bytes.
        result.replace(result.find(*existing), existing->size(), replacement);
        return result;
    }
    std::string result(text);
    // The text "a" becomes "a\n" and then "a\n\n" before the block, while empty text gets no
    // leading line feed at all.
    if (!result.empty() && !result.ends_with('\n')) result += '\n';
    if (!result.empty()) result += '\n';
    result += replacement;
    result += '\n';
    return result;
}

std::string ManagedTextBlock::removing(std::string_view text) const {
    std::optional<std::string> existing = body(text);
    return existing ? withoutFirst(text, *existing) : std::string(text);
}

bool ManagedTextBlock::conflictsWithGrokServer(std::string_view text) const {
    // The managed block may define this very server, so it must not count as a conflict. Damaged
    // markers make this call throw.
    std::string outside = removing(text);
    std::string table;
    for (std::string_view raw : splitLines(outside)) {
        std::string_view line = trimmed(raw);
        if (line.starts_with('#')) continue;
        std::string c = compact(line);
        if (c.starts_with('[')) {
            // Drops a trailing comment, so "[mcp_servers] # mine" still compares as [mcp_servers].
            // Without a '#', find returns npos and substr keeps the whole line.
            std::string header = c.substr(0, c.find('#'));
            if (header == "[[mcp_servers]]" || header == "[mcp_servers.ombrix]" ||
                header == "[[mcp_servers.ombrix]]" || header.starts_with("[mcp_servers.ombrix.") ||
                header.starts_with("[[mcp_servers.ombrix.")) {
                return true;
            }
            table = header;
            continue;
        }
        if (c.starts_with("mcp_servers.ombrix=") || c.starts_with("mcp_servers.ombrix."))
            return true;
        // A bare key belongs to the server table only while [mcp_servers] is the current header.
        // Requiring '=' or '.' after the name keeps a key such as ombrix2 from matching.
        if (table == "[mcp_servers]" && (c.starts_with("ombrix=") || c.starts_with("ombrix."))) {
            return true;
        }
        // An empty `table` means no header has been seen yet. A whole-table assignment there
        // counts as a conflict whatever it holds, because its value is not parsed.
        if (table.empty() && c.starts_with("mcp_servers=")) return true;
    }
    return false;
}

}  // namespace ombrix::agent_ipc

/*
 * Answers a palette query by asking the engine and checking its whole reply, or by matching
 * built-in titles when any step of that throws. A search trims and caps the query, sends it
 * through the stored request and decodes the reply into descriptors, which must all pass before
 * one is returned. Both paths use the same capped query. The warning is cleared only after a
 * complete decode, so it tells which path gave the latest list.
 */
#include "app/commands/CommandProvider.h"

#include <set>

#include "app/base/text.h"
#include "app/bridge/CoreBridge.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

namespace {

bool withinCharacters(std::string_view text, std::size_t limit) {
    return text::characterCount(text) <= limit;
}

// Only the title must be non-empty; a descriptor without a shortcut or keywords passes. All
// lengths and the keyword count are checked before the texts are scanned for control characters.
bool descriptorValid(const CommandDescriptor& d) {
    // In the order the texts are examined: the title, the shortcut, then the keywords.
    if (d.title.empty() || !withinCharacters(d.title, CommandProvider::maxTitleCharacters))
        return false;
    if (!withinCharacters(d.shortcut, CommandProvider::maxShortcutCharacters)) return false;
    if (d.keywords.size() > CommandProvider::maxKeywords) return false;
    for (const std::string& k : d.keywords) {
        if (!withinCharacters(k, CommandProvider::maxKeywordCharacters)) return false;
    }
    if (text::containsControl(d.title) || text::containsControl(d.shortcut)) return false;
    for (const std::string& k : d.keywords) {
        if (text::containsControl(k)) return false;
    }
    return true;
}

CommandDescriptor decodeDescriptor(const app_json::Value& value) {
    return CommandDescriptor{
        .id = nativeCommandFromJSON(app_json::member<app_json::Value>(value, "id")),
        .title = app_json::member<std::string>(value, "title"),
        .shortcut = app_json::member<std::string>(value, "shortcut"),
        .keywords = app_json::member<std::vector<std::string>>(value, "keywords"),
    };
}

}  // namespace

CommandProvider::CommandProvider(Request request) : request_(std::move(request)) {
    // Calling an empty std::function throws, which would make each search fall back, so the
    // default is put in place once here.
    if (!request_) request_ = [](const app_json::Value& r) { return CoreBridge::call(r); };
}

std::string CommandProvider::cappedQuery(std::string_view query) {
    std::string_view trimmed = text::trimmingWhiteSpaceAndLineBreaks(query);
    if (trimmed.size() <= maxQueryBytes) return std::string(trimmed);
    // Reading trimmed[end] stays in range because the text is longer than the limit. With 511
    // ASCII bytes followed by a two-byte scalar, byte 512 is a continuation byte, so the cut moves
    // back to 511.
    std::size_t end = maxQueryBytes;
    // Back off continuation bytes so that a scalar straddling the limit is dropped whole.
    while (end > 0 && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) --end;
    return std::string(trimmed.substr(0, end));
}

std::vector<CommandDescriptor> CommandProvider::decode(std::string_view reply) {
    // The size is checked first so that an oversized reply is never parsed.
    if (reply.size() > maxReplyBytes) throw OmbrixError("Palette response too large");
    const app_json::Value envelope = app_json::parse(reply);
    const auto version = app_json::member<std::int64_t>(envelope, "version");
    const auto list = app_json::member<std::vector<app_json::Value>>(envelope, "commands");
    std::vector<CommandDescriptor> commands;
    commands.reserve(list.size());
    for (const app_json::Value& item : list) commands.push_back(decodeDescriptor(item));

    std::set<NativeCommand> ids;
    for (const CommandDescriptor& d : commands) ids.insert(d.id);
    // The set drops repeated ids, so three commands of which two share an id give 2 against 3 and
    // the reply is refused. An empty list passes: it is an answer, and search does not fall back
    // for it.
    if (version != 1 || commands.size() > maxDescriptors || ids.size() != commands.size())
        throw OmbrixError("Invalid palette schema");
    for (const CommandDescriptor& d : commands) {
        if (!descriptorValid(d)) throw OmbrixError("Invalid palette descriptor");
    }
    return commands;
}

std::vector<CommandDescriptor> CommandProvider::fallback(std::string_view cappedQuery) {
    const std::string needle = text::lowercased(cappedQuery);
    std::vector<CommandDescriptor> out;
    for (NativeCommand command : allNativeCommands()) {
        const std::string_view name = title(command);
        // Both sides are lowercased, so "TAB" finds a title that holds "Tab".
        if (!needle.empty() && text::lowercased(name).find(needle) == std::string::npos) continue;
        out.push_back({.id = command, .title = std::string(name), .shortcut = {}, .keywords = {}});
    }
    return out;
}

std::vector<CommandDescriptor> CommandProvider::search(std::string_view query) {
    const std::string capped = cappedQuery(query);
    try {
        const Data reply = request_({{"op", "command_palette"}, {"query", capped}});
        auto commands = decode(reply.view());
        warning_.reset();
        return commands;
    } catch (...) {
        // Whatever failed, the palette still lists commands; the notice says why they differ.
        warning_ = std::string(fallbackNotice);
        return fallback(capped);
    }
}

}  // namespace ombrix::app

/*
 * Checks the command palette's provider from engine reply to displayed row. The helpers build JSON
 * replies, and a scripted engine hands them to a provider while recording what was asked, so tests
 * can vary the reply and look at the entries, the warning and the request sent. Replies outside
 * the schema or its limits must give the built-in list plus a notice, and a later good reply must
 * clear that notice. The last tests use a default-constructed provider, which reaches the linked
 * engine, so their expectations depend on its real catalogue.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/commands/CommandProvider.h"
#include "app/commands/PaletteRowText.h"

namespace {

using ombrix::app::CommandDescriptor;
using ombrix::app::CommandProvider;
using ombrix::app::Data;
using ombrix::app::NativeCommand;
namespace app = ombrix::app;
namespace app_json = ombrix::app_json;

// Valid in every field by default, so a row that alters one field falls back because of that field
// alone.
app_json::Value descriptor(std::string_view id, std::string title = "Title") {
    return {{"id", id}, {"title", title}, {"shortcut", "\u2318C"}, {"keywords", {"word"}}};
}

// Starts from an explicit array so that no commands still gives a list; the "empty list" row
// expects zero entries, not a fall back.
app_json::Value reply(std::vector<app_json::Value> commands) {
    app_json::Value list = app_json::Value::array();
    for (auto& c : commands) list.push_back(std::move(c));
    return {{"version", 1}, {"commands", std::move(list)}};
}

// `count` must not exceed the number of native commands, as the index is not checked; the tests
// ask for 29, the whole list.
std::vector<app_json::Value> distinctDescriptors(std::size_t count) {
    std::vector<app_json::Value> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(descriptor(app::rawValue(app::allNativeCommands()[i])));
    return out;
}

// `times` counts copies of `unit`, not bytes: a three-byte unit repeated 80 times gives 240 bytes.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

/// A provider whose engine answers with `text` and records each request.
struct Scripted {
    explicit Scripted(std::string reply) : text(std::move(reply)) {}
    std::string text;
    std::vector<app_json::Value> sent;
    // The callback holds this object's address, so a Scripted must stay where it was built. It
    // ignores the query and gives the same text to every search.
    CommandProvider provider{[this](const app_json::Value& request) {
        sent.push_back(request);
        return Data(text);
    }};
};

// One row per reply shape: what the provider makes of it (how many entries the engine's reply
// gives, or a fall back to the built-in list).
TEST(CommandProvider, DecodesValidRepliesAndFallsBackOnEveryOtherShape) {
    const std::string valid = reply({descriptor("copy")}).dump();
    // Trailing spaces are legal JSON whitespace, so only the byte count changes. `size` must be at
    // least the length of `valid`, or the unsigned subtraction wraps.
    auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
    // Alters only the first of two descriptors. An accepted change therefore gives 2 entries, and
    // a rejected one shows that a single bad descriptor discards the whole reply, the good "paste"
    // included.
    auto with = [](std::function<void(app_json::Value&)> change) {
        app_json::Value r = reply({descriptor("copy"), descriptor("paste")});
        change(r["commands"][0]);
        return r.dump();
    };
    // Eighty of these are 160 scalars and 240 bytes, yet the title row expects them to pass: the
    // limit of 80 counts characters as a reader sees them.
    const std::string combiningE = "e\u0301";  // one character of two scalars
    struct Case {
        const char* name;
        std::string reply;
        int entries;  // -1: falls back
    };
    const Case cases[] = {
        {"one descriptor", valid, 1},
        {"exactly 65,536 bytes", padded(65'536), 1},
        {"65,537 bytes", padded(65'537), -1},
        {"empty list", reply({}).dump(), 0},
        {"unknown keys ignored",
         R"({"version":1,"extra":true,"commands":[{"id":"copy","title":"T","shortcut":"",)"
         R"("keywords":[],"more":1}]})",
         1},
        {"every command once", reply(distinctDescriptors(29)).dump(), 29},
        {"version 2", R"({"version":2,"commands":[]})", -1},
        {"version missing", R"({"commands":[]})", -1},
        {"65 descriptors",
         [] {
             // The catalogue has only 29 commands, so 36 more copies of "copy" bring the list to
             // 65.
             auto list = distinctDescriptors(29);
             while (list.size() < 65) list.push_back(descriptor("copy"));
             return reply(list).dump();
         }(),
         -1},
        {"two copies", reply({descriptor("copy"), descriptor("copy")}).dump(), -1},
        {"id naming no command", with([](auto& d) { d["id"] = "copy-all"; }), -1},
        {"no keywords key", with([](auto& d) { d.erase("keywords"); }), -1},
        {"keywords not strings", with([](auto& d) { d["keywords"] = {1}; }), -1},
        {"title of 80 characters", with([&](auto& d) { d["title"] = repeated(combiningE, 80); }),
         2},
        {"title of 81 characters", with([&](auto& d) { d["title"] = repeated("t", 81); }), -1},
        {"empty title", with([](auto& d) { d["title"] = ""; }), -1},
        {"shortcut of 32 characters", with([](auto& d) { d["shortcut"] = repeated("s", 32); }), 2},
        {"shortcut of 33 characters", with([](auto& d) { d["shortcut"] = repeated("s", 33); }), -1},
        {"16 keywords", with([](auto& d) { d["keywords"] = std::vector<std::string>(16, "k"); }),
         2},
        {"17 keywords", with([](auto& d) { d["keywords"] = std::vector<std::string>(17, "k"); }),
         -1},
        {"keyword of 64 characters", with([](auto& d) { d["keywords"] = {repeated("k", 64)}; }), 2},
        {"keyword of 65 characters", with([](auto& d) { d["keywords"] = {repeated("k", 65)}; }),
         -1},
        {"tab in a keyword", with([](auto& d) { d["keywords"] = {"a\tb"}; }), -1},
        {"zero-width joiner in a title", with([](auto& d) { d["title"] = "a\u200Db"; }), -1},
        {"line feed in a shortcut", with([](auto& d) { d["shortcut"] = "\u2318\n"; }), -1},
        {"not JSON", "{\"version\":1,", -1},
        {"commands not a list", R"({"version":1,"commands":{}})", -1},
        {"not an object", "[]", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each row, so a warning left by one reply cannot reach the next.
        Scripted engine(c.reply);
        const auto entries = engine.provider.search("copy");
        if (c.entries < 0) {
            EXPECT_EQ(engine.provider.warning(), std::string(CommandProvider::fallbackNotice));
            EXPECT_EQ(entries, CommandProvider::fallback("copy"));
        } else {
            // The missing warning is what tells an accepted empty list from a fall back. The row
            // with 29 entries also shows that the provider does not filter the engine's reply by
            // the query "copy".
            EXPECT_EQ(engine.provider.warning(), std::nullopt);
            EXPECT_EQ(entries.size(), static_cast<std::size_t>(c.entries));
        }
    }
}

TEST(CommandProvider, DecodeNamesTheLimitThatFailed) {
    // Only an OmbrixError is turned into its sentence; another exception type escapes and fails
    // the test.
    auto sentence = [](const std::string& text) -> std::string {
        try {
            (void)CommandProvider::decode(text);
        } catch (const app::OmbrixError& e) {
            return e.what();
        }
        return "(no failure)";
    };
    // Spaces alone are not JSON either, so getting the size sentence shows that the length is
    // checked before parsing.
    EXPECT_EQ(sentence(std::string(65'537, ' ')), "Palette response too large");
    EXPECT_EQ(sentence(R"({"version":2,"commands":[]})"), "Invalid palette schema");
    EXPECT_EQ(sentence(reply({descriptor("copy", "")}).dump()), "Invalid palette descriptor");
    const auto entries = CommandProvider::decode(reply({descriptor("split", "Split")}).dump());
    EXPECT_EQ(
        entries,
        (std::vector<CommandDescriptor>{{NativeCommand::Split, "Split", "\u2318C", {"word"}}}));
}

TEST(CommandProvider, SendsTheTrimmedQueryCutOnAScalarBoundary) {
    struct Case {
        std::string query;
        std::string sent;
    };
    const std::string euro = "\u20AC";  // three bytes
    // The cut is at 512 bytes, after trimming. With 510 letters the euro sign would end at byte
    // 513, so it is dropped whole and the "b" after it is not pulled forward; with 509 it ends
    // exactly at 512 and stays.
    const Case cases[] = {
        {" \n\t \r\n", ""},
        {"  split  \n", "split"},
        {repeated("a", 600), repeated("a", 512)},
        {repeated("a", 510) + euro + "b", repeated("a", 510)},
        {repeated("a", 509) + euro + "b", repeated("a", 509) + euro},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        Scripted engine(reply({}).dump());
        (void)engine.provider.search(c.query);
        // Must stop the test on failure, because the next line indexes the first request.
        ASSERT_EQ(engine.sent.size(), 1u);
        // Compares the whole object, so an extra key in the request fails too.
        EXPECT_EQ(engine.sent[0], (app_json::Value{{"op", "command_palette"}, {"query", c.sent}}));
    }
}

TEST(CommandProvider, TheFallbackMatchesTitlesIgnoringCaseAndASuccessClearsTheWarning) {
    bool failing = true;
    // `failing` is captured by reference, so the same provider can first lose its engine and then
    // get it back.
    CommandProvider provider([&](const app_json::Value&) -> Data {
        if (failing) throw std::runtime_error("engine gone");
        return Data(reply({descriptor("find")}).dump());
    });
    const auto found = provider.search("FIND");
    std::vector<NativeCommand> ids;
    for (const auto& d : found) {
        ids.push_back(d.id);
        EXPECT_EQ(d.shortcut, "");
        EXPECT_TRUE(d.keywords.empty());
        EXPECT_EQ(d.title, app::title(d.id));
    }
    // The order counts as well as the set.
    EXPECT_EQ(ids, (std::vector{NativeCommand::Find, NativeCommand::FindNext,
                                NativeCommand::FindPrevious, NativeCommand::FindAll}));
    EXPECT_EQ(provider.warning(), std::string(CommandProvider::fallbackNotice));
    // Still failing here: a blank query trims to nothing and matches every built-in title.
    EXPECT_EQ(provider.search("  ").size(), 29u);

    failing = false;
    EXPECT_EQ(provider.search("find").size(), 1u);
    EXPECT_EQ(provider.warning(), std::nullopt);
}

TEST(CommandProvider, TheLinkedEngineRanksTheCatalogue) {
    CommandProvider provider;
    const auto all = provider.search("");
    EXPECT_EQ(provider.warning(), std::nullopt);
    ASSERT_EQ(all.size(), 29u);
    const auto found = provider.search("find");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().id, NativeCommand::Find);
    EXPECT_EQ(found.front().shortcut, "\u2318F");
    // The engine refuses a query over 512 bytes; the cut keeps it within.
    (void)provider.search(repeated("z", 600));
    // search() does not throw when the engine refuses a query, so a refusal would show only as
    // this warning.
    EXPECT_EQ(provider.warning(), std::nullopt);
}

// Rows show the key pressed on this system, not the catalogue's symbols converted one by one:
// Find Previous's "⌘⇧G" would read as Find Next's key.
TEST(PaletteRowText, RowsShowTheLinuxKeyOfTheEnginesShortcut) {
    CommandProvider provider;
    // Looks the command up in the engine's full list, which a blank query returns.
    auto entry = [&](NativeCommand id) {
        for (const auto& d : provider.search(""))
            if (d.id == id) return d;
        // Records the failure without stopping; the empty descriptor then lets the remaining rows
        // run.
        ADD_FAILURE() << app::rawValue(id);
        return CommandDescriptor{id, "", "", {}};
    };
    struct Case {
        NativeCommand id;
        const char* engineShortcut;
        const char* shown;
        const char* label;
    };
    const Case cases[] = {
        {NativeCommand::FindPrevious, "\u2318\u21E7G", "Ctrl+Shift+H",
         "Find Previous, Ctrl+Shift+H"},
        {NativeCommand::ToggleFullScreen, "\u2303\u2318F", "F11", "Toggle Full Screen, F11"},
        {NativeCommand::NewWindow, "\u2318N", "Ctrl+Shift+N", "New Window, Ctrl+Shift+N"},
        {NativeCommand::NextPane, "\u2325\u2318\u2192", "Ctrl+Shift+Alt+Right",
         "Focus Next Pane, Ctrl+Shift+Alt+Right"},
        {NativeCommand::QuickTerminal, "", "", "Toggle Quick Terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(app::rawValue(c.id));
        const auto d = entry(c.id);
        // Pins the engine's symbols first, so a changed catalogue shows up here and not as a
        // puzzling key text below.
        EXPECT_EQ(d.shortcut, c.engineShortcut);
        EXPECT_EQ(app::paletteShortcutText(d), c.shown);
        EXPECT_EQ(app::paletteAccessibleLabel(d), c.label);
    }
    // The built-in entry has no shortcut, so its label is the bare title, although the engine's
    // entry for the same command reads "New Window, Ctrl+Shift+N".
    const auto fallbackRow = CommandProvider::fallback("New Window").front();
    EXPECT_EQ(app::paletteAccessibleLabel(fallbackRow), "New Window");
}

}  // namespace

/*
 * Checks how JSON text becomes a typed request, and the exact words of each refusal. A request is
 * either an object with an `op` key or an array that starts with the operation's name, and a table
 * feeds both forms through `decode` and expects the same fields. Refusals fall into two stages:
 * faults in the syntax, the outer value or the operation carry a line and column, while faults in
 * the operation's own fields carry none. The last test holds the direct reader for frequent
 * requests to the results of the full reader.
 */
#include "engine/core/request.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace ombrix::request {
namespace {

using R = Request;

// Text that decodes although it should not comes back as "decoded close" or the like, so the
// failed comparison names the operation it was taken for.
std::string refusal(std::string_view text) {
    auto r = decode(text);
    return r ? std::string("decoded ") + std::string(r->op()) : r.error().text();
}

// Builds the list that an unknown operation's message ends with, in the form "`version`,
// `command_palette`, ...". Taking it from op_names keeps the expected messages right when an
// operation is added.
std::string all_ops() {
    std::string out;
    for (std::size_t i = 0; i < R::operation_count; ++i) {
        if (i > 0) out += ", ";
        out.append("`").append(R::op_names[i]).append("`");
    }
    return out;
}

// One request written in both forms. The same check runs on each decoded result, so a field that
// only one form reads correctly is caught.
struct FormCase {
    const char* object;
    const char* positional;
    std::function<void(const Request&)> check;
};

// The table follows the order of R::op_names, since a row's position is compared with the
// request's index. A new operation needs a row at the matching place.
TEST(Request, DecodesEveryOperationFromBothForms) {
    const FormCase cases[] = {
        {R"({"op":"version"})", R"(["version"])",
         [](const R& r) { EXPECT_TRUE(r.get<R::Version>()); }},
        {R"({"op":"command_palette","query":"new tab"})", R"(["command_palette","new tab"])",
         [](const R& r) { EXPECT_EQ(r.get<R::CommandPalette>()->query, "new tab"); }},
        {R"({"op":"create","cols":80,"rows":24,"shell":"/bin/sh","cwd":null,"headless":true,
            "scrollback":100,"shell_integration_dir":"/d","folder_history":false,"restored_text":"x"})",
         R"(["create",80,24,"/bin/sh",null,true,100,"/d",false,"x"])",
         [](const R& r) {
             // get yields a pointer that is null when the request holds another operation. The
             // ASSERT after it leaves only this lambda; the loop goes on.
             const auto* c = r.get<R::Create>();
             ASSERT_TRUE(c);
             EXPECT_EQ(c->cols, 80u);
             EXPECT_EQ(c->rows, 24u);
             EXPECT_EQ(c->shell, "/bin/sh");
             // An explicit null reads as no value. The positional form needs that null to hold the
             // place, because the later fields are found by position.
             EXPECT_EQ(c->cwd, std::nullopt);
             EXPECT_EQ(c->headless, true);
             EXPECT_EQ(c->scrollback, 100u);
             EXPECT_EQ(c->shell_integration_dir, "/d");
             EXPECT_EQ(c->folder_history, false);
             EXPECT_EQ(c->restored_text, "x");
         }},
        {R"({"op":"control_acquire","id":3,"actor":"agent"})", R"(["control_acquire",3,"agent"])",
         [](const R& r) { EXPECT_EQ(r.get<R::ControlAcquire>()->actor, "agent"); }},
        {R"({"op":"control_release","id":3,"lease":9})", R"(["control_release",3,9])",
         [](const R& r) { EXPECT_EQ(r.get<R::ControlRelease>()->lease, 9u); }},
        {R"({"op":"control_reclaim","id":3})", R"(["control_reclaim",3])",
         [](const R& r) { EXPECT_TRUE(r.get<R::ControlReclaim>()); }},
        {R"({"op":"command_authorize","id":3,"lease":9,"command":"ls","expected_cwd":"/tmp"})",
         R"(["command_authorize",3,9,"ls","/tmp"])",
         [](const R& r) {
             const auto* a = r.get<R::CommandAuthorize>();
             ASSERT_TRUE(a);
             EXPECT_EQ(a->lease, 9u);
             EXPECT_EQ(a->command, "ls");
             EXPECT_EQ(a->expected_cwd, "/tmp");
         }},
        {R"({"op":"command_execute","id":3,"lease":9,"authorization":11,"command":"ls"})",
         R"(["command_execute",3,9,11,"ls"])",
         [](const R& r) {
             const auto* e = r.get<R::CommandExecute>();
             ASSERT_TRUE(e);
             EXPECT_EQ(e->lease, 9u);
             EXPECT_EQ(e->authorization, 11u);
             EXPECT_EQ(e->command, "ls");
         }},
        {R"({"op":"command_deny","id":3,"lease":9})", R"(["command_deny",3,9])",
         [](const R& r) { EXPECT_EQ(r.get<R::CommandDeny>()->lease, 9u); }},
        {R"({"op":"control_audit","id":3,"after":4})", R"(["control_audit",3,4])",
         [](const R& r) { EXPECT_EQ(r.get<R::ControlAudit>()->after, 4u); }},
        {R"({"op":"command_history","id":3})", R"(["command_history",3,null])",
         [](const R& r) { EXPECT_EQ(r.get<R::CommandHistory>()->after, std::nullopt); }},
        {R"({"op":"shell_state","id":3})", R"(["shell_state",3])",
         [](const R& r) { EXPECT_TRUE(r.get<R::ShellState>()); }},
        {R"({"op":"recent_text","id":3})", R"(["recent_text",3])",
         [](const R& r) { EXPECT_TRUE(r.get<R::RecentText>()); }},
        {R"({"op":"command_output","id":3,"command_id":5})", R"(["command_output",3,5])",
         [](const R& r) { EXPECT_EQ(r.get<R::CommandOutput>()->command_id, 5u); }},
        {R"({"op":"close","id":3})", R"(["close",3])",
         [](const R& r) { EXPECT_TRUE(r.get<R::Close>()); }},
        {R"({"op":"snapshot","id":3,"since":18446744073709551615,"compact":true,"allow_shift":false,"cells":"binary"})",
         R"(["snapshot",3,18446744073709551615,true,false,"binary"])",
         [](const R& r) {
             const auto* s = r.get<R::Snapshot>();
             ASSERT_TRUE(s);
             // This is 2^64 - 1, the largest u64. A reader that went through double would round
             // it, so the exact match shows it was read as an integer.
             EXPECT_EQ(s->since, 18446744073709551615u);
             EXPECT_EQ(s->compact, true);
             EXPECT_EQ(s->allow_shift, false);
             EXPECT_EQ(s->cells, "binary");
         }},
        {R"({"op":"input","id":3,"text":"a\u0000b","paste":true})",
         R"(["input",3,"a\u0000b",true])",
         [](const R& r) {
             EXPECT_EQ(r.get<R::Input>()->text, std::string("a\0b", 3));
             EXPECT_EQ(r.get<R::Input>()->paste, true);
         }},
        {R"({"op":"input_bytes","id":3,"bytes":[27,91,255]})", R"(["input_bytes",3,[27,91,255]])",
         [](const R& r) {
             // The bytes travel as numbers, so 255 arrives intact although it is not valid UTF-8
             // by itself. The extra parentheses keep the macro from splitting the braces at their
             // commas.
             EXPECT_EQ(r.get<R::InputBytes>()->bytes, (std::vector<std::uint8_t>{27, 91, 255}));
         }},
        {R"({"op":"feed","id":3,"text":"hi"})", R"(["feed",3,"hi"])",
         [](const R& r) { EXPECT_EQ(r.get<R::Feed>()->text, "hi"); }},
        {R"({"op":"resize","id":3,"cols":100,"rows":30})", R"(["resize",3,100,30])",
         [](const R& r) {
             EXPECT_EQ(r.get<R::Resize>()->cols, 100u);
             EXPECT_EQ(r.get<R::Resize>()->rows, 30u);
         }},
        {R"({"op":"scroll","id":3,"lines":-2147483648})", R"(["scroll",3,-2147483648])",
         [](const R& r) { EXPECT_EQ(r.get<R::Scroll>()->lines, -2147483647 - 1); }},
        {R"({"op":"cell_size","id":3,"width":9,"height":4294967295})",
         R"(["cell_size",3,9,4294967295])",
         [](const R& r) {
             EXPECT_EQ(r.get<R::CellSize>()->width, 9u);
             // The height is 2^32 - 1, the largest u32; one more is refused in the tests below.
             EXPECT_EQ(r.get<R::CellSize>()->height, 4294967295u);
         }},
        {R"({"op":"select","id":3,"start_row":1,"start_col":2,"end_row":3,"end_col":4})",
         R"(["select",3,1,2,3,4])",
         [](const R& r) {
             const auto* s = r.get<R::Select>();
             ASSERT_TRUE(s);
             EXPECT_EQ(s->start_row, 1u);
             EXPECT_EQ(s->start_col, 2u);
             EXPECT_EQ(s->end_row, 3u);
             EXPECT_EQ(s->end_col, 4u);
         }},
        {R"({"op":"find","id":3})", R"(["find",3])",
         [](const R& r) {
             // Both forms give only the id here. The missing text, direction and clear take their
             // defaults, and the array may simply end early because these are its last elements.
             const auto* f = r.get<R::Find>();
             ASSERT_TRUE(f);
             EXPECT_EQ(f->text, "");
             EXPECT_EQ(f->direction, std::nullopt);
             EXPECT_FALSE(f->clear);
         }},
        {R"({"op":"find_matches","id":3,"text":"x","limit":2,"before_row_id":5,"before_generation":6,"max_lines":7})",
         R"(["find_matches",3,"x",2,5,6,7])",
         [](const R& r) {
             const auto* f = r.get<R::FindMatches>();
             ASSERT_TRUE(f);
             EXPECT_EQ(f->text, "x");
             EXPECT_EQ(f->limit, 2u);
             EXPECT_EQ(f->before_row_id, 5u);
             EXPECT_EQ(f->before_generation, 6u);
             EXPECT_EQ(f->max_lines, 7u);
         }},
        {R"({"op":"find_reveal","id":3,"row_id":5,"generation":6,"col":1,"end_col":2})",
         R"(["find_reveal",3,"",5,6,1,2])",
         [](const R& r) {
             // The object leaves out the text, while the array must pass "" in its place to reach
             // row_id. Both have to end with the same empty text.
             const auto* f = r.get<R::FindReveal>();
             ASSERT_TRUE(f);
             EXPECT_EQ(f->text, "");
             EXPECT_EQ(f->row_id, 5u);
             EXPECT_EQ(f->generation, 6u);
             EXPECT_EQ(f->col, 1u);
             EXPECT_EQ(f->end_col, 2u);
         }},
        {R"({"op":"chrome","id":3,"status":{"text":"hi","tone":"info"},"mark":2,"progress":0.5,
            "sprite":{"w":1,"h":1,"frames":["AAAAAA=="]}})",
         R"(["chrome",3,false,["hi","info",null],2,0.5,[1,1,["AAAAAA=="],null,null,null,null,null,null]])",
         [](const R& r) {
             // The array form applies to nested values too: the status is a list of three and the
             // sprite a list of nine, with null for each part the object leaves out.
             const auto* c = r.get<R::Chrome>();
             ASSERT_TRUE(c);
             EXPECT_FALSE(c->input.clear);
             ASSERT_TRUE(c->input.status);
             EXPECT_EQ(c->input.status->text, "hi");
             // The number is typed as std::uint8_t so that the expected MarkInput holds that
             // alternative; the comparison covers the alternative as well as the value.
             EXPECT_EQ(c->input.mark, chrome::MarkInput(std::uint8_t{2}));
             EXPECT_EQ(c->input.progress, chrome::ProgressInput(0.5));
             ASSERT_TRUE(c->input.sprite);
             EXPECT_EQ(c->input.sprite->frames, std::vector<std::string>{"AAAAAA=="});
         }},
        {R"({"op":"program_chrome","id":3,"enabled":true})", R"(["program_chrome",3,true])",
         [](const R& r) { EXPECT_TRUE(r.get<R::ProgramChrome>()->enabled); }},
        {R"({"op":"theme","id":3,"foreground":1,"cursor":null,"ansi":[0,16777215]})",
         R"(["theme",3,1,null,null,[0,16777215]])",
         [](const R& r) {
             const auto* t = r.get<R::Theme>();
             ASSERT_TRUE(t);
             EXPECT_EQ(t->foreground, 1u);
             // The object omits the background and the array passes null for it; both must read as
             // no value.
             EXPECT_EQ(t->background, std::nullopt);
             EXPECT_EQ(t->cursor, std::nullopt);
             EXPECT_EQ(t->ansi, (std::vector<std::uint32_t>{0, 16777215}));
         }},
        {R"({"op":"notify_fd","id":3})", R"(["notify_fd",3])",
         [](const R& r) { EXPECT_TRUE(r.get<R::NotifyFd>()); }},
    };
    // Ties the table to the operations: adding one without a row fails here, before any index is
    // compared.
    ASSERT_EQ(std::size(cases), R::operation_count);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        for (const char* text : {cases[i].object, cases[i].positional}) {
            SCOPED_TRACE(text);
            const auto r = decode(text);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->index(), i);
            EXPECT_EQ(r->op(), R::op_names[i]);
            // The first three operations, version, command_palette and create, carry no session
            // id. The rows after them all use id 3.
            EXPECT_EQ(r->id(), i < 3 ? std::nullopt : std::optional<std::uint64_t>(3));
            cases[i].check(*r);
        }
    }
}

// The strings are owned because some expected messages are joined at run time from all_ops().
struct RefusalCase {
    std::string text;
    std::string error;
};

// Compares the complete message, position included, and keeps going after a mismatch, so one run
// reports every wrong row.
void expect_refusals(std::span<const RefusalCase> cases) {
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text), c.error);
    }
}

// These faults are found while the text is read from left to right, and the first one met is
// reported with its position. A syntax fault late in the text still comes before an unknown field
// earlier in it, since fields are examined only once the whole value has been read.
TEST(Request, RefusesTheOuterValueAndTheOperationWithPositions) {
    const RefusalCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {"5",
         "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
        {"\"close\"",
         "invalid type: string \"close\", expected internally tagged enum Request at line 1 column "
         "7"},
        {"null", "invalid type: null, expected internally tagged enum Request at line 1 column 4"},
        {"{}", "missing field `op` at line 1 column 2"},
        {"{\"id\":7}", "missing field `op` at line 1 column 8"},
        {"[]", "missing field `op` at line 1 column 2"},
        {R"({"op":"Close","id":7})",
         "unknown variant `Close`, expected one of " + all_ops() + " at line 1 column 13"},
        {R"(["nope"])",
         "unknown variant `nope`, expected one of " + all_ops() + " at line 1 column 7"},
        {R"({"op":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":null})", "invalid type: null, expected variant identifier at line 1 column 10"},
        {R"({"op":["close"]})",
         "invalid type: sequence, expected variant identifier at line 1 column 6"},
        {R"({"op":{}})", "invalid type: map, expected variant identifier at line 1 column 6"},
        {R"({"op":"close","op":"close","id":1})", "duplicate field `op` at line 1 column 18"},
        // The first fault in the text wins, whether it is the operation or the syntax.
        {R"({"id":"x","op":"nope","id" 1})",
         "unknown variant `nope`, expected one of " + all_ops() + " at line 1 column 21"},
        {R"({"id" 1,"op":"nope"})", "expected `:` at line 1 column 7"},
        {R"({"op":"close","id":7)", "EOF while parsing an object at line 1 column 20"},
        {R"({"op":"close","id":7}x)", "trailing characters at line 1 column 22"},
        {R"({"op":"close","id":7}{"op":"close","id":7})",
         "trailing characters at line 1 column 22"},
        {"{\"op\":\"close\",\n\"id\":tru}", "expected ident at line 2 column 9"},
        {"[\"close\" 7]", "expected `,` or `]` at line 1 column 10"},
        // Stage 1 errors win over stage 2 errors.
        {R"({"x":1,"op":"close","id":7)", "EOF while parsing an object at line 1 column 26"},
    };
    expect_refusals(cases);
}

// Here the text is sound JSON with a known operation, and the fault lies in its fields. Pairs are
// examined in document order, so a bad id before an unknown key is reported first, and a missing
// field is reported only when all pairs have passed.
TEST(Request, RefusesKeysAndValuesWithoutPositions) {
    // An integer outside the range is an invalid value, while a number that is not an integer is
    // an invalid type. 2^64 and -0 count as floating point and so fall under the second. Null is
    // refused where a field has a default but is not optional, as with `clear` in find. Array
    // lengths leave out the operation's name: ["resize",3] has length 1 of 3. An optional field
    // may still be required in an array, so ["command_history",3] is refused although the object
    // form may omit `after`.
    const RefusalCase cases[] = {
        {R"({"op":"version","id":1})", "unknown field `id`, there are no fields"},
        {R"({"op":"close","id":"7"})", "invalid type: string \"7\", expected u64"},
        {R"({"op":"close","id":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"op":"close","id":7.0})", "invalid type: floating point `7.0`, expected u64"},
        {R"({"op":"close","id":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"op":"close","id":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"op":"close","id":null})", "invalid type: null, expected u64"},
        {R"({"op":"close"})", "missing field `id`"},
        {R"({"id":7,"op":"close","id":7})", "duplicate field `id`"},
        {R"({"op":"input","id":1,"text":"a","text":5})", "duplicate field `text`"},
        {R"({"op":"close","id":7,"x":1})", "unknown field `x`, expected `id`"},
        {R"({"op":"control_release","id":7,"Lease":1})",
         "unknown field `Lease`, expected `id` or `lease`"},
        {R"({"op":"input","id":7,"version":1})",
         "unknown field `version`, expected one of `id`, `text`, `paste`"},
        {R"({"op":"resize","id":7,"extra":1})",
         "unknown field `extra`, expected one of `id`, `cols`, `rows`"},
        // Pairs are examined in document order; missing keys only after the last.
        {R"({"op":"resize","x":1,"id":7})",
         "unknown field `x`, expected one of `id`, `cols`, `rows`"},
        {R"({"op":"resize","id":"7","x":1})", "invalid type: string \"7\", expected u64"},
        {R"({"op":"resize","id":7})", "missing field `cols`"},
        {R"({"op":"resize","id":7,"rows":3})", "missing field `cols`"},
        {R"({"op":"cell_size","id":1,"width":4294967296,"height":1})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"op":"scroll","id":1,"lines":-2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"op":"scroll","id":1,"lines":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"op":"scroll","id":1,"lines":-0})",
         "invalid type: floating point `-0.0`, expected i32"},
        {R"({"op":"create","cols":-80,"rows":24})", "invalid value: integer `-80`, expected usize"},
        {R"({"op":"input_bytes","id":1,"bytes":[1,256]})",
         "invalid value: integer `256`, expected u8"},
        {R"({"op":"input_bytes","id":1,"bytes":"ab"})",
         "invalid type: string \"ab\", expected a sequence"},
        {R"({"op":"input_bytes","id":1,"bytes":[true]})",
         "invalid type: boolean `true`, expected u8"},
        {R"({"op":"find","id":1,"clear":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"find","id":1,"text":null})", "invalid type: null, expected a string"},
        {R"({"op":"theme","id":1,"ansi":null})", "invalid type: null, expected a sequence"},
        {R"({"op":"theme","id":1,"ansi":[1,-1]})", "invalid value: integer `-1`, expected u32"},
        {R"({"op":"input","id":1,"text":"a","paste":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"op":"chrome","id":1,"clear":null})", "invalid type: null, expected a boolean"},
        {R"({"op":"chrome","id":1,"mark":-1})",
         "data did not match any variant of untagged enum MarkInput"},
        {R"({"op":"chrome","id":1,"progress":true})",
         "data did not match any variant of untagged enum ProgressInput"},
        {R"({"op":"chrome","id":1,"status":{"text":"a"}})", "missing field `tone`"},
        {R"({"op":"chrome","id":1,"status":"busy"})",
         "invalid type: string \"busy\", expected struct StatusInput"},
        // Positional form.
        {R"(["resize",3])",
         "invalid length 1, expected struct variant Request::Resize with 3 elements"},
        {R"(["create",80,24])",
         "invalid length 2, expected struct variant Request::Create with 9 elements"},
        {R"(["close"])", "invalid length 0, expected struct variant Request::Close with 1 element"},
        {R"(["close",3,4])", "invalid length 2, expected 1 element in sequence"},
        {R"(["version",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["resize",3,100,30,1,2])", "invalid length 5, expected 3 elements in sequence"},
        {R"(["find",3,"a",null,false,1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["command_history",3])",
         "invalid length 1, expected struct variant Request::CommandHistory with 2 elements"},
        {R"(["close","3"])", "invalid type: string \"3\", expected u64"},
    };
    expect_refusals(cases);
}

// The operation may come first, in the middle or last, so fields met before it have to be kept
// until it is known. The fourth text adds a tab in front and a line ending behind, which must not
// matter.
TEST(Request, PlacesOpAnywhereAndAppliesDefaults) {
    for (const char* text :
         {R"({"op":"resize","id":3,"cols":100,"rows":30})",
          R"({"id":3,"op":"resize","cols":100,"rows":30})",
          R"( {"id":3,"cols":100,"rows":30,"op":"resize"} )", "\t[\"resize\",3,100,30]\r\n"}) {
        SCOPED_TRACE(text);
        const auto r = decode(text);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->get<R::Resize>()->cols, 100u);
        EXPECT_EQ(r->get<R::Resize>()->rows, 30u);
    }
    const auto snapshot = decode(R"({"op":"snapshot","id":1,"since":null})");
    ASSERT_TRUE(snapshot);
    // For an optional field, null means the same as leaving the key out.
    EXPECT_EQ(snapshot->get<R::Snapshot>()->since, std::nullopt);
    const auto theme = decode(R"({"op":"theme","id":1})");
    ASSERT_TRUE(theme);
    // A theme without `ansi` gets an empty list, although an explicit null for it is refused.
    EXPECT_TRUE(theme->get<R::Theme>()->ansi.empty());
    // An array may stop partway through the defaulted fields: the text is given, and direction and
    // clear are filled in.
    const auto find = decode(R"(["find",3,"x"])");
    ASSERT_TRUE(find);
    EXPECT_EQ(find->get<R::Find>()->text, "x");
    EXPECT_FALSE(find->get<R::Find>()->clear);
    const auto bytes = decode(R"({"op":"input_bytes","id":1,"bytes":[]})");
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->get<R::InputBytes>()->bytes.empty());
    const auto scroll = decode(R"({"op":"scroll","id":1,"lines":0})");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(scroll->get<R::Scroll>()->lines, 0);
    // A chrome request with "clear" alone is read; whether it does anything is the operation's.
    const auto clear = decode(R"(["chrome",1,true])");
    // The array form of chrome must spell out all six elements. The length of 2 in the message
    // counts the id and the clear flag.
    ASSERT_FALSE(clear);
    EXPECT_EQ(clear.error().text(),
              "invalid length 2, expected struct variant Request::Chrome with 6 elements");
    // The object form may leave the other parts out, and a null mark counts as absent.
    const auto clear_object = decode(R"({"op":"chrome","id":1,"clear":true,"mark":null})");
    ASSERT_TRUE(clear_object);
    EXPECT_TRUE(clear_object->get<R::Chrome>()->input.clear);
    EXPECT_FALSE(clear_object->get<R::Chrome>()->input.mark);
}

// The limit holds for values under unknown keys as well: they must be read through before the key
// can be refused. So the depth of 127 ends in the unknown field message and 128 in the recursion
// error.
TEST(Request, ReadsNesting127DeepAndRefuses128) {
    const auto with_depth = [](int depth) {
        // The outer object counts as one level.
        const int inner = depth - 1;
        return R"({"op":"close","id":1,"deep":)" + std::string(inner, '[') +
               std::string(inner, ']') + "}";
    };
    EXPECT_EQ(refusal(with_depth(127)), "unknown field `deep`, expected `id`");
    // The text before the brackets is 28 characters long and the 127th bracket opens level 128, so
    // the error stands at column 28 + 127 = 155.
    EXPECT_EQ(refusal(with_depth(128)), "recursion limit exceeded at line 1 column 155");
    const std::string positional =
        "[\"close\",1," + std::string(126, '[') + std::string(126, ']') + "]";
    // The outer array counts as one level, so 126 inner ones reach 127 and are read. What is then
    // refused is the surplus element, in the second stage.
    EXPECT_EQ(refusal(positional), "invalid length 2, expected 1 element in sequence");
    const std::string too_deep =
        "[\"close\",1," + std::string(127, '[') + std::string(127, ']') + "]";
    // The prefix here has 11 characters, and the 127th inner bracket goes too deep at 11 + 127 =
    // 138.
    EXPECT_EQ(refusal(too_deep), "recursion limit exceeded at line 1 column 138");
}

// Several requests can be read from one reader in turn, since deserialize itself does not insist
// on the end of the text.
TEST(Request, LeavesTheReaderJustAfterTheValue) {
    json::Reader reader(R"( {"op":"close","id":1} {"op":"version"})");
    const auto first = Request::deserialize(reader);
    ASSERT_TRUE(first);
    // One leading space and 21 characters of object make 22. The space that follows is left for
    // the next read to skip.
    EXPECT_EQ(reader.offset(), 22u);
    const auto second = Request::deserialize(reader);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->op(), "version");
    // Only finish checks that nothing but white space remains, so it is called after the last
    // value.
    EXPECT_TRUE(reader.finish());
}

TEST(Request, TextFormCarriesThePositionOnlyWhenThereIsOne) {
    const auto stage1 = decode("");
    ASSERT_FALSE(stage1);
    EXPECT_EQ(stage1.error().line, 1u);
    EXPECT_EQ(stage1.error().column, 0u);
    const auto stage2 = decode(R"({"op":"close"})");
    ASSERT_FALSE(stage2);
    EXPECT_EQ(stage2.error().line, 0u);
    EXPECT_EQ(stage2.error().text(), "missing field `id`");
}

// The full reader, as `decode` runs it when the direct one declines.
std::expected<Request, DecodeError> decode_in_full(std::string_view text) {
    // The budget is passed explicitly so that this reader works under the limit the comparison is
    // meant for, not one left to the constructor.
    json::Reader reader(text, json::default_budget);
    auto request = Request::deserialize(reader);
    if (request) {
        // Without this step, text after a complete value, such as the x in
        // {"op":"snapshot","id":1}x, would be accepted.
        if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    }
    return request;
}

// Knows only the two operations that the direct reader is expected to accept. Any other gives
// false even when equal, so a direct decode of one would fail the test. The index check comes
// first because it guarantees that b holds the same alternative before its pointer is followed.
bool same_request(const Request& a, const Request& b) {
    if (a.index() != b.index()) return false;
    if (const auto* s = a.get<R::Snapshot>()) return *s == *b.get<R::Snapshot>();
    if (const auto* i = a.get<R::Input>()) return *i == *b.get<R::Input>();
    return false;
}

TEST(Request, ReadsTheApplicationsFrequentRequestsDirectlyAsTheFullReaderDoes) {
    // The flag says whether the direct reader must take the text itself; it says nothing about
    // whether the text is valid.
    struct Case {
        const char* text;
        bool direct;
    };
    // Declining is not refusing. The close request, the escape \r, the accented letter, the space
    // after a comma and the array form are all valid and merely go to the full reader. Others,
    // such as the id 01 or a repeated id, are declined so that the full reader can word the error.
    // Key order does not matter, and null is accepted for the optional fields but not for the id
    // or the text.
    const Case cases[] = {
        // As the application writes them: keys sorted, no white space.
        {R"({"allow_shift":true,"cells":"binary","compact":true,"id":3,"op":"snapshot","since":41})",
         true},
        {R"({"allow_shift":true,"compact":true,"id":3,"op":"snapshot"})", true},
        {R"({"id":3,"op":"input","paste":false,"text":"ls -l"})", true},
        {R"({"op":"input","id":3,"text":""})", true},
        {R"({"op":"snapshot","id":18446744073709551615,"since":0,"cells":null,"compact":null})",
         true},
        // Refused texts and shapes the direct reader leaves to the full one.
        {R"({"op":"snapshot","id":18446744073709551616})", false},
        {R"({"op":"snapshot","id":01})", false},
        {R"({"op":"snapshot","id":1.0})", false},
        {R"({"op":"snapshot","id":-1})", false},
        {R"({"op":"snapshot"})", false},
        {R"({"op":"snapshot","id":1,"since":true})", false},
        {R"({"op":"snapshot","id":1,"compact":1})", false},
        {R"({"op":"snapshot","id":1,"id":2})", false},
        {R"({"op":"snapshot","op":"snapshot","id":1})", false},
        {R"({"op":"snapshot","id":1,"extra":1})", false},
        {R"({"op":"snapshot","id":null})", false},
        {R"({"op":"input","id":1})", false},
        {R"({"op":"input","id":1,"text":null})", false},
        {R"({"op":"input","id":1,"text":"a\r"})", false},
        {"{\"op\":\"input\",\"id\":1,\"text\":\"\xc3\xa9\"}", false},
        {"{\"op\":\"input\",\"id\":1,\"text\":\"\xc3\"}", false},
        {"{\"op\":\"input\",\"id\":1,\"text\":\"a\tb\"}", false},
        {R"({"op":"close","id":1})", false},
        {R"({"op":"snapshot","id":1} )", false},
        {R"({"op":"snapshot","id":1}x)", false},
        {R"({"op":"snapshot","id":1)", false},
        {R"({"op":"snapshot", "id":1})", false},
        {R"(["snapshot",1])", false},
        {R"({})", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto direct = decode_direct(c.text);
        const auto full = decode_in_full(c.text);
        // Checked in both directions: declining a frequent shape would lose the short path, and
        // accepting too much would bypass the full reader's errors.
        EXPECT_EQ(direct.has_value(), c.direct);
        if (direct) {
            ASSERT_TRUE(full);
            EXPECT_TRUE(same_request(*direct, *full));
        }
        // Whichever path decode takes, the outcome must match the full reader: the same success,
        // and on failure the same message.
        const auto decoded = decode(c.text);
        // Must be fatal, because the branches below read a value or an error from both results.
        ASSERT_EQ(decoded.has_value(), full.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->op(), full->op());
        } else {
            EXPECT_EQ(decoded.error().text(), full.error().text());
        }
    }
    // The loop only compares the two readers with each other, so a mistake they share would pass.
    // This pins the actual field values.
    const auto input = decode_direct(R"({"id":3,"op":"input","paste":false,"text":"ls -l"})");
    ASSERT_TRUE(input);
    EXPECT_EQ(*input->get<R::Input>(), (R::Input{3, "ls -l", false}));
}

}  // namespace
}  // namespace ombrix::request

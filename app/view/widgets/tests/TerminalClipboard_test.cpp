// The clipboard on a pane over a real engine session: pastes with their limits and confirmation,
// a program's clipboard writes with their prompt, and drops of files and text from real drags.
#include "app/view/widgets/TerminalClipboard.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>

#include "app/view/ClipboardPolicy.h"
#include "app/view/widgets/tests/pointer_test_support.h"

namespace ombrix::app {
namespace {

using testing::RecordingPane;

constexpr const char* ready = "ready";
// Mode 2004 asks the terminal to put markers around pasted text, so the program can tell a paste
// from typing.
const std::string bracketed = "\x1b[?2004h";
const std::string refused = "Paste requires plain text up to 64 KiB";

// Waits until the marker after `output` shows, so the modes or clipboard writes in it have been
// processed before a test goes on. The shell's path matters to the drop tests, where it decides
// how paths are quoted.
std::unique_ptr<RecordingPane> shownPane(const std::string& output,
                                         const std::string& shell = "/bin/zsh") {
    auto pane =
        std::make_unique<RecordingPane>(output + ready, RecordingPane::Options{.shell = shell});
    pane->show();
    EXPECT_TRUE(
        pane->waitFor([](const Snapshot& s) { return s.text().find(ready) != std::string::npos; }));
    return pane;
}

QMessageBox* sheetOf(RecordingPane& pane) {
    // Lets pending events run first, so that a sheet just opened or just closed has reached its
    // final state.
    QCoreApplication::processEvents();
    for (QMessageBox* box : pane.findChildren<QMessageBox*>()) {
        // A closed box may still be a child of the pane until it is deleted, so hidden ones are
        // passed over.
        if (box->isVisible()) return box;
    }
    return nullptr;
}

QString qs(const std::string& text) {
    // The length is given explicitly, so text with a NUL inside is not cut short there.
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

/// How a test ends a sheet: by the button with that text, or Escape.
enum class Answer { none, first, second, escape };

// Looks a button up by its text, as the order in which a message box arranges its buttons varies
// with the desktop.
QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
    for (QAbstractButton* button : box.buttons()) {
        if (button->text() == title) return button;
    }
    return nullptr;
}

/// Ends `box` with the `first` or `second` of `titles`, or Escape, the check box set first.
void answer(QMessageBox& box, Answer how, bool suppress, const QStringList& titles) {
    // The click below ends the sheet, so the check box has to be set before it.
    box.checkBox()->setChecked(suppress);
    if (how == Answer::escape) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(&box, &escape);
    } else if (how != Answer::none) {
        QAbstractButton* button = buttonTitled(box, titles[how == Answer::first ? 0 : 1]);
        // A failed assertion leaves this helper but not the calling test, which carries on.
        ASSERT_NE(button, nullptr);
        button->click();
    }
    QCoreApplication::processEvents();
}

TEST(TerminalClipboard, PastesWithinTheLimitsAndConfirmsControls) {
    struct Case {
        const char* name;
        std::string text;
        /// The sheet's answer, or none when no sheet may appear.
        Answer sheet;
        bool suppress;
        std::string expectedInput;
        std::string expectedNotice;
    };
    // Exactly 64 KiB, the longest text accepted; the case with one byte more is refused.
    const std::string big(65536, 'a');
    // The markers that surround a paste in bracketed mode, 6 bytes each.
    const auto wrap = [](const std::string& text) { return "\x1b[200~" + text + "\x1b[201~"; };
    // There are three outcomes. Text over the limit or with a NUL is refused with a notice and no
    // question. A line feed or U+0085 asks first, since it may act as Enter. Anything else, tabs
    // included, is pasted at once.
    const Case cases[] = {
        {"64 KiB", big, Answer::none, false, wrap(big), ""},
        {"a byte more", big + "a", Answer::none, false, "", refused},
        {"NUL", std::string("a\0b", 3), Answer::none, false, "", refused},
        {"tabs need no question", "a\tb", Answer::none, false, wrap("a\tb"), ""},
        {"line feed, Cancel", "ls\n", Answer::first, false, "", ""},
        {"line feed, Escape", "ls\n", Answer::escape, false, "", ""},
        {"next line, Paste", "a\u0085b", Answer::second, false, wrap("a\u0085b"), ""},
        {"line feed, Paste and do not ask again", "ls\n", Answer::second, true, wrap("ls\n"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pane for each case, so the notices compared below belong to this case alone.
        auto pane = shownPane(bracketed);
        QGuiApplication::clipboard()->setText(qs(c.text), QClipboard::Clipboard);
        pane->clipboard().paste();
        QMessageBox* box = sheetOf(*pane);
        // Checks both directions: a sheet that is missing and a sheet that should not be there
        // each stop the test.
        ASSERT_EQ(box != nullptr, c.sheet != Answer::none);
        if (box) {
            EXPECT_EQ(box->windowModality(), Qt::WindowModal);
            EXPECT_EQ(box->text(), "Paste text containing control characters?");
            EXPECT_EQ(box->informativeText(), "This text may execute commands in the terminal.");
            EXPECT_EQ(box->checkBox()->text(), "Don't ask again");
            ASSERT_EQ(box->buttons().size(), 2);
            // Cancel is both the default and the Escape button, so a hasty Enter does not run the
            // text.
            EXPECT_EQ(box->defaultButton(), buttonTitled(*box, "Cancel"));
            EXPECT_EQ(box->escapeButton(), buttonTitled(*box, "Cancel"));
            answer(*box, c.sheet, c.suppress, {"Cancel", "Paste"});
            EXPECT_EQ(sheetOf(*pane), nullptr);
        }
        // The program reads the paste, or only the key typed after it.
        pane->session().input("Z", false);
        // The Z goes straight to the session without markers and ends the input to wait for. After
        // a refusal or Cancel it must be the sole byte; for the 64 KiB case the length is 65536 +
        // 12 + 1 = 65549.
        EXPECT_EQ(pane->input(c.expectedInput.size() + 1), c.expectedInput + "Z");
        EXPECT_EQ(pane->notices, c.expectedNotice.empty() ? std::vector<std::string>{}
                                                          : std::vector{c.expectedNotice});
        // The preference is read back from the stored defaults, so this shows that the choice was
        // saved and not merely applied to the open pane.
        EXPECT_EQ(TerminalPreferences::load(pane->defaults()).confirmPaste, !c.suppress);
        if (c.suppress) {
            // Not asked again.
            pane->clipboard().paste("pwd\n");
            EXPECT_EQ(sheetOf(*pane), nullptr);
            EXPECT_EQ(pane->pasted.back(), "pwd\n");
        }
    }
}

TEST(TerminalClipboard, AnOpenSheetBlocksPasting) {
    auto pane = shownPane("");
    // The line feed makes this paste ask, which leaves a sheet open for the next step.
    pane->clipboard().paste("one\n");
    QMessageBox* first = sheetOf(*pane);
    ASSERT_NE(first, nullptr);
    // This text has no control characters and would normally go through without a question, so the
    // refusal is due to the open sheet alone.
    pane->clipboard().paste("two");
    EXPECT_EQ(pane->notices, std::vector<std::string>{"Finish the current dialog before pasting."});
    EXPECT_TRUE(pane->pasted.empty());
    first->reject();

    // A hidden pane has no place to show the question. Text that needs one is then refused with a
    // notice, not pasted unasked.
    pane->hide();
    pane->clipboard().paste("three\n");
    EXPECT_EQ(pane->notices.back(),
              "Paste requires confirmation, but the terminal is not in a window");
    EXPECT_TRUE(pane->pasted.empty());
}

std::string osc52(const std::string& text) {
    // OSC 52 carries the text in base64 for the clipboard, named c, and ends with BEL. For "x" the
    // payload is "eA==".
    return "\x1b]52;c;" + QByteArray::fromStdString(text).toBase64().toStdString() + "\x07";
}

TEST(TerminalClipboard, ProgramWritesAskWithAPlainTextPreview) {
    struct Case {
        const char* name;
        std::string writes;
        Answer sheet;
        bool suppress;
        std::string informative;
        /// The clipboard afterwards; "-" for untouched.
        std::string clipboard;
    };
    const std::string asks = "A program in this terminal wants to copy ";
    // The preview is cut after 120 characters and closed with an ellipsis, while the count still
    // gives the full 200. Text of spaces alone gets the count without a preview. Of two writes
    // made before the prompt, the later one is offered.
    const Case cases[] = {
        {"one letter, Allow", osc52("x"), Answer::first, false,
         asks + "1 character:\n\n\u201Cx\u201D", "x"},
        {"200 letters, Deny", osc52(std::string(200, 'q')), Answer::second, false,
         asks + "200 characters:\n\n\u201C" + std::string(120, 'q') + "\u2026\u201D", "-"},
        {"spaces, Escape", osc52("   "), Answer::escape, false, asks + "3 characters.", "-"},
        {"markup stays tags", osc52("<b>x</b>"), Answer::first, false,
         asks + "8 characters:\n\n\u201C<b>x</b>\u201D", "<b>x</b>"},
        {"the later of two writes", osc52("old") + osc52("new"), Answer::first, false,
         asks + "3 characters:\n\n\u201Cnew\u201D", "new"},
        {"always allow", osc52("kept"), Answer::first, true,
         asks + "4 characters:\n\n\u201Ckept\u201D", "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pane = shownPane(c.writes);
        // A known value is set after the program has made its write, so a clipboard that still
        // holds "-" at the end was left alone.
        QGuiApplication::clipboard()->setText("-", QClipboard::Clipboard);
        pane->clipboard().showClipboardRequest();
        QMessageBox* box = sheetOf(*pane);
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(pane->clipboard().clipboardPromptOpen());
        EXPECT_EQ(box->text(), "Allow a program to copy to the clipboard?");
        EXPECT_EQ(box->informativeText().toStdString(), c.informative);
        EXPECT_EQ(box->checkBox()->text(), "Always allow (change in Settings)");
        ASSERT_EQ(box->buttons().size(), 2);
        // Here Enter allows and Escape denies, unlike the paste sheet, where both lead to Cancel.
        EXPECT_EQ(box->defaultButton(), buttonTitled(*box, "Allow"));
        EXPECT_EQ(box->escapeButton(), buttonTitled(*box, "Deny"));
        for (QLabel* label : box->findChildren<QLabel*>()) {
            // As plain text the program's markup appears as typed; with automatic detection a
            // label could render "<b>x</b>" as a bold x and hide what would be copied.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
        answer(*box, c.sheet, c.suppress, {"Allow", "Deny"});
        EXPECT_FALSE(pane->clipboard().clipboardPromptOpen());
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), c.clipboard);
        // A denied write leaves no copy notice to look for. The count follows the wording for one
        // or more, such as "1 character" and "3 characters".
        if (c.clipboard != "-") {
            EXPECT_EQ(
                pane->notices.back(),
                "Copied " + ClipboardPolicy::characterCount(c.clipboard) + " to the clipboard");
        }
        // Always allow has to reach both the stored defaults and the pane's preferences in memory,
        // or the open pane would go on asking until it loaded them again.
        EXPECT_EQ(TerminalPreferences::load(pane->defaults()).confirmClipboardWrite, !c.suppress);
        EXPECT_EQ(pane->preferences().confirmClipboardWrite, !c.suppress);
    }
}

TEST(TerminalClipboard, WritesWithoutConfirmationAreCopiedAtOnce) {
    auto pane = shownPane("");
    pane->preferences().confirmClipboardWrite = false;
    // Of several writes in one snapshot the last one wins, and there is one notice for it, not one
    // for each write.
    pane->clipboard().applySnapshotWrites({"first", "fives"});
    EXPECT_EQ(sheetOf(*pane), nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "fives");
    EXPECT_EQ(pane->notices, std::vector<std::string>{"Copied 5 characters to the clipboard"});
    // Text with a NUL is dropped silently even when no confirmation is needed: the clipboard keeps
    // its value and no second notice appears.
    pane->clipboard().applySnapshotWrites({std::string("a\0b", 3)});
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "fives");
    EXPECT_EQ(pane->notices.size(), 1u);
}

TEST(TerminalClipboard, CopyPutsTheSelectionOnTheClipboard) {
    auto pane = shownPane("");
    QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);
    // With nothing selected, a copy leaves the earlier clipboard content in place.
    pane->clipboard().copy("");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    pane->clipboard().copy("caf\u00e9");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("caf\u00e9"));
}

/// A drag of `urls` (as a URI list) and, when given, plain text.
std::unique_ptr<QMimeData> drag(const QList<QUrl>& urls, std::optional<QString> text = {}) {
    auto data = std::make_unique<QMimeData>();
    // An empty list is not set, so that a drag without files has no URL format at all, which the
    // cases for text and for nothing depend on.
    if (!urls.isEmpty()) data->setUrls(urls);
    if (text) data->setText(*text);
    return data;
}

QList<QUrl> files(const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    for (const std::string& path : paths) urls.push_back(QUrl::fromLocalFile(qs(path)));
    return urls;
}

/// Drags `data` over the pane and drops it; whether the drag was accepted with the copy action.
bool dragAndDrop(RecordingPane& pane, const QMimeData& data) {
    const QPoint at(20, 20);
    // The source offers both copy and move, so the pane has to choose copy itself; a move could
    // let the source delete the files.
    QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(&pane, &enter);
    const bool entered = enter.isAccepted() && enter.dropAction() == Qt::CopyAction;
    QDropEvent drop(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
    // Qt delivers a drop only where the drag was accepted; a refused one is handed over directly,
    // as a drop that raced a change of the pane would arrive, to see what the pane says.
    if (entered) {
        QCoreApplication::sendEvent(&pane, &drop);
    } else {
        pane.clipboard().drop(drop);
    }
    // The drop must be judged as the drag was; a pane that refuses one and takes the other fails
    // here.
    EXPECT_EQ(drop.isAccepted(), entered);
    return entered;
}

TEST(TerminalClipboard, DropsTypeQuotedPathsOrTextOrRefuse) {
    const std::string unsafe =
        "Dropped paths must not contain control or invisible formatting characters.";
    const std::string local = "Drop requires local file URLs.";
    const std::string tooLong = "Dropped paths exceed 64 KiB.";
    std::vector<std::string> many(64, "/f");
    // Each path is 1 + 4092 = 4093 bytes, and two quotes and a space bring it to 4096. Sixteen of
    // them make 65536, exactly 64 KiB, so the limit is measured on the quoted text and not on the
    // bare names.
    std::vector<std::string> fullPaths(16, "/" + std::string(4092, 'p'));
    std::string fullText;
    for (const std::string& path : fullPaths) fullText += "'" + path + "' ";
    std::vector<std::string> overPaths = fullPaths;
    // One more letter makes the quoted text 65537 bytes, just over the limit.
    overPaths.back() += 'p';
    std::string longURL = "file:///" + std::string(8192 - 8, 'u');

    struct Case {
        const char* name;
        std::string shell;
        std::unique_ptr<QMimeData> data;
        /// The text typed, or the refusal shown; nothing for neither.
        std::optional<std::string> typed;
        std::optional<std::string> refusal;
    };
    // The cases at a limit come in pairs, one that just fits and one that is just over: 64 and 65
    // items, 8192 and 8193 bytes of URL, 65536 and 65537 bytes of paths or text. A file URL naming
    // localhost counts as local, while another host name is refused.
    Case cases[] = {
        {"zsh quotes a space and a quote",
         "/bin/zsh",
         drag(files({"/tmp/a b", "/tmp/it's"})),
         "'/tmp/a b' '/tmp/it'\\''s' ",
         {}},
        {"fish escapes the quote",
         "/usr/bin/fish",
         drag(files({"/tmp/a b", "/tmp/it's"})),
         "'/tmp/a b' '/tmp/it\\'s' ",
         {}},
        {"tcsh takes no files",
         "/bin/tcsh",
         drag(files({"/tmp/x"})),
         {},
         "File drops require sh, bash, zsh, dash, ksh or fish."},
        {"tcsh takes text", "/bin/tcsh", drag({}, "echo hi"), "echo hi", {}},
        {"a file with a link",
         "/bin/zsh",
         drag({QUrl::fromLocalFile("/tmp/x"), QUrl("https://example.test/")}),
         {},
         "Drop files separately from text."},
        {"a link alone is its text",
         "/bin/zsh",
         drag({QUrl("https://example.test/")}, "https://example.test/"),
         "https://example.test/",
         {}},
        {"64 items",
         "/bin/bash",
         drag(files(many)),
         [&] {
             std::string out;
             // Each path is quoted and followed by a space, the last one too, so a user can type
             // on after the drop.
             for (int i = 0; i < 64; ++i) out += "'/f' ";
             return out;
         }(),
         {}},
        {"65 items",
         "/bin/bash",
         [&] {
             std::vector<std::string> more = many;
             more.push_back("/f");
             return drag(files(more));
         }(),
         {},
         "Drop at most 64 files or text items."},
        {"localhost", "/bin/sh", drag({QUrl("file://localhost/tmp/x")}), "'/tmp/x' ", {}},
        {"another host", "/bin/sh", drag({QUrl("file://elsewhere/tmp/x")}), {}, local},
        {"an 8192-byte URL",
         "/bin/sh",
         [&] {
             auto data = std::make_unique<QMimeData>();
             // The list is set as raw bytes to fix the URL's exact length. The line ending
             // separates entries and does not count towards the 8192.
             data->setData("text/uri-list", QByteArray::fromStdString(longURL + "\r\n"));
             return data;
         }(),
         "'/" + std::string(8192 - 8, 'u') + "' ",
         {}},
        {"an 8193-byte URL",
         "/bin/sh",
         [&] {
             auto data = std::make_unique<QMimeData>();
             data->setData("text/uri-list", QByteArray::fromStdString(longURL + "u\r\n"));
             return data;
         }(),
         {},
         local},
        {"paths of 64 KiB", "/bin/dash", drag(files(fullPaths)), fullText, {}},
        {"paths of a byte more", "/bin/dash", drag(files(overPaths)), {}, tooLong},
        {"text of 64 KiB", "/bin/zsh", drag({}, QString(65536, 'a')), std::string(65536, 'a'), {}},
        {"text of a byte more",
         "/bin/zsh",
         drag({}, QString(65537, 'a')),
         {},
         "Drop requires plain text up to 64 KiB."},
        {"text with NUL",
         "/bin/zsh",
         drag({}, QString::fromUtf8("a\0b", 3)),
         {},
         "Drop requires plain text up to 64 KiB."},
        {"a name holding Ctrl-C",
         "/bin/bash",
         drag(files({"/tmp/a\x03"
                     "b"})),
         {},
         unsafe},
        {"a name holding a carriage return", "/bin/bash", drag(files({"/tmp/a\rb"})), {}, unsafe},
        {"nothing to drop", "/bin/zsh", std::make_unique<QMimeData>(), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pane = shownPane("", c.shell);
        const bool accepted = dragAndDrop(*pane, *c.data);
        // A drag is accepted exactly when text is to be typed. Refusals, and a drag with nothing
        // in it, are not accepted; the latter shows no message either.
        EXPECT_EQ(accepted, c.typed.has_value());
        // Comparing the whole lists also catches text typed twice, or a message shown beside a
        // successful drop.
        EXPECT_EQ(pane->pasted, c.typed ? std::vector{*c.typed} : std::vector<std::string>{});
        EXPECT_EQ(pane->shown, c.refusal ? std::vector{*c.refusal} : std::vector<std::string>{});
    }
}

TEST(TerminalClipboard, DropsAreRefusedWhileAnAgentHoldsThePane) {
    auto pane = shownPane("");
    (void)pane->session().call("control_acquire", {{"actor", "codex"}});
    // The lease must have reached the pane's snapshot before the drag starts, or the pane could
    // still take the drop as if the user had control.
    ASSERT_TRUE(pane->waitFor([](const Snapshot& s) { return s.control && s.control->agent; }));
    const auto data = drag(files({"/tmp/x"}));
    // The refused drop is still handed to the pane by the helper, which is what makes the message
    // below appear.
    EXPECT_FALSE(dragAndDrop(*pane, *data));
    EXPECT_EQ(pane->shown,
              std::vector<std::string>{"Reclaim terminal control before dropping files or text."});
    EXPECT_TRUE(pane->pasted.empty());
}

// Each shell the policy quotes for reads every dropped name back as one argument.
TEST(TerminalClipboard, DroppedNamesReachRealShellsAsOneArgumentEach) {
    // Between them the names hold what a shell would act on: a space, both kinds of quote, a
    // variable, backticks, a backslash and a star. The é checks bytes outside ASCII.
    const std::vector<std::string> names = {"/tmp/a b", "/tmp/it's", "/tmp/$HOME `x` \\ \"q\"",
                                            "/tmp/caf\u00e9 *"};
    std::string expected;
    // `printf` repeats its format for each argument, so a name split in two would give two
    // bracketed lines and an expanded star would give other text.
    for (const std::string& name : names) expected += "<" + name + ">\n";
    for (const char* shell : {"sh", "bash", "zsh", "dash", "ksh", "fish"}) {
        SCOPED_TRACE(shell);
        const QString path = QStandardPaths::findExecutable(shell);
        // The six shells all have to be installed; a missing one fails the test instead of being
        // skipped.
        ASSERT_FALSE(path.isEmpty());
        auto pane = shownPane("", path.toStdString());
        const auto data = drag(files(names));
        // Gets the text a drop would type without typing it, so that the shell below can be run on
        // it directly.
        const std::optional<std::string> typed = pane->clipboard().dropText(*data);
        ASSERT_TRUE(typed);
        QProcess process;
        // The quoted names become the arguments of a command line that the shell under test parses
        // itself, so the quoting is judged by that shell and not by a copy of its rules.
        process.start(path, {"-c", qs("printf '<%s>\\n' " + *typed)});
        ASSERT_TRUE(process.waitForFinished(30'000));
        EXPECT_EQ(process.readAllStandardOutput().toStdString(), expected);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
}

}  // namespace
}  // namespace ombrix::app

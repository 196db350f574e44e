// The pane's capsule and veil, and the tab chip with its activity mark, offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/windows/PaneOverlays.h"
#include "app/windows/TabChip.h"
#include "app/windows/tests/windows_test_support.h"

namespace ombrix::app {
namespace {

using Kind = PaneStatus::Kind;

// Base classes are constructed from left to right, so the QApplication exists before the gtest
// part of the fixture. Qt aborts the process when a QWidget is built without one.
class OverlaysTest : public testing::WithApplication, public ::testing::Test {
protected:
    // By now the constructor of the first base has made the application, so this call finds it
    // ready and changes nothing.
    void SetUp() override { testing::ensureApplication(); }
};

TEST_F(OverlaysTest, CapsuleLookByKind) {
    // Shows one status of each listed kind in a fresh capsule and compares its look with the
    // table. Agent is the one row with a reclaim button and without glass. Agent and Problem are
    // the two rows that take clicks and carry the full sentence as a tooltip.
    const struct {
        Kind kind;
        bool clicks;
        bool reclaim;
        bool glass;
        const char* spoken;
        const char* tooltip;
    } cases[] = {
        {Kind::Geometry, false, false, true, "80×24", ""},
        {Kind::Program, false, false, true, "Program reports, unverified: short", ""},
        {Kind::Agent, true, true, false, "Ombrix: short", "the full sentence"},
        {Kind::Problem, true, false, true, "Ombrix: short", "the full sentence"},
        {Kind::Notice, false, false, true, "short", ""},
        {Kind::Failure, false, false, true, "short", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        QWidget pane;
        PaneStatusCapsule capsule(&pane);
        // Outside Geometry the full text and the short display differ, so the checks can tell
        // which of the two reached the spoken name and which the tooltip.
        const std::string display = c.kind == Kind::Geometry ? "80×24" : "short";
        const PaneStatus status{c.kind == Kind::Geometry ? display : "the full sentence", c.kind,
                                display};
        capsule.show(status, QString::fromStdString(display));
        EXPECT_FALSE(capsule.isHidden());
        // With this attribute set, mouse events go to the widget beneath, so a capsule that takes
        // clicks must not have it.
        EXPECT_EQ(!capsule.testAttribute(Qt::WA_TransparentForMouseEvents), c.clicks);
        // The pane is never shown, so isVisible() would be false for its children whatever their
        // state. isHidden() reads the button's own flag and still tells the cases apart.
        EXPECT_EQ(!capsule.reclaimButton().isHidden(), c.reclaim);
        EXPECT_EQ(capsule.glassBacked(), c.glass);
        EXPECT_EQ(capsule.label().accessibleName(), QString::fromUtf8(c.spoken));
        EXPECT_EQ(capsule.label().toolTip(), QString::fromUtf8(c.tooltip));
    }
}

TEST_F(OverlaysTest, CapsuleHidesForEmptyDisplayAndFadesOnHoverForTransientKinds) {
    QWidget pane;
    PaneStatusCapsule capsule(&pane);
    capsule.show(PaneStatus{"t", Kind::Notice, "copied"}, "copied");
    // Offscreen there is no real pointer to move, so the enter event is made by hand and delivered
    // directly.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&capsule, &enter);
    EXPECT_TRUE(capsule.hovering());
    EXPECT_DOUBLE_EQ(capsule.targetOpacity(), 0.08);
    // No leave event has been sent, so the capsule still counts as hovered. The rise from 0.08 to
    // 1.0 therefore comes from the new kind alone.
    capsule.show(PaneStatus{"t", Kind::Problem, "broken"}, "broken");
    EXPECT_DOUBLE_EQ(capsule.targetOpacity(), 1.0) << "a problem does not fade";
    // The full text is not empty here; an empty display is enough to hide the capsule.
    capsule.show(PaneStatus{"sentence", Kind::Notice, ""}, "");
    EXPECT_TRUE(capsule.isHidden());
    EXPECT_FALSE(capsule.hovering()) << "hidden while hovered clears the hover";
    capsule.show(std::nullopt, "");
    EXPECT_TRUE(capsule.isHidden());

    // A Notice is glass-backed in the table of the first test, so the false below is the effect of
    // the contrast setting.
    capsule.setIncreaseContrast(true);
    capsule.show(PaneStatus{"t", Kind::Notice, "n"}, "n");
    EXPECT_FALSE(capsule.glassBacked());
}

TEST_F(OverlaysTest, VeilNeverTakesClicks) {
    PaneFocusVeil veil;
    // Read before setState() is called, so the veil lets clicks through from construction on.
    EXPECT_TRUE(veil.testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(veil.objectName(), "pane-focus-veil");
    veil.setState(PaneFocusVeil::State::Dimmed);
    EXPECT_EQ(veil.state(), PaneFocusVeil::State::Dimmed);
}

TEST_F(OverlaysTest, ChipCloseButtonShortcutAndSpokenLabel) {
    TabChip chip;
    chip.resize(240, 28);
    chip.show();
    chip.setLabel("build");
    chip.setShortcut("Ctrl+Shift+1");
    // These two flags are set by plain assignment, so the test calls refresh() before it looks at
    // the result.
    chip.isSelected = true;
    chip.isSole = true;
    chip.refresh();
    EXPECT_TRUE(chip.closeButton().isHidden()) << "a sole tab shows it only while hovered";
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(&chip, &enter);
    EXPECT_FALSE(chip.closeButton().isHidden());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&chip, &leave);
    // The leave event has ended the hover, so only being selected beside other tabs can keep the
    // button on show.
    chip.isSole = false;
    chip.refresh();
    EXPECT_FALSE(chip.closeButton().isHidden()) << "selected among several";
    EXPECT_EQ(chip.closeButton().accessibleName(), "Close build");

    EXPECT_FALSE(chip.shortcutLabel().isHidden());
    // The chip is on show, so Qt delivers the resize event at once and the layout can be checked
    // on the next line. For a hidden widget Qt would hold that event back until it is shown.
    chip.resize(130, 28);
    EXPECT_TRUE(chip.shortcutLabel().isHidden()) << "the longer shortcut text needs more room";

    chip.activityMark().setActivity({TabActivity::Kind::Working});
    chip.refresh();
    EXPECT_EQ(chip.accessibleName(), "build, working");
    EXPECT_FALSE(chip.activityMark().isHidden());
    // An empty activity hides the mark directly, with no refresh() of the chip in between.
    chip.activityMark().setActivity({});
    EXPECT_TRUE(chip.activityMark().isHidden());
}

TEST_F(OverlaysTest, AMiddleClickClosesWithoutSelecting) {
    TabChip chip;
    chip.resize(200, 28);
    int selected = 0;
    int closed = 0;
    chip.onSelect = [&] { ++selected; };
    chip.onClose = [&] { ++closed; };
    QTest::mouseClick(&chip, Qt::MiddleButton, {}, QPoint(100, 14));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(selected, 0);
    // Where the hidden close button sits, a click selects.
    QTest::mouseClick(&chip, Qt::LeftButton, {}, QPoint(12, 14));
    // The close count below is still the 1 from the middle click, so this left click selected and
    // did nothing else.
    EXPECT_EQ(selected, 1);
    EXPECT_EQ(closed, 1);
}

TEST_F(OverlaysTest, SpriteBitmapChecksItsSize) {
    // A pixel takes four bytes, so a 1 by 1 bitmap needs exactly four.
    EXPECT_FALSE(TabActivityMark::bitmap({1, 2, 3, 4}, 1, 1).isNull());
    EXPECT_TRUE(TabActivityMark::bitmap({1, 2, 3}, 1, 1).isNull());
    EXPECT_TRUE(TabActivityMark::bitmap({}, 0, 1).isNull());
    // The product -1 * -1 * 4 is 4 and matches the byte count, so comparing sizes alone would
    // accept this. Each side has to be checked for being positive.
    EXPECT_TRUE(TabActivityMark::bitmap({1, 2, 3, 4}, -1, -1).isNull());
    // 2^40 * 2^40 is 2^80, which does not fit in 64 bits. Wrapped, it would be 0 and would match
    // the empty byte list, so the size check must not rest on a plain product.
    EXPECT_TRUE(TabActivityMark::bitmap({}, 1ll << 40, 1ll << 40).isNull());
    // Four different channel values show that the bytes are read in the order red, green, blue,
    // alpha.
    const QImage pixel = TabActivityMark::bitmap({10, 20, 30, 255}, 1, 1);
    EXPECT_EQ(pixel.pixelColor(0, 0), QColor(10, 20, 30, 255));
}

}  // namespace
}  // namespace ombrix::app

/*
 * Gives Qt's accessibility layer its view of the tab row. A factory registered with QAccessible
 * maps a chip, an activity mark or a tab group to an interface, and constructing a group triggers
 * that registration. The chip's interface reads the live widget at each query, so no copy of its
 * state has to be kept in step.
 */
#include "app/windows/TabStripAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QToolButton>

#include "app/windows/TabChip.h"

namespace ombrix::app {

namespace {

/// A chip: a radio button of its group, checked while its tab is selected. The title and the
/// shortcut label are read through the chip's name, not as elements of their own.
class ChipAccessible final : public QAccessibleWidget {
public:
    explicit ChipAccessible(TabChip& chip) : QAccessibleWidget(&chip, QAccessible::RadioButton) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = chip().isSelected;
        // Cleared whatever the base class reported, so a chip is not announced as something the
        // keyboard can focus.
        state.focusable = false;
        return state;
    }

    int childCount() const override { return static_cast<int>(children().size()); }
    QAccessibleInterface* child(int index) const override {
        const std::vector<QWidget*> shown = children();
        // The list is built anew for each call, so an index from before a part was hidden can be
        // out of range by now.
        if (index < 0 || index >= static_cast<int>(shown.size())) return nullptr;
        return QAccessible::queryAccessibleInterface(shown[static_cast<std::size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const std::vector<QWidget*> shown = children();
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (child && child->object() == shown[i]) return static_cast<int>(i);
        return -1;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Other action names are ignored, and so is a press once `onSelect` has been cleared.
        if (name == pressAction() && chip().onSelect) chip().onSelect();
    }

private:
    TabChip& chip() const { return *static_cast<TabChip*>(widget()); }

    /// The close button and the mark, while they show.
    std::vector<QWidget*> children() const {
        std::vector<QWidget*> shown;
        // `isVisibleTo` asks whether the part would show if the chip did, so the children stay
        // listed while the window itself is hidden.
        for (QWidget* part : {static_cast<QWidget*>(&chip().closeButton()),
                              static_cast<QWidget*>(&chip().activityMark())})
            if (part->isVisibleTo(&chip())) shown.push_back(part);
        return shown;
    }
};

// The class name goes unused: the object's dynamic type decides. Null tells Qt that this factory
// has nothing for the object.
QAccessibleInterface* factory(const QString&, QObject* object) {
    if (auto* chip = dynamic_cast<TabChip*>(object)) return new ChipAccessible(*chip);
    if (auto* mark = dynamic_cast<TabActivityMark*>(object))
        return new QAccessibleWidget(mark, QAccessible::Graphic);
    if (auto* group = dynamic_cast<TabGroup*>(object))
        return new QAccessibleWidget(group, QAccessible::PageTabList);
    return nullptr;
}

}  // namespace

TabGroup::TabGroup(QWidget* parent) : QWidget(parent) {
    installTabStripAccessibility();
    setAccessibleName(QStringLiteral("Terminal tabs"));
}

void installTabStripAccessibility() {
    // A function-local static runs its initialiser once, so any number of groups installs one
    // factory.
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

}  // namespace ombrix::app

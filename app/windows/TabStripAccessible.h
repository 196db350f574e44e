// The tab row as assistive technology sees it: a tab group named "Terminal tabs" whose chips are
// radio buttons (the selected tab's checked, a press selects it), each with its close button and
// its activity mark, an image named for the activity.
#pragma once

#include <QWidget>

namespace ombrix::app {

/// The row that holds the chips. Main thread only.
class TabGroup final : public QWidget {
public:
    explicit TabGroup(QWidget* parent = nullptr);
};

/// Registers the accessibility of the chips, their marks and their group, once per process.
void installTabStripAccessibility();

}  // namespace ombrix::app

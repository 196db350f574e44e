// What a terminal window needs of its find strip: the query field, the status label and four
// callbacks. The strip itself is built above the windows and handed to the window.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;

namespace ombrix::app {

/// A passive strip; it reports what the person does and shows what its owner writes.
class FindBarView : public QWidget {
public:
    struct Callbacks {
        /// After every edit of the query.
        std::function<void()> onChange;
        /// Return in the field; true with Shift (towards older output).
        std::function<void(bool backwards)> onSubmit;
        /// Escape in the field, or the close button.
        std::function<void()> onCancel;
        /// The previous (true) and next (false) buttons.
        std::function<void(bool backwards)> onStep;
    };

    using QWidget::QWidget;

    /// The query, owned by the bar.
    [[nodiscard]] virtual QLineEdit* field() const = 0;
    /// The outcome label ("Not found", "Wrapped", an error sentence or nothing).
    [[nodiscard]] virtual QLabel* status() const = 0;
    /// Replaces every callback.
    virtual void setCallbacks(Callbacks callbacks) = 0;
};

}  // namespace ombrix::app

/*
 * Shows an approval alert on a window and suspends a coroutine until one of several triggers
 * settles the answer. `answer` builds one shared `Wait`; the button response, the two timers, the
 * window's close event and the alert's destruction reach it through weak pointers and end in
 * `finish`, directly or through `end`, which also takes the sheet down. `finish` stops the timers
 * and resumes the coroutine through `once`, where the first outcome stands. Cancelling the task
 * leaves by the same route and then throws.
 */
#include "app/agent/AgentApprovalWait.h"

#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

#include "app/view/widgets/AgentAlert.h"
#include "app/windows/CloseConfirmation.h"
#include "platform/resume_once.h"

namespace ombrix::app {
namespace {

using Answer = AgentApprovalWait::Answer;

/// Tells its owner once when the watched window is asked to close.
class CloseWatch final : public QObject {
public:
    CloseWatch(QWidget& window, std::function<void()> closing)
        : QObject(&window), closing_(std::move(closing)) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The callback is swapped for null before it runs, so a repeated or nested close request
        // finds nothing to call. The filter sees the event before the window does, so the wait
        // ends even if the window then refuses to close.
        if (event->type() == QEvent::Close && closing_) std::exchange(closing_, nullptr)();
        return false;
    }

private:
    std::function<void()> closing_;
};

/// Everything one wait's triggers share; they meet in `once`.
struct Wait {
    QPointer<AgentAlert> alert;
    QPointer<QWidget> window;
    // Held by reference, so the clock must outlive the wait.
    dispatch::TimerClock& clock;
    // In seconds of `clock`; an answer at exactly this time is already expired.
    double deadline = 0;
    // May be empty, which counts as still valid.
    std::function<bool()> valid;
    ResumeOnce<Answer> once = {};
    QPointer<QLabel> countdown = {};
    QPointer<CloseWatch> closeWatch = {};
    std::unique_ptr<dispatch::Timer> expiry = {};
    std::unique_ptr<dispatch::Timer> refresh = {};

    [[nodiscard]] double now() const { return AgentApprovalWait::seconds(clock); }

    // False once the alert or window is destroyed, because the QPointers are null by then.
    [[nodiscard]] bool sheetAttached() const {
        return alert && window && attachedSheet(window) == alert.data();
    }

    void updateCountdown() {
        if (!countdown) return;
        const QString text =
            QString::fromStdString(AgentApprovalWait::countdownText(deadline, now()));
        if (countdown->text() != text) countdown->setText(text);
    }

    /// Stops every trigger and resumes with `answer`, or `Expired` from the deadline on.
    void finish(Answer answer) {
        // Deletion is deferred because the watch's own event filter may be the caller.
        if (closeWatch) closeWatch->deleteLater();
        // A timer may be the caller; it goes once its handler has returned.
        for (auto* timer : {&expiry, &refresh}) {
            // A timer moved out below leaves null behind, so a second `finish` skips it.
            if (!*timer) continue;
            (*timer)->cancel();
            dispatch::main_queue().async(
                [gone = std::shared_ptr<dispatch::Timer>(std::move(*timer))] {});
        }
        // The deadline overrides whatever the trigger reported: with a deadline of 60.0, an Allow
        // arriving at 60.0 becomes Expired.
        once.resume(now() < deadline ? answer : Answer::Expired);
    }

    /// Finishes and takes the sheet off the window; its own completion then finds the answer
    /// already given.
    void end(Answer answer) {
        // The answer must be given before the sheet closes: `done` emits `finished`, whose handler
        // calls `finish` again and would otherwise settle the outcome itself.
        finish(answer);
        if (sheetAttached()) alert->done(AgentAlert::abortResponse);
    }
};

/// The answer a button's response means.
Answer answerOf(int response, bool threeButtons) {
    // The second button (offset 1) is Always Allow in the three-button form but Deny in the
    // two-button form. Closing or aborting the sheet gives no button offset and falls to
    // Unanswered.
    switch (response - AgentAlert::firstButtonResponse) {
    case 0: return Answer::Allow;
    case 1: return threeButtons ? Answer::AlwaysAllow : Answer::Deny;
    case 2: return threeButtons ? Answer::Deny : Answer::Unanswered;
    default: return Answer::Unanswered;
    }
}

/// Puts the countdown label under the alert's accessory view.
QLabel* addCountdown(AgentAlert& alert) {
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("AgentApprovalCountdown"));
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(12);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignLeft);
    // Adding the existing view to the layout reparents it into `stack`, so it stays visible above
    // the countdown once `stack` takes its place.
    if (QWidget* old = alert.accessoryView()) {
        if (auto* text = qobject_cast<QLabel*>(old)) text->setMaximumWidth(480);
        layout->addWidget(old);
    }
    layout->addWidget(label);
    stack->adjustSize();
    alert.setAccessoryView(stack);
    return label;
}

}  // namespace

double AgentApprovalWait::seconds(const dispatch::TimerClock& clock) {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

std::string AgentApprovalWait::countdownText(double deadline, double now) {
    // With a deadline of 100, a `now` of 70.2 leaves 29.8 and shows 30, while 101 shows 0.
    const double left = std::max(0.0, std::ceil(deadline - now));
    return "Time to respond: " + std::to_string(static_cast<long long>(left)) + " s";
}

Task<AgentApprovalWait::Answer> AgentApprovalWait::answer(AgentAlert& alert, QWidget& window,
                                                          double timeout,
                                                          dispatch::TimerClock& clock,
                                                          std::optional<double> deadline,
                                                          bool raisesSheet, bool showsCountdown,
                                                          std::function<bool()> valid) {
    // From the suspension on, only the QPointers in `Wait` are used, not the `alert` and `window`
    // references, since either object may be destroyed meanwhile.
    auto wait = std::make_shared<Wait>(Wait{.alert = &alert,
                                            .window = &window,
                                            .clock = clock,
                                            .deadline = deadline.value_or(seconds(clock) + timeout),
                                            .valid = std::move(valid)});
    const auto& buttons = alert.buttons();
    // Three buttons alone are not enough: the second must carry the Always Allow identifier, or
    // the two-button mapping applies.
    const bool threeButtons =
        buttons.size() == 3 && buttons[1]->objectName() == QLatin1String(alwaysAllowIdentifier);
    // Picks the button that `answerOf` maps to Deny, so a stray key press does not approve; with a
    // single button, that one gets the focus.
    QPushButton* focus = buttons.size() > (threeButtons ? 2u : 1u)
                             ? buttons[threeButtons ? 2 : 1]
                             : (buttons.empty() ? nullptr : buttons.back());
    if (showsCountdown) {
        wait->countdown = addCountdown(alert);
        wait->updateCountdown();
    }

    // The coroutine holds the lasting reference. Strong captures would make a cycle through the
    // timers `Wait` owns; with weak ones, triggers firing after the end do nothing.
    const std::weak_ptr<Wait> weak = wait;
    wait->closeWatch = new CloseWatch(window, [weak] {
        if (auto w = weak.lock()) w->end(Answer::Unanswered);
    });
    // A window destroyed without closing takes its sheet along; nobody answers then.
    QObject::connect(&alert, &QObject::destroyed, [weak] {
        if (auto w = weak.lock()) w->finish(Answer::Unanswered);
    });
    // A deadline already past is clamped to zero, so the expiry timer fires as soon as the main
    // queue runs it.
    const auto left = std::chrono::duration<double>(std::max(wait->deadline - wait->now(), 0.0));
    wait->expiry = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), std::chrono::duration_cast<dispatch::Uptime::duration>(left),
        std::nullopt,
        [weak] {
            if (auto w = weak.lock()) w->end(Answer::Expired);
        },
        clock);
    const auto interval = std::chrono::duration_cast<dispatch::Uptime::duration>(
        std::chrono::duration<double>(countdownInterval));
    // Besides redrawing the countdown, each tick notices a sheet that left the window without a
    // response and a request that is no longer valid. It runs even when no countdown is shown.
    wait->refresh = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), interval, interval,
        [weak] {
            auto w = weak.lock();
            if (!w) return;
            if (!w->sheetAttached()) return w->finish(Answer::Unanswered);
            if (!w->valid || w->valid()) return w->updateCountdown();
            w->end(Answer::Unanswered);
        },
        clock);

    // Connected before `open`, so no response can be missed. Validity is checked again on the
    // press because the last tick may be a quarter second old.
    QObject::connect(&alert, &QDialog::finished, &alert, [weak, threeButtons](int response) {
        auto w = weak.lock();
        if (!w) return;
        Answer answer = answerOf(response, threeButtons);
        if (w->now() >= w->deadline) {
            answer = Answer::Expired;
        } else if (w->valid && !w->valid()) {
            answer = Answer::Unanswered;
        }
        w->finish(answer);
    });
    alert.open();
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    if (raisesSheet && wait->sheetAttached()) {
        alert.raise();
        alert.activateWindow();
    }
    bool cancelled = false;
    try {
        co_return co_await wait->once.wait();
    } catch (const CancellationError&) {
        cancelled = true;
    }
    // Nobody waits for the answer any more: the timers stop and the sheet goes.
    if (cancelled) wait->end(Answer::Unanswered);
    // Reached only after cancellation, since the normal path returns inside the `try`.
    throw CancellationError();
}

void AgentApprovalWait::coolDown(ReadyTimes& readyTimes, const QWidget* window, double now,
                                 double interval) {
    // Expired entries go first, which keeps windows long gone from piling up; the pointers are
    // only compared, not dereferenced. At `now` 50 with an interval of 2, an entry of 50 is
    // dropped and the window gets 52.
    std::erase_if(readyTimes, [now](const auto& entry) { return entry.second <= now; });
    readyTimes[window] = now + interval;
}

}  // namespace ombrix::app

// Folders and programs handed to the app: folders open terminal windows at once; a program is
// offered to run in a confirmation naming its path and, after "Run", typed quoted into a new
// terminal's shell once its prompt is ready. Requests that come before the launch finished are
// queued and presented after it; alerts follow one another, never nested.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/view/DefaultTerminal.h"

class QMessageBox;
class QWidget;

namespace ombrix::app {

class TerminalView;

/// Main thread only; owned by the application.
class OpenRequests : public QObject {
    Q_OBJECT
public:
    /// What opening asks of the application.
    class Application {
    public:
        virtual ~Application() = default;
        /// Opens, shows and raises a terminal window in `folder` with the default profile; its
        /// pane that takes typed input, or null. Throws `Error` with the sentence to show.
        virtual TerminalView* createTerminalWindow(const std::string& folder) = 0;
        /// Number of terminal windows open.
        [[nodiscard]] virtual int windowCount() const = 0;
        /// The saved workspace or one new window, as a launch without documents opens.
        virtual void openUntitledWindow() = 0;
        /// Brings the app forward.
        virtual void activate() = 0;
        /// The shell in Settings (empty: the user's shell).
        [[nodiscard]] virtual std::string configuredShell() const = 0;
        /// The window alerts go over; null: they stand alone.
        [[nodiscard]] virtual QWidget* alertHost() const { return nullptr; }
    };

    /// Monotonic seconds, the clock the launch waits count on.
    using Clock = std::function<double()>;

    explicit OpenRequests(Application& app, Clock clock = {}, QObject* parent = nullptr);
    ~OpenRequests() override;

    /// A request from the command line or the `Open` call: `fromDesktop` when it came through
    /// the desktop entry, the only way programs are offered to run.
    void open(const QList<QUrl>& urls, bool fromDesktop);
    /// Marks the launch sequence as finished and presents what was queued before it.
    void finishPendingOpens();
    /// Whether a folder window opened before the launch finished, or a queued program will:
    /// the launch then opens no window of its own.
    [[nodiscard]] bool openedFolderAtLaunch() const { return openedFolderAtLaunch_; }

    /// Types `line` into `view` once its shell's prompt is ready, keyed by `key` while it waits.
    void sendLaunchLine(const std::string& line, const std::string& path, const QString& key,
                        const DefaultTerminal::FileIdentity& identity, TerminalView* view,
                        const std::optional<std::string>& expectedDirectory);
    /// Runs one tick of every waiting launch now (the timers do the same every 50 ms).
    void tickLaunches();
    [[nodiscard]] bool isLaunching(const QString& key) const { return launching_.contains(key); }

    /// The alert on screen, if any (tests answer it).
    [[nodiscard]] QMessageBox* currentAlert() const;

private:
    struct Launch;
    /// One alert waiting its turn: the message box's content and what its answer does.
    struct Alert;

    void presentOpens(const std::vector<std::string>& programs, int skipped, bool openWindowIfNone);
    void openRunnable(const std::string& path, const QString& key);
    void run(const std::string& path, const QString& key,
             const DefaultTerminal::FileIdentity& identity);
    void offerFolder(const std::string& folder, const QString& title, const QString& message);
    void openFolder(const std::string& folder);
    /// Queues an alert; `answer` gets the text of the button chosen ("" for closing it).
    void ask(QString title, QString text, QStringList buttons,
             std::function<void(const QString&)> answer = {});
    void inform(const QString& title, const QString& text) { ask(title, text, {}); }
    /// Queues a step that runs once every alert before it has been answered.
    void then(std::function<void()> step);
    void showNext();
    void tick(Launch& launch);
    void finish(Launch& launch);

    Application& app_;
    Clock clock_;
    bool launched_ = false;
    bool openedFolderAtLaunch_ = false;
    std::optional<DefaultTerminal::DocumentOpen> pendingOpen_;
    /// Keys of programs whose confirmation is queued or open.
    std::set<QString> confirming_;
    /// Keys of launches whose line has not been typed or given up yet.
    std::set<QString> launching_;
    std::vector<std::unique_ptr<Launch>> launches_;
    /// Alerts and steps waiting their turn, and those queued by the answer or step running now,
    /// which go before them.
    std::deque<std::unique_ptr<Alert>> alerts_;
    std::deque<std::unique_ptr<Alert>> followUps_;
    std::size_t insertAt_ = 0;
    bool answering_ = false;
    QPointer<QMessageBox> alert_;
};

}  // namespace ombrix::app

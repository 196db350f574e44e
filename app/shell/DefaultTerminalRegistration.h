// Making this copy of Ombrix the desktop's default handler of programs and shell scripts, through
// xdg-mime, and knowing whether it already is, for the menu item that offers it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <map>

class QAction;

namespace ombrix::app {

/// Main thread only. xdg-mime runs as argument vectors on a worker; results come back to the
/// main thread, and none arrives after this object is gone.
class DefaultTerminalRegistration : public QObject {
    Q_OBJECT
public:
    /// The desktop's types of programs and of shell scripts, in the order they are set.
    static const QStringList& types();
    /// The title of the alert that reports failures.
    static constexpr const char* failureTitle = "Failed to Set Default Terminal";

    /// `shareDir` holds the templates; `executable` is this program.
    DefaultTerminalRegistration(QString shareDir, QString executable, QObject* parent = nullptr);
    ~DefaultTerminalRegistration() override;

    /// Asks xdg-mime which entry opens each type; `changed` follows. Asked again while a query
    /// runs, it queries once more after it, so that the last answer is never older than the
    /// last request.
    void refresh();
    /// The types that, at the last query, are not opened by our entry naming this executable.
    [[nodiscard]] QStringList typesToChange() const;
    /// A registration is running.
    [[nodiscard]] bool settingDefaultTerminal() const { return setting_; }
    /// What the menu item's validation reads: false until the first query has answered.
    [[nodiscard]] bool canSet() const { return known_ && !setting_ && !typesToChange().isEmpty(); }

    /// Writes the entry when it is missing or names another program, then makes it the default
    /// for each type still handled elsewhere; nothing while one runs or none is left. Failures
    /// are collected and reported once, by `failed`.
    void setAsDefaultTerminal();
    /// Runs `setAsDefaultTerminal` from `action` and keeps it enabled only while `canSet`.
    void connectAction(QAction* action);

signals:
    /// The last query or the running state changed.
    void changed();
    /// A registration ended with failures: the alert's informative text.
    void failed(const QString& text);

private:
    /// What a worker found: each type's default entry ("" for none) and whether the installed
    /// entry is ours; and the failures of a registration.
    struct Outcome {
        std::map<QString, QString> handlers;
        bool ours = false;
        QStringList failures;
    };
    void run(QStringList types);
    void finish(const Outcome& outcome, bool registration);

    QString shareDir_;
    QString executable_;
    std::map<QString, QString> handlers_;
    bool ours_ = false;
    bool setting_ = false;
    /// A query or a registration has answered.
    bool known_ = false;
    /// Workers running, and a query asked for while one ran.
    int running_ = 0;
    bool queryAgain_ = false;
    QPointer<QAction> action_;
};

}  // namespace ombrix::app

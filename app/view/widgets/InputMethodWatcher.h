// Whether the desktop's selected keyboard input source is an input method rather than a
// keyboard layout: IBus's global engine (other than "xkb:…") or Fcitx 5's current input method
// (other than "keyboard-…"). The answer is cached and kept current from the buses
// asynchronously, so that a key never waits for a bus.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>
#include <set>

class QThread;

namespace ombrix::app {

/// Lives on the main thread; every call comes from there. Bus connections are made on a worker
/// thread, which the destructor waits for (it must not outlive the bus library); replies and
/// signals arrive on the main thread.
class InputMethodWatcher : public QObject {
    Q_OBJECT

public:
    /// Where the input methods are asked.
    struct Buses {
        /// IBus's own bus; empty for none.
        QString ibusAddress;
        /// Whether Fcitx 5 is asked on the session bus.
        bool fcitx = true;
    };

    /// How often Fcitx 5 is asked again while a pane wants it (Fcitx signals no change).
    static constexpr int pollingMilliseconds = 500;

    /// This desktop's buses: IBus's address from IBUS_ADDRESS, else from IBus's address file
    /// for the display; Fcitx on the session bus.
    [[nodiscard]] static Buses desktopBuses();
    /// The application object's one watcher, on `desktopBuses()`; it goes with the application.
    [[nodiscard]] static InputMethodWatcher& shared();

    explicit InputMethodWatcher(Buses buses, QObject* parent = nullptr);
    ~InputMethodWatcher() override;
    /// Waits for a bus connection still being made on the worker thread.
    void finishConnecting();

    /// The cached answer: an input method is selected. False until a bus has said so.
    [[nodiscard]] bool inputMethodSelected() const { return ibusSelected || fcitxSelected; }
    /// Reads the sources again (a view took the focus); the answer follows later.
    void refresh();
    /// `owner` wants (or no longer wants) Fcitx asked twice a second.
    void setPolling(const void* owner, bool wanted);

signals:
    /// The cached answer changed.
    void selectionChanged(bool inputMethodSelected);

private slots:
    void globalEngineChanged(const QString& engine);

private:
    void connectBuses();
    void connected(std::optional<QDBusConnection> ibus, std::optional<QDBusConnection> session);
    void readGlobalEngine();
    void readFcitx();
    void setSelected(bool& source, bool value);

    Buses buses;
    std::optional<QDBusConnection> ibus;
    std::optional<QDBusConnection> session;
    /// The last bus connection made; its thread has ended once `connecting` is false again.
    std::unique_ptr<QThread> worker;
    bool connecting = false;
    bool fcitxPending = false;
    bool ibusSelected = false;
    bool fcitxSelected = false;
    std::set<const void*> pollers;
    QTimer poll;
};

}  // namespace ombrix::app

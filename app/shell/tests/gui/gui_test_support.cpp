#include "app/shell/tests/gui/gui_test_support.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ombrix::app::testing {

std::set<pid_t> childrenOf(pid_t parent, const std::string& command) {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (ppid == parent && comm == command) children.insert(std::stoi(name));
    }
    return children;
}

bool isRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

Desktop& Desktop::get() {
    static Desktop* desktop = new Desktop;
    return *desktop;
}

Desktop::Desktop() {
    GuiSession::get();
    // No key or mouse bindings: every key and Alt+drag reaches the app.
    const std::filesystem::path config = std::filesystem::path(::getenv("HOME")) / "openbox.xml";
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                             "  <focus><focusNew>yes</focusNew></focus>\n"
                             "  <keyboard></keyboard><mouse></mouse>\n"
                             "</openbox_config>\n";
    static QProcess openbox;
    openbox.start(QStringLiteral("openbox"),
                  {QStringLiteral("--config-file"), QString::fromStdString(config.string())});
    if (!openbox.waitForStarted(10'000)) throw std::runtime_error("openbox did not start");
    // The window manager serves once it has taken the root window's selection.
    const QString screen = QStringLiteral("_NET_SUPPORTING_WM_CHECK");
    runUntil([&] {
        QProcess probe;
        probe.start(QStringLiteral("xprop"), {QStringLiteral("-root"), screen});
        probe.waitForFinished(5'000);
        return probe.readAllStandardOutput().contains("window id");
    });
    // A window mapped while it still starts may stay unmapped for good, its request lost: a
    // probe window is shown again until the manager has put it on the screen.
    QWidget probe;
    probe.resize(40, 40);
    runUntil([&] {
        probe.show();
        if (runUntil([&] { return probe.windowHandle()->isExposed(); }, std::chrono::seconds(2)))
            return true;
        probe.hide();
        return false;
    });
}

std::string Desktop::xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    runUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput().trimmed().toStdString();
}

QMessageBox* Desktop::visibleMessageBox() {
    QMessageBox* found = nullptr;
    runUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                found = box;
        return found != nullptr;
    });
    return found;
}

int Desktop::visibleAppWindows(qint64 pid) {
    const std::string ids =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                 QString::number(pid), QStringLiteral("--name"), QStringLiteral("Ombrix")});
    return ids.empty() ? 0 : 1 + static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

void Desktop::click(const QWidget& widget, int button) {
    // Relative to the top-level's own X window, so that a move of the frame that Qt has not
    // heard of yet does not matter.
    const QWidget* top = widget.window();
    const QPoint centre = widget.mapTo(top, widget.rect().center());
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(top->winId()),
             QString::number(centre.x()), QString::number(centre.y()), QStringLiteral("click"),
             QString::number(button)});
}

std::string Desktop::screen(const TerminalView& view) {
    std::string text;
    if (!view.snapshot()) return text;
    for (const std::string& line : view.snapshot()->lines) text += line + "\n";
    return text;
}

std::string Desktop::save(const QImage& image, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(OMBRIX_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();
    image.save(QString::fromStdString(path));
    return path;
}

QProcessEnvironment Desktop::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
    return environment;
}

QProcessEnvironment Desktop::environmentIn(const std::filesystem::path& home) const {
    QProcessEnvironment environment = this->environment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    for (const auto& [variable, folder] :
         {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
          std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
        std::filesystem::create_directories(home / folder);
        environment.insert(QString::fromLatin1(variable),
                           QString::fromStdString((home / folder).string()));
    }
    return environment;
}

AccessibilityDriver::AccessibilityDriver(Desktop& desktop, const QProcessEnvironment& environment,
                                         const std::function<void(QProcess&)>& prepare,
                                         const std::string& program)
    : desktop_(desktop) {
    process_.setProcessEnvironment(environment);
    if (prepare) prepare(process_);
    process_.start(QStringLiteral("/usr/bin/python3"), {QString::fromStdString(program)});
}

AccessibilityDriver::~AccessibilityDriver() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5'000)) process_.kill();
    process_.waitForFinished(5'000);
}

nlohmann::json AccessibilityDriver::ask(const nlohmann::json& request) {
    process_.write(QByteArray::fromStdString(request.dump() + "\n"));
    // The driver asks the app over the bus; this loop keeps running meanwhile.
    if (!desktop_.runUntil([&] { return process_.canReadLine(); }, std::chrono::seconds(90)))
        return {{"error", "no answer: " + process_.readAllStandardError().toStdString()}};
    return nlohmann::json::parse(process_.readLine().toStdString(), nullptr, false);
}

}  // namespace ombrix::app::testing

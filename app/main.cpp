// The `ombrix` program: checks its command line and the display before Qt starts, hands itself over
// to a running instance, and otherwise runs the application until it quits.
#include <malloc.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/commands/TerminalsAdaptor.h"
#include "app/rendering/GLPresenterWidget.h"
#include "app/shell/ApplicationService.h"
#include "app/shell/LaunchOptions.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/TerminationSignals.h"
#include "app/support/QtMainQueue.h"
#include "app/view/widgets/TerminalView.h"

namespace {

using namespace ombrix::app;

void print(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

/// The paths as absolute file URLs, relative ones against this process's folder.
QList<QUrl> fileUrls(const std::vector<std::string>& paths) {
    QList<QUrl> urls;
    const QDir folder = QDir::current();
    for (const std::string& path : paths)
        urls.push_back(
            QUrl::fromLocalFile(folder.absoluteFilePath(QFile::decodeName(path.c_str()))));
    return urls;
}

int run(char** argv, const LaunchOptions& options) {
    // X11 through Qt's xcb (XWayland under Wayland) unless the environment names a platform. The
    // command line is ours: Qt sees none of it.
    std::vector<char*> qtArguments{argv[0]};
    char platformOption[] = "-platform";
    char xcb[] = "xcb";
    if (!std::getenv("QT_QPA_PLATFORM"))
        qtArguments.insert(qtArguments.end(), {platformOption, xcb});
    int qtArgc = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);
    // The panes' GPU presenters compile their programs in a context shared with every widget's;
    // without a GPU device there is none to make (its making would load the driver), unless
    // OpenGL is forced (OMBRIX_FORCE_OPENGL exactly "1", which keeps the path testable).
    if (GLPresenterWidget::gpuDevicePresent() ||
        GLPresenter::environmentForces("OMBRIX_FORCE_OPENGL"))
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(qtArgc, qtArguments.data());
    QApplication::setApplicationName(QStringLiteral("Ombrix"));
    QApplication::setOrganizationName(QStringLiteral("vantor"));
    QApplication::setDesktopFileName(QStringLiteral("com.vantor.ombrix"));
    QtMainQueue mainQueue;
    ombrix::dispatch::MainQueueBinding binding(mainQueue);

    const QDBusConnection bus = QDBusConnection::sessionBus();
    TerminalView::Options paneOptions;
    paneOptions.resources = TerminalView::installedResources();
    OmbrixApplication ombrix(bus, std::move(paneOptions));
    ApplicationService service(
        bus, [&ombrix] { ombrix.reopen(); },
        [&ombrix](const QList<QUrl>& urls, bool fromDesktop) {
            ombrix.openRequests().open(urls, fromDesktop);
        });
    service.setAction(
        [&ombrix](const QString& name) { return ombrix.performDesktopAction(name.toStdString()); });
    // The desktop actions on terminal panes, on the same object.
    new TerminalsAdaptor(&service, bus, ombrix.terminalIntents());
    const QList<QUrl> urls = fileUrls(options.paths);
    switch (service.claim()) {
    case InstanceClaim::Owned:
    case InstanceClaim::NoBus: break;
    case InstanceClaim::AnotherInstance: {
        QStringList uris;
        for (const QUrl& url : urls) uris.push_back(url.toString(QUrl::FullyEncoded));
        ApplicationService::RunningAnswer refusal;
        if (!urls.isEmpty())
            refusal = ApplicationService::openRunning(bus, uris, options.fromDesktop);
        else if (options.action)
            refusal = ApplicationService::activateActionRunning(
                bus, QString::fromStdString(*options.action));
        else
            refusal = ApplicationService::activateRunning(bus);
        if (!refusal) return 0;
        print(stderr, refusal->toStdString() + "\n");
        return 1;
    }
    }

    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &ombrix,
                     [&ombrix] { ombrix.terminateWithoutAsking(); });
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &ombrix,
                     [&ombrix] { ombrix.terminateWithoutAsking(); });
    ombrix.onTerminate = [] { QApplication::exit(0); };
    if (!urls.isEmpty()) ombrix.openRequests().open(urls, options.fromDesktop);
    ombrix.applicationDidFinishLaunching(options.isDefaultLaunch());
    if (options.action && !ombrix.performDesktopAction(*options.action))
        print(stderr, "Ombrix has no desktop action named " + *options.action + ".\n");
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    // Every pane's engine threads would each take a malloc arena of their own, holding their
    // freed memory apart from every other's: a handful serves the program, about 1 MiB less
    // for each pane. Set before any thread starts.
    ::mallopt(M_ARENA_MAX, 4);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto parsed = parseLaunchOptions(arguments);
    if (std::holds_alternative<HelpRequest>(parsed)) {
        print(stdout, launchUsage());
        return 0;
    }
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
        print(stderr, error->message + "\n");
        print(stderr, launchUsage());
        return 2;
    }
    if (!std::getenv("QT_QPA_PLATFORM")) {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) {
            print(stderr, "Ombrix needs an X display: DISPLAY is not set.\n");
            return 1;
        }
        // Qt would abort with its own words on a display it cannot reach.
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        const bool reached = xcb_connection_has_error(connection) == 0;
        xcb_disconnect(connection);
        if (!reached) {
            print(stderr,
                  std::string("Ombrix could not connect to the X display ") + display + ".\n");
            return 1;
        }
    }
    return run(argv, std::get<LaunchOptions>(parsed));
}

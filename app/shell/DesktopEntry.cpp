/*
 * Fills the desktop entry and D-Bus service templates with this executable's path and writes the
 * results under the user's data folder. The path is first quoted as one word, which serves the
 * service file as it is, while the entry needs a second round of escaping on top. Reading an
 * installed entry back undoes those layers in reverse and compares canonical paths, so a change to
 * the quoting on one side must be matched on the other. Failures travel as one sentence of text,
 * either through `error` or as the returned value.
 */
#include "app/shell/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "app/view/DefaultTerminal.h"

namespace ombrix::app::DesktopEntry {

namespace {

constexpr auto execMark = QLatin1StringView("@OMBRIX_EXEC@");
constexpr auto iconMark = QLatin1StringView("@OMBRIX_ICON@");

QString dataHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

/// `path` as one double-quoted word: the quoting both the desktop entry's Exec key and the
/// D-Bus service's Exec line take. Nothing for a path that no line can hold.
std::optional<QString> quotedWord(const QString& path) {
    if (DefaultTerminal::containsUnsafePathCharacters(path.toStdString()) ||
        path.contains(QChar(0))) {
        return std::nullopt;
    }
    QString word = QStringLiteral("\"");
    for (const QChar c : path) {
        // These four stay special inside double quotes, so each gets a backslash: `/opt/a$b`
        // becomes `"/opt/a\$b"`. Spaces need nothing more than the quotes.
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') word += u'\\';
        word += c;
    }
    return word + u'"';
}

// `error` is written without a null check when the template cannot be opened, so callers must pass
// a valid pointer.
std::optional<QString> filled(const QString& templatePath, const QString& exec, const QString& icon,
                              QString* error) {
    QFile file(templatePath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("The desktop entry template %1 is missing.").arg(templatePath);
        return std::nullopt;
    }
    QString text = QString::fromUtf8(file.readAll());
    return text.replace(execMark, exec).replace(iconMark, icon);
}

std::optional<QString> quotedExecutable(const QString& executable, QString* error) {
    const std::optional<QString> word = quotedWord(executable);
    if (!word) {
        *error = QStringLiteral(
            "The path of Ombrix holds control characters, so no desktop entry can start it.");
    }
    return word;
}

std::optional<QString> write(const QString& path, const QString& text) {
    // The result is not checked here: if the folder could not be made, opening the file below
    // fails and reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // The order matters: the old file is replaced only by `commit`, which is reached after a
    // successful open and write, so a failure before it leaves the old file as it was.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) {
        return QStringLiteral("Ombrix could not write %1: %2.").arg(path, file.errorString());
    }
    return std::nullopt;
}

/// The program of an Exec value: the first word, unquoted as `quotedWord` and plain words are.
QString execProgram(QString value) {
    // A string value's own escapes first; only "\\" matters for a path.
    value.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    // An unquoted program ends at the first space: `/usr/bin/ombrix %U` gives `/usr/bin/ombrix`.
    if (!value.startsWith(u'"')) return value.section(u' ', 0, 0);
    QString program;
    for (qsizetype i = 1; i < value.size(); ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the word.
        if (value[i] == u'\\' && i + 1 < value.size()) {
            program += value[++i];
        } else if (value[i] == u'"') {
            return program;
        } else {
            program += value[i];
        }
    }
    // The closing quote never came; the empty result makes `isOurs` answer false.
    return {};
}

}  // namespace

QString entryPath() {
    return dataHome() + QStringLiteral("/applications/") + desktopId;
}

QString servicePath() {
    return dataHome() + QStringLiteral("/dbus-1/services/com.vantor.ombrix.service");
}

std::optional<QString> entryText(const QString& shareDir, const QString& executable,
                                 QString* error) {
    const std::optional<QString> exec = quotedExecutable(executable, error);
    if (!exec) return std::nullopt;
    // In a desktop entry's Exec a literal "%" is doubled and a backslash is escaped once more
    // as a string value; the icon is a plain string value.
    QString word = *exec;
    // This runs on the already quoted word, so a backslash in the path is doubled twice: one
    // becomes two in `quotedWord` and four here.
    word.replace(u'%', QLatin1String("%%")).replace(u'\\', QLatin1String("\\\\"));
    QString icon = shareDir + QStringLiteral("/icons/com.vantor.ombrix.png");
    icon.replace(u'\\', QLatin1String("\\\\"));
    return filled(shareDir + QStringLiteral("/applications/") + desktopId, word, icon, error);
}

std::optional<QString> serviceText(const QString& shareDir, const QString& executable,
                                   QString* error) {
    const std::optional<QString> exec = quotedExecutable(executable, error);
    if (!exec) return std::nullopt;
    return filled(shareDir + QStringLiteral("/dbus-1/com.vantor.ombrix.service"), *exec, {}, error);
}

std::optional<QString> install(const QString& shareDir, const QString& executable) {
    QString error;
    // Both texts are made before either file is written, so an unusable path or an unreadable
    // template changes nothing on disk.
    const std::optional<QString> entry = entryText(shareDir, executable, &error);
    if (!entry) return error;
    const std::optional<QString> service = serviceText(shareDir, executable, &error);
    if (!service) return error;
    if (auto failed = write(entryPath(), *entry)) return failed;
    return write(servicePath(), *service);
}

bool isOurs(const QString& executable) {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    bool inEntry = false;
    for (const QString& line : lines) {
        // Each group header switches this on or off, so an Exec line in another group, such as a
        // desktop action's, is passed over.
        if (line.startsWith(u'[')) inEntry = line == QLatin1String("[Desktop Entry]");
        if (!inEntry || !line.startsWith(QLatin1String("Exec="))) continue;
        const QString program =
            execProgram(line.mid(5).replace(QLatin1String("%%"), QStringLiteral("%")));
        if (program.isEmpty()) return false;
        const std::string named = DefaultTerminal::canonicalPath(program.toStdString());
        // The first Exec line of the main group decides; later ones are not looked at.
        return named == DefaultTerminal::canonicalPath(executable.toStdString());
    }
    return false;
}

}  // namespace ombrix::app::DesktopEntry

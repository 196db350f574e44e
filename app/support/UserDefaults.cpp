/*
 * Stores settings in an INI file through QSettings. Setters turn their values into text, or raw
 * bytes where text is impossible, and all end in store, which saves at once or throws; getters
 * parse the text back and return nothing when it is missing or malformed. One mutex guards every
 * use of the QSettings object. A save first makes sure of the private folder and file, and sets
 * the modes again afterwards.
 */
#include "app/support/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "agent-ipc/paths.h"
#include "engine/common/utf8.h"

namespace ombrix::app {

namespace {

[[noreturn]] void saveFailed() {
    throw Error("Settings could not be saved.");
}

QString keyOf(std::string_view key) {
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

/// The text of a stored value: what INI keeps for every kind.
std::optional<std::string> textOf(const QVariant& value) {
    // Other kinds give nothing: QSettings reads an unquoted comma in an INI value as a string
    // list, for example, and that is not joined back together.
    if (value.typeId() == QMetaType::QString) return value.toString().toStdString();
    if (value.typeId() == QMetaType::QByteArray) return value.toByteArray().toStdString();
    return std::nullopt;
}

/// Creates each missing folder of `dir` with mode 0700 (as mkdir -p would, but private).
void makeFolders(const std::filesystem::path& dir) {
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        // For "/a/b" this tries "/", "/a" and "/a/b" in turn. Those that exist report EEXIST and
        // keep their mode here.
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) saveFailed();
    }
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)),
      settings_(std::make_unique<QSettings>(QString::fromStdString(file_.string()),
                                            QSettings::IniFormat)) {}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    static UserDefaults* defaults = new UserDefaults(standardPath());
    return *defaults;
}

std::filesystem::path UserDefaults::standardPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is ignored as if unset, so the file never depends on the
    // working directory.
    std::filesystem::path config =
        xdg != nullptr && xdg[0] == '/'
            ? std::filesystem::path(xdg)
            : std::filesystem::path(agent_ipc::paths::homeDirectory()) / ".config";
    return config / "vantor" / "Ombrix.conf";
}

std::optional<QVariant> UserDefaults::read(std::string_view key) const {
    std::lock_guard lock(mutex_);
    QVariant value = settings_->value(keyOf(key));
    if (!value.isValid()) return std::nullopt;
    return value;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    const std::optional<QVariant> value = read(key);
    // Raw bytes are refused here, while data accepts both forms.
    if (!value || value->typeId() != QMetaType::QString) return std::nullopt;
    return value->toString().toStdString();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    const std::optional<std::string> text = string(key);
    // Only these exact spellings count: "1", "TRUE" and a missing key all give nothing, and
    // callers can tell that from a stored false.
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    const std::optional<std::string> text = string(key);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t n = 0;
    const char* end = text->data() + text->size();
    // from_chars takes no "+" and no white space, so only exact digits get through.
    const auto [ptr, error] = std::from_chars(text->data(), end, n);
    // "12x" stops at the x, so ptr falls short of end; a number beyond 64 bits sets error. Both
    // give nothing, while "-5" passes.
    if (error != std::errc() || ptr != end) return std::nullopt;
    return n;
}

std::optional<std::string> UserDefaults::data(std::string_view key) const {
    const std::optional<QVariant> value = read(key);
    if (!value) return std::nullopt;
    return textOf(*value);
}

std::optional<app_json::Value> UserDefaults::json(std::string_view key) const {
    const std::optional<std::string> text = data(key);
    if (!text) return std::nullopt;
    try {
        // Text that does not parse is treated like a missing key, so callers see no exception for
        // it.
        return app_json::parse(*text);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

bool UserDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return settings_->contains(keyOf(key));
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
    store(key, QVariant(QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()))));
}

void UserDefaults::setBool(std::string_view key, bool value) {
    // Stored as text because QSettings can hand back the variant it was given, and a bool variant
    // would fail the string check that boolean relies on.
    setString(key, value ? "true" : "false");
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
    setString(key, std::to_string(value));
}

void UserDefaults::setData(std::string_view key, std::string_view bytes) {
    // Text stays readable in the file; bytes that are not UTF-8 keep QSettings' byte form.
    if (utf8::is_valid(bytes)) {
        setString(key, bytes);
        return;
    }
    store(key, QVariant(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()))));
}

void UserDefaults::setJSON(std::string_view key, const app_json::Value& value) {
    setString(key, app_json::write(value));
}

void UserDefaults::remove(std::string_view key) {
    store(key, std::nullopt);
}

// Saves one change, or removes the key when value is empty. The mutex is not recursive, so nothing
// called from here may lock it; that is why the old value is taken from settings_ and not through
// read.
void UserDefaults::store(std::string_view key, const std::optional<QVariant>& value) {
    std::lock_guard lock(mutex_);
    const QString k = keyOf(key);
    // This comes before any change, so a folder or file that cannot be made throws with the
    // settings untouched.
    prepareFile();
    const QVariant previous = settings_->value(k);
    if (value) {
        settings_->setValue(k, *value);
    } else {
        settings_->remove(k);
    }
    // Writing now, not at some later turn of the event loop, is what lets the status below tell
    // whether this change was saved.
    settings_->sync();
    if (settings_->status() != QSettings::NoError) {
        // Put the old value back in memory, or remove a key that was new, so that later reads do
        // not show a change the caller was told had failed.
        if (previous.isValid()) {
            settings_->setValue(k, previous);
        } else {
            settings_->remove(k);
        }
        saveFailed();
    }
    // The sync may have put a new file in place of the prepared one, so the modes are set once
    // more.
    restrictModes();
}

void UserDefaults::prepareFile() {
    makeFolders(file_.parent_path());
    // Without O_TRUNC an existing file keeps its contents; opening it also proves that it can be
    // written. The mode given here applies only to a new file.
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) saveFailed();
    ::close(fd);
    restrictModes();
}

void UserDefaults::restrictModes() {
    // Existing items are narrowed too, but only the file and the folder right above it, not the
    // folders higher up.
    if (::chmod(file_.parent_path().c_str(), 0700) != 0 || ::chmod(file_.c_str(), 0600) != 0) {
        saveFailed();
    }
}

}  // namespace ombrix::app

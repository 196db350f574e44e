// The app's user defaults: one INI file, $XDG_CONFIG_HOME/vantor/Ombrix.conf (default
// ~/.config/vantor/Ombrix.conf), kept private (file 0600 in a 0700 folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/app_json.h"

class QSettings;
class QVariant;

namespace ombrix::app {

/// Values are text in the file, so typed reads parse: a Boolean only from "true" or "false", an
/// integer only from exact decimal digits (an optional "-") in range; anything else reads as
/// nothing. Data and JSON values are kept as their JSON text. Every write is saved to the file at
/// once; a write that cannot be saved throws `Error` ("Settings could not be saved.") and leaves
/// the value as it was. Safe from any thread.
class UserDefaults {
public:
    /// The store of the INI file `file` (read on first use; created by the first write).
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// The standard user defaults of the app, on `standardPath()` as it was at first use.
    [[nodiscard]] static UserDefaults& standard();

    /// $XDG_CONFIG_HOME/vantor/Ombrix.conf, with ~/.config for an unset or relative
    /// XDG_CONFIG_HOME.
    [[nodiscard]] static std::filesystem::path standardPath();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return file_; }

    /// The text under `key`.
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
    /// The Boolean under `key`: "true" or "false" exactly.
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const;
    /// The integer under `key`: decimal digits with an optional leading "-", in range.
    [[nodiscard]] std::optional<std::int64_t> integer(std::string_view key) const;
    /// The bytes under `key` (the JSON text a data value holds).
    [[nodiscard]] std::optional<std::string> data(std::string_view key) const;
    /// The JSON value under `key`; nothing when absent or not JSON.
    [[nodiscard]] std::optional<app_json::Value> json(std::string_view key) const;
    /// True when anything is stored under `key`.
    [[nodiscard]] bool contains(std::string_view key) const;

    void setString(std::string_view key, std::string_view value);
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    /// Stores `bytes` (JSON text in every use of the app).
    void setData(std::string_view key, std::string_view bytes);
    /// Stores the compact JSON text of `value`.
    void setJSON(std::string_view key, const app_json::Value& value);
    /// Removes `key` (saved like any write; nothing happens when it is absent).
    void remove(std::string_view key);

private:
    [[nodiscard]] std::optional<QVariant> read(std::string_view key) const;
    /// Stores `value` (or removes the key when empty) and saves; restores the old value on failure.
    void store(std::string_view key, const std::optional<QVariant>& value);
    /// Creates the folder (0700) and the file (0600) before the first save.
    void prepareFile();
    /// Resets the modes the save may have changed (the file is replaced by each save).
    void restrictModes();

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace ombrix::app

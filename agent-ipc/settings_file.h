// How the installers read and write an agent CLI's configuration file: links followed, a
// one-time backup, and an atomic replacement that never opens the file's permission bits. What
// the content means is each installer's business.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ombrix::agent_ipc {

/// A file whose whole content is one JSON object. Stateless; every failure is an
/// `AgentIPCError` whose sentence names the file.
struct SettingsFile {
    SettingsFile() = delete;

    /// Appended to the caller's path to name the one-time backup (beside a link, not its target).
    static constexpr std::string_view backupSuffix = ".ombrix-backup";

    /// The location that reads and writes of `path` reach: absolute, every symbolic link
    /// resolved. Fails for a symbolic link to nothing.
    static std::filesystem::path resolved(const std::filesystem::path& path);

    /// The object stored at `path`; an empty object when there is no file or it is empty.
    /// Fails for malformed JSON or a top level that is not an object.
    static nlohmann::json load(const std::filesystem::path& path);

    /// Replaces the file by `object`, pretty-printed with sorted keys, "/" unescaped and one
    /// final line feed. Creates missing directories; keeps an existing file's permission bits
    /// (0600 for a new file); copies an existing file to the backup once.
    static void save(const nlohmann::json& object, const std::filesystem::path& path);

    /// The bytes that `save` writes for `object`.
    static std::string serialized(const nlohmann::json& object);
};

/// A UTF-8 text file (the TOML files of some agent CLIs), with the rules of `SettingsFile`.
struct TextSettingsFile {
    TextSettingsFile() = delete;

    /// The text stored at `path`; the empty string when there is no file. Fails for text that
    /// is not UTF-8.
    static std::string load(const std::filesystem::path& path);

    /// Replaces the file by `text`, byte for byte (nothing appended).
    static void save(std::string_view text, const std::filesystem::path& path);
};

/// Equality of two JSON values as the installers compare them: numbers by numeric value
/// (1 equals 1.0), and a boolean as the number 0 or 1 (false equals 0).
bool jsonEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace ombrix::agent_ipc

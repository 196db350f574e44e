/*
 * Builds and recognises the hook command that starts the companion, and holds small helpers for
 * errors, UTF-8, the environment and paths. hookCommand() and isCompanionHookCommand() are a pair:
 * the first quotes an executable path for the shell, the second undoes that quoting through
 * singleQuotedWord() and passes the decoded path to isCompanionPath(). A change to the quoting on
 * one side must be made on the other. The functions share no state; the recognisers and
 * decodeUTF8() report unacceptable input through their result, while fail() and failErrno() throw.
 */
#include "agent-ipc/installer_support.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "agent-ipc/error.h"
#include "agent-ipc/paths.h"

namespace ombrix::agent_ipc::detail {

void fail(std::string sentence) {
    throw AgentIPCError(std::move(sentence));
}

// Takes the error number as an argument, so the caller must save errno before another call can
// change it. "Cannot open", /a/b and ENOENT give "Cannot open /a/b: No such file or directory."
void failErrno(std::string_view action, const std::filesystem::path& path, int error) {
    std::string message = std::generic_category().message(error);
    std::string sentence(action);
    sentence += " ";
    sentence += path.string();
    sentence += ": ";
    sentence += message;
    sentence += ".";
    fail(std::move(sentence));
}

std::string hookCommand(const std::string& executable, std::string_view subcommand) {
    std::string command = "'";
    for (char c : executable) {
        if (c == '\'') {
            // A single-quoted shell string cannot contain a quote, so this closes it, adds an
            // escaped quote and opens it again: /it's/x becomes '/it'\''s/x'.
            command += "'\\''";
        } else {
            command += c;
        }
    }
    command += "' ";
    // Appended without quoting, so the subcommand must be a plain shell word.
    command += subcommand;
    return command;
}

bool isCompanionPath(std::string_view path) {
    // The leading slash makes the whole last component match: /opt/my-ombrix-agent is refused.
    static constexpr std::string_view name = "/ombrix-agent";
    return path.starts_with("/") && path.ends_with(name);
}

// Decodes one shell word made only of single-quoted segments, joined by \' (the form that
// hookCommand writes). Anything else, such as unquoted text, a second word or a shell operator,
// is refused, so a compound command never passes for the companion's own.
static std::optional<std::string> singleQuotedWord(std::string_view word) {
    std::string decoded;
    std::size_t i = 0;
    while (true) {
        if (i >= word.size() || word[i] != '\'') return std::nullopt;
        std::size_t close = word.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        decoded.append(word.substr(i + 1, close - i - 1));
        i = close + 1;
        // Only a closing quote may end the word. For 'a'\''b' the first pass stops at index 3,
        // takes \' and resumes at 5; the second ends at 8, the size, with a'b decoded.
        if (i == word.size()) return decoded;
        if (word.substr(i, 2) != "\\'") return std::nullopt;
        decoded += '\'';
        i += 2;
    }
}

bool isCompanionHookCommand(std::string_view command, std::string_view subcommand) {
    std::string suffix = " ";
    suffix += subcommand;
    if (!command.ends_with(suffix)) return false;
    std::optional<std::string> path =
        singleQuotedWord(command.substr(0, command.size() - suffix.size()));
    return path && isCompanionPath(*path);
}

std::optional<std::u32string> decodeUTF8(std::string_view text) {
    std::u32string scalars;
    scalars.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            scalars += static_cast<char32_t>(byte);
            ++i;
            continue;
        }
        // The lead byte gives the length, its payload bits and the smallest scalar that needs
        // that length (anything below is an overlong form).
        std::size_t length = (byte & 0xE0) == 0xC0   ? 2
                             : (byte & 0xF0) == 0xE0 ? 3
                             : (byte & 0xF8) == 0xF0 ? 4
                                                     : 0;
        if (length == 0) return std::nullopt;
        constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        // The shift leaves the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
        // 82 AC starts as 2, grows to 0x82 and ends as 0x20AC.
        char32_t scalar = byte & (0x7F >> length);
        // Checked before the continuation bytes are read, so a sequence cut off at the end is
        // refused; i is below the size here, so the subtraction cannot wrap.
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            scalar = (scalar << 6) | (next & 0x3F);
        }
        if (scalar < minimum[length] || scalar > 0x10FFFF ||
            (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            return std::nullopt;
        }
        scalars += scalar;
        i += length;
    }
    return scalars;
}

std::optional<std::string> absoluteEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

std::filesystem::path homeDirectory() {
    return paths::homeDirectory();
}

std::string resolvedExecutable(const std::filesystem::path& executable) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(executable, error);
    // Each failure falls back to the best form so far: the path as given, then the absolute path
    // tidied without looking at links.
    if (error) return executable.string();
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : resolved.string();
}

}  // namespace ombrix::agent_ipc::detail

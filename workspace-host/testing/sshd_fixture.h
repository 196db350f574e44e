// A real OpenSSH server on a high loopback port for tests that reach a workspace host over ssh:
// its own host and client keys, the key-only test account that scripts/setup adds, and a copy of
// the build's bin/ and share/ that the account can read. Needs root (the server switches users).
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace ombrix::workspace::testing {

class SshdFixture {
public:
    /// The account scripts/setup adds: unlocked, no password ("*"), key login only.
    static constexpr const char* account = "ombrix-ssh-test";

    /// Whether this process can run the fixture (it runs as root).
    [[nodiscard]] static bool available();

    /// Starts sshd with `bin_dir` (the build's bin/, with share/ beside it) copied for the
    /// account. The sentence says what failed.
    [[nodiscard]] static std::expected<std::unique_ptr<SshdFixture>, std::string> start(
        const std::string& bin_dir);
    /// Stops the server and removes every file it made (the account's workspace folder too).
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    /// The argument list of an ssh client that runs `remote` as the account on this server,
    /// reading no user configuration.
    [[nodiscard]] std::vector<std::string> ssh_command(const std::string& remote) const;
    /// What the server's sessions get as `OMBRIX_WORKSPACE_DIR` (created by the host itself).
    [[nodiscard]] const std::string& workspace_dir() const { return workspace_dir_; }
    /// The client's private key and the known-hosts file naming this server's key, both readable
    /// by root only; a client run as the account needs its own copies.
    [[nodiscard]] std::string client_key() const { return root_ + "/client_key"; }
    [[nodiscard]] std::string known_hosts() const { return root_ + "/known_hosts"; }
    /// The account's user id.
    [[nodiscard]] uid_t uid() const { return uid_; }
    [[nodiscard]] int port() const { return port_; }

private:
    SshdFixture() = default;

    std::string root_;
    std::string workspace_dir_;
    uid_t uid_ = 0;
    int port_ = 0;
    pid_t sshd_ = -1;
};

/// The test account's ~/.ssh with the alias "fixture" for `sshd`'s server, its client key and
/// `known_hosts` as the known-hosts file, removed at the end. OpenSSH reads the account's home,
/// not $HOME. The account is shared by every test program on the machine, so its ~/.ssh is held
/// under a lock (/tmp/ombrix-ssh-test-account.lock) for this object's life.
class AccountSshConfig {
public:
    AccountSshConfig(const SshdFixture& sshd, const std::string& known_hosts);
    ~AccountSshConfig();
    AccountSshConfig(const AccountSshConfig&) = delete;
    AccountSshConfig& operator=(const AccountSshConfig&) = delete;

    int lock;
    /// The account's home and its ~/.ssh.
    std::string home;
    std::string folder;
};

}  // namespace ombrix::workspace::testing

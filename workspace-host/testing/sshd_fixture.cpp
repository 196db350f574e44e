/*
 * Runs a private sshd on a loopback port and writes the client settings that reach it.
 * SshdFixture::start gathers binaries, keys, server configuration and known-hosts file in one
 * folder under /tmp, forks the server and returns once the port accepts a connection. Its
 * destructor ends the server, then the processes that carry the workspace folder in their
 * environment, then the folder. ssh_command passes its settings as arguments, while
 * AccountSshConfig rewrites the account's own ~/.ssh from a fixture that has already started.
 */
#include "workspace-host/testing/sshd_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "workspace-host/testing/process_fixture.h"

namespace ombrix::workspace::testing {

namespace {

namespace fs = std::filesystem;

/// A port the kernel had free a moment ago.
int free_loopback_port() {
    // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
    // before sshd binds, so another process may take the port in between, which is why start makes
    // several attempts.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Shows only that something listens on the port, as no SSH exchange follows the connect; start
// must check separately that its own child is still running.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A file that cannot be opened gives an empty string. The newline at the end is kept, and it ends
// the known_hosts line built from the public key.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> base_env() {
    return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/nonexistent", "LANG=C"};
}

// Writes the private key to `path` and the public key to `path`.pub, the name that the copies in
// start rely on.
std::expected<void, std::string> keygen(const std::string& path) {
    const Completed done = run_to_end(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path}, base_env());
    if (done.status != 0) return std::unexpected("ssh-keygen failed: " + done.err);
    return {};
}

}  // namespace

bool SshdFixture::available() {
    return ::geteuid() == 0;
}

std::expected<std::unique_ptr<SshdFixture>, std::string> SshdFixture::start(
    const std::string& bin_dir) {
    const passwd* pw = ::getpwnam(account);
    if (pw == nullptr)
        return std::unexpected(std::string("the test account is missing: run scripts/setup"));
    // The error returns below destroy this object, so the destructor must cope with a half-built
    // fixture: it signals sshd_ only when positive and removes root_ only once set.
    std::unique_ptr<SshdFixture> fixture(new SshdFixture());
    fixture->uid_ = pw->pw_uid;
    const gid_t gid = pw->pw_gid;

    // mkdtemp fills in the X's in place and makes the folder with mode 0700; 0755 then lets the
    // account enter it to run the copied program.
    std::string pattern = "/tmp/ombrix-sshd-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0)
        return std::unexpected(std::string("cannot make the fixture folder"));
    fixture->root_ = pattern;
    const std::string& root = fixture->root_;

    std::error_code error;
    fs::create_directories(root + "/install/bin", error);
    fs::copy_file(bin_dir + "/ombrix-workspace", root + "/install/bin/ombrix-workspace", error);
    if (error) return std::unexpected("cannot copy ombrix-workspace: " + error.message());
    // The folder beside bin: /build/bin gives /build/share. A trailing slash would change that,
    // since the parent of /build/bin/ is /build/bin.
    const fs::path share = fs::path(bin_dir).parent_path() / "share";
    if (fs::exists(share))
        fs::copy(share, root + "/install/share", fs::copy_options::recursive, error);
    fs::permissions(root + "/install/bin/ombrix-workspace", fs::perms(0755), error);
    // The account cannot write in root-owned `root`, so it gets a private folder of its own. The
    // workspaces folder inside is only named here, because the daemon insists on making or
    // checking it itself.
    const std::string work = root + "/work";
    if (::mkdir(work.c_str(), 0700) != 0 || ::chown(work.c_str(), fixture->uid_, gid) != 0)
        return std::unexpected(std::string("cannot make the account's folder"));
    fixture->workspace_dir_ = work + "/workspaces";

    // sshd will not start without its privilege-separation folder.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
        return std::unexpected(std::string("cannot make /run/sshd"));

    if (auto made = keygen(root + "/host_key"); !made) return std::unexpected(made.error());
    if (auto made = keygen(root + "/client_key"); !made) return std::unexpected(made.error());
    // The one client key is the whole list of authorised keys. It is readable by all because sshd
    // reads it with the account's rights.
    fs::copy_file(root + "/client_key.pub", root + "/authorized_keys", error);
    fs::permissions(root + "/authorized_keys", fs::perms(0644), error);

    // Both files below name the port, so each attempt writes them afresh. Their inner scopes close
    // the streams, which puts the full text on disk before sshd starts.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = free_loopback_port();
        {
            std::ofstream config(root + "/sshd_config");
            // StrictModes is off because the key file lies under /tmp, whose world-writable mode
            // that check rejects. SetEnv puts the copied bin folder first in PATH, so a bare
            // "ombrix-workspace" runs the copy.
            config << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << root
                   << "/host_key\nPidFile none\nUsePAM no\nPasswordAuthentication no\n"
                   << "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                   << "AuthorizedKeysFile " << root << "/authorized_keys\nStrictModes no\n"
                   << "AllowUsers " << account << "\nPermitRootLogin no\nLogLevel ERROR\n"
                   << "SetEnv PATH=" << root
                   << "/install/bin:/usr/bin:/bin OMBRIX_WORKSPACE_DIR=" << fixture->workspace_dir_
                   << "\n";
        }
        {
            std::ofstream known(root + "/known_hosts");
            known << "[127.0.0.1]:" << port << " " << read_file(root + "/host_key.pub");
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string config = root + "/sshd_config";
            const std::string log = root + "/sshd.log";
            const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            // With -e, sshd logs to standard error, which goes to sshd.log when that opened. -D
            // keeps the server in the foreground, so `pid` stays the server's own.
            if (log_fd >= 0) ::dup2(log_fd, 2);
            ::close_range(3, ~0u, 0);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        fixture->sshd_ = pid;
        fixture->port_ = port;
        // A child that exits also ends the wait, so a failed start does not use up the ten
        // seconds.
        const bool up = eventually(10, [&] {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return true;
            return accepts(port);
        });
        int status = 0;
        // Only a child that still runs gives 0 here. One reaped in the loop gives -1, so a
        // connection accepted by some other process on that port is not taken for success.
        if (up && ::waitpid(pid, &status, WNOHANG) == 0) return fixture;
        fixture->sshd_ = -1;  // exited (the port was taken meanwhile): try another one
    }
    return std::unexpected(std::string("sshd did not start"));
}

SshdFixture::~SshdFixture() {
    if (sshd_ > 0) {
        ::kill(sshd_, SIGTERM);
        // Waiting until the server is gone means it can start no new session while the leftover
        // processes are being looked for.
        int status = 0;
        ::waitpid(sshd_, &status, 0);
    }
    // The daemon that this server's sessions started, and its shells, live on after sshd; they
    // are the processes whose environment names this fixture's workspace folder.
    kill_processes_with("OMBRIX_WORKSPACE_DIR=" + workspace_dir_);
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

// -T keeps a terminal from altering the binary frames, BatchMode turns a prompt into a failure
// instead of a hang, and IdentitiesOnly keeps an agent's keys from being offered.
std::vector<std::string> SshdFixture::ssh_command(const std::string& remote) const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-T",
            "-i",
            root_ + "/client_key",
            "-p",
            std::to_string(port_),
            "-o",
            "BatchMode=yes",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + root_ + "/known_hosts",
            "-o",
            "LogLevel=ERROR",
            std::string(account) + "@127.0.0.1",
            remote};
}

AccountSshConfig::AccountSshConfig(const SshdFixture& sshd, const std::string& known_hosts)
    : lock(::open("/tmp/ombrix-ssh-test-account.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (lock >= 0) {
        // Blocks until another test program lets go of the account; a signal may interrupt the
        // wait, so it is repeated.
        while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The dereference below relies on the account existing, which SshdFixture::start has already
    // checked.
    const passwd* pw = ::getpwnam(SshdFixture::account);
    home = pw->pw_dir;
    folder = home + "/.ssh";
    // Leftovers must go first, because copy_file throws when id_fixture is already there.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(sshd.client_key(), folder + "/id_fixture");
    std::ofstream(folder + "/known_hosts") << known_hosts;
    std::ofstream(folder + "/config")
        << "Host fixture\n  HostName 127.0.0.1\n  Port " << sshd.port() << "\n  User "
        << SshdFixture::account << "\n  IdentityFile " << folder
        << "/id_fixture\n  IdentitiesOnly yes\n  UserKnownHostsFile " << folder
        << "/known_hosts\n  LogLevel ERROR\n";
    // Root made these files, and a client running as the account could not read a root-owned key
    // of mode 0600.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
    ::chown(folder.c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod(folder.c_str(), 0700);
    // ssh refuses a private key that others can read.
    for (const char* file : {"/id_fixture", "/known_hosts", "/config"})
        ::chmod((folder + file).c_str(), 0600);
}

// The folder goes before the lock is released by the close; the other way round, this could delete
// the ~/.ssh that the next holder has just written.
AccountSshConfig::~AccountSshConfig() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    if (lock >= 0) ::close(lock);
}

}  // namespace ombrix::workspace::testing

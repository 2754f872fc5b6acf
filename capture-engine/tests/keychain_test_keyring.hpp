// A private session bus with its own gnome-keyring (secrets component, unlocked login keyring)
// for one test process, so that tests that store, lock or stop the keyring never meet another
// test's items. Starting it points DBUS_SESSION_BUS_ADDRESS at the private bus. The bus has no
// service activation: a stopped keyring stays away.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The process environment, which environment() copies into each child's environment.
extern char** environ;

namespace velomar_test {

// Owns a temporary directory, a dbus-daemon and, unless none is asked for, a gnome-keyring-daemon;
// the destructor ends all of them. Copying is deleted, since two copies would signal the same
// processes and remove the same directory.
class PrivateKeyring {
public:
    // none starts the bus alone, for tests that need a bus without a Secret Service.
    enum class Service { unlockedKeyring, none };

    // The order matters. The directories and the bus configuration come first, then the bus, then
    // the keyring, because the keyring is spawned with the address startBus has just read. Setting
    // DBUS_SESSION_BUS_ADDRESS points the test's own calls at the private bus.
    explicit PrivateKeyring(Service service = Service::unlockedKeyring) {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/velomar-keyring.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        for (const char* sub : {"home", "data", "run"}) {
            std::filesystem::create_directories(root_ / sub);
        }
        // The runtime directory is made owner-only, as the XDG base directory spec requires of
        // XDG_RUNTIME_DIR.
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        {
            // The inner block closes and flushes the file before dbus-daemon reads it.
            std::ofstream config(root_ / "bus.conf");
            // A session bus listening on a fresh socket in the temporary directory, with EXTERNAL
            // authentication and a policy that allows every send and any name ownership.
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                      "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                      "<busconfig><type>session</type><listen>unix:dir="
                   << root_.string()
                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        }
        startBus();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        if (service == Service::unlockedKeyring) {
            startKeyring();
        }
    }

    // A daemon left stopped by SIGSTOP holds SIGTERM pending until it is continued, so SIGCONT
    // comes first or the reap in stopKeyring would wait forever. The keyring goes before the bus.
    // The error_code overload swallows removal errors, so the destructor does not throw.
    ~PrivateKeyring() {
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGCONT);
        }
        stopKeyring();
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
            reap(busPid_);
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    const std::string& address() const { return address_; }
    pid_t keyringPid() const { return keyringPid_; }

    // The keyring daemon goes away; the bus stays.
    void stopKeyring() {
        // Resetting the pid makes a second call do nothing, such as the destructor's after a
        // test's own stop.
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGTERM);
            reap(keyringPid_);
            keyringPid_ = -1;
        }
    }

    // Locks the login collection the way a screen lock does; unlocking would need a password.
    void lockLogin() {
        // Lock takes a list of collection paths. A nonzero gdbus exit status is turned into an
        // exception.
        const int status =
            run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/collection/login']"});
        if (status != 0) {
            throw std::runtime_error("locking the login collection failed");
        }
    }

    // How many items of the service hold these attributes (locked ones included).
    int countItems(const std::map<std::string, std::string>& attributes) {
        // Builds GVariant text such as {'account': 'companion-session', 'xdg:schema': 'x'}, in map
        // order, with a comma before every entry but the first.
        std::string dict = "{";
        for (const auto& [key, value] : attributes) {
            dict += (dict.size() > 1 ? ", '" : "'") + key + "': '" + value + "'";
        }
        dict += "}";
        const std::string output =
            capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                     "--object-path", "/org/freedesktop/secrets", "--method",
                     "org.freedesktop.Secret.Service.SearchItems", dict});
        // SearchItems answers both the unlocked and the locked item paths. Each occurrence of the
        // collection prefix is one item, so locked items count too.
        int count = 0;
        for (std::size_t at = output.find("/org/freedesktop/secrets/collection/");
             at != std::string::npos;
             at = output.find("/org/freedesktop/secrets/collection/", at + 1)) {
            ++count;
        }
        return count;
    }

private:
    // Starts from the parent's variables, then points HOME and the XDG data and runtime
    // directories into the temporary directory, so the keyring keeps its files there. The bus
    // address is added only once startBus has read it; it is still empty while the bus itself is
    // spawned.
    std::vector<std::string> environment() const {
        std::map<std::string, std::string> values;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const auto equals = text.find('=');
            if (equals != std::string::npos) {
                values[text.substr(0, equals)] = text.substr(equals + 1);
            }
        }
        values["HOME"] = (root_ / "home").string();
        values["XDG_DATA_HOME"] = (root_ / "data").string();
        values["XDG_RUNTIME_DIR"] = (root_ / "run").string();
        if (!address_.empty()) {
            values["DBUS_SESSION_BUS_ADDRESS"] = address_;
        }
        std::vector<std::string> out;
        for (const auto& [key, value] : values) {
            out.push_back(key + "=" + value);
        }
        return out;
    }

    // Starts argv with stdin, stdout and stderr from the given fds (-1: /dev/null).
    pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1,
                int extraFd = -1) const {
        // stdin and stdout come from the given descriptors, or from /dev/null. stderr always goes
        // to /dev/null, and extraFd becomes descriptor 3, where dbus-daemon writes its address.
        // The pipes are O_CLOEXEC, so their ends survive exec only as the descriptors set here.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (in >= 0) {
            posix_spawn_file_actions_adddup2(&actions, in, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (out >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out, 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (extraFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
        }
        // posix_spawnp takes non-const pointers. argv outlives the call, so pointing into its
        // strings is enough.
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        // env must live until posix_spawnp returns, since envp points into its strings.
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawnp searches PATH and returns its error number instead of setting errno, hence
        // strerror(rc).
        const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
        }
        return pid;
    }

    // Retries waitpid when a signal interrupts it. A normal exit gives its exit code, and a death
    // by signal gives 128.
    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    int run(const std::vector<std::string>& argv) const { return reap(spawn(argv)); }

    // The parent closes its copy of the write end at once, so read sees end of file when the child
    // exits. The whole output is read before the child is reaped, so a child that fills the pipe
    // cannot block.
    std::string capture(const std::vector<std::string>& argv) const {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const pid_t pid = spawn(argv, -1, pipeFds[1]);
        ::close(pipeFds[1]);
        std::string output;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            if (got > 0) {
                output.append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(pipeFds[0]);
        reap(pid);
        return output;
    }

    // dbus-daemon prints its address on descriptor 3, the pipe's write end. The parent closes its
    // own copy, so a daemon that dies before printing gives end of file instead of a hang.
    void startBus() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        busPid_ = spawn({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(),
                         "--nofork", "--print-address=3"},
                        -1, -1, pipeFds[1]);
        ::close(pipeFds[1]);
        char buffer[512];
        ssize_t got = 0;
        while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 ||
               (got < 0 && errno == EINTR)) {
            if (got > 0) {
                address_.append(buffer, static_cast<std::size_t>(got));
            }
            // Stops at the first newline, because the running daemon never closes its end.
            if (address_.find('\n') != std::string::npos) {
                break;
            }
        }
        ::close(pipeFds[0]);
        // Keeps the first line. Without a newline, find gives npos and the whole text stays.
        address_ = address_.substr(0, address_.find('\n'));
        if (address_.empty()) {
            throw std::runtime_error("the private session bus did not start");
        }
    }

    // With --unlock, the daemon reads the login password from stdin, the pipe's read end. The
    // parent writes the password and closes the write end, so the daemon sees where it ends.
    void startKeyring() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        keyringPid_ =
            spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                  pipeFds[0]);
        ::close(pipeFds[0]);
        const std::string password = "velomar-test-keyring";
        (void)!::write(pipeFds[1], password.data(), password.size());
        ::close(pipeFds[1]);
        // gdbus wait returns once org.freedesktop.secrets is owned on the private bus, so the
        // keyring answers before any test call; it gives up after 60 s.
        if (run({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}) !=
            0) {
            throw std::runtime_error("the private keyring did not appear on the bus");
        }
    }

    // The temporary directory that every child's HOME and XDG paths sit under, removed by the
    // destructor.
    std::filesystem::path root_;
    // Empty until startBus reads it, which keeps environment() from setting an empty bus address.
    std::string address_;
    // -1 while no process runs; stopKeyring and the destructor check for it before signalling.
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
};

} // namespace velomar_test

// A private session bus with its own gnome-keyring (secrets component, unlocked login keyring)
// for one test process, so that tests that store, lock or stop the keyring never meet another
// test's items. Starting it points DBUS_SESSION_BUS_ADDRESS at the private bus. The bus has no
// service activation: a stopped keyring stays away.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Declared here so environment() can walk the process's own environment and copy it for each
// child.
extern char** environ;

namespace velomar_test {

// Owns a temporary folder, the bus process and the keyring process; copying is deleted because the
// destructor kills both processes and removes the folder, which two copies would each try to do.
class PrivateKeyring {
public:
    enum class Service { unlockedKeyring, none };

    explicit PrivateKeyring(Service service = Service::unlockedKeyring) {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
        char pattern[] = "/tmp/velomar-keyring.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        for (const char* sub : {"home", "data", "run"}) {
            std::filesystem::create_directories(root_ / sub);
        }
        // Sets exactly owner read, write and execute (0700) on the folder given to children as
        // XDG_RUNTIME_DIR.
        std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
        {
            std::ofstream config(root_ / "bus.conf");
            // The bus listens on a socket it creates inside root_, lets every peer send and own
            // any name, and lists no service folders, so nothing is started on demand.
            config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                      "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                      "<busconfig><type>session</type><listen>unix:dir="
                   << root_.string()
                   << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                      "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
        }
        // If the bus or keyring fails to start, shutDown() kills whatever was already spawned and
        // removes root_ before the error goes on.
        try {
            startBus();
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
            // With Service::none a test gets the bus without any secrets service on it.
            if (service == Service::unlockedKeyring) {
                startKeyring();
            }
        } catch (...) {
            shutDown();
            throw;
        }
    }

    ~PrivateKeyring() { shutDown(); }

    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // Can be called more than once: each pid is reset to -1 and removal errors are swallowed, so
    // the destructor's call never throws. The SIGCONT comes first because a keyring paused with
    // SIGSTOP (its pid is public) would not act on SIGTERM, and reap would then wait forever.
    void shutDown() {
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGCONT);
        }
        stopKeyring();
        if (busPid_ > 0) {
            ::kill(busPid_, SIGTERM);
            reap(busPid_);
        }
        busPid_ = -1;
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::string& address() const { return address_; }
    pid_t keyringPid() const { return keyringPid_; }

    // The keyring daemon goes away; the bus stays.
    void stopKeyring() {
        // Clearing the pid makes later calls, and shutDown(), skip the kill.
        if (keyringPid_ > 0) {
            ::kill(keyringPid_, SIGTERM);
            reap(keyringPid_);
            keyringPid_ = -1;
        }
    }

    // Locks the login collection the way a screen lock does; unlocking would need a password.
    void lockLogin() {
        // gdbus exits non-zero when the call fails, for instance when no keyring owns the name.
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
        // Builds GVariant text from the map, keys in sorted order: {"service": "s", "user": "u"}
        // gives {'service': 's', 'user': 'u'}; an empty map gives {}. The size check tells the
        // first entry apart, as dict then holds only "{".
        std::string dict = "{";
        for (const auto& [key, value] : attributes) {
            dict += (dict.size() > 1 ? ", '" : "'") + key + "': '" + value + "'";
        }
        dict += "}";
        const std::string output =
            capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                     "--object-path", "/org/freedesktop/secrets", "--method",
                     "org.freedesktop.Secret.Service.SearchItems", dict});
        // SearchItems answers with two arrays of item paths, unlocked and locked; counting every
        // collection path across the whole reply counts both. Searching again from at + 1 moves
        // past the match just found.
        int count = 0;
        for (std::size_t at = output.find("/org/freedesktop/secrets/collection/");
             at != std::string::npos;
             at = output.find("/org/freedesktop/secrets/collection/", at + 1)) {
            ++count;
        }
        return count;
    }

private:
    // Copies the inherited environment into a map, so later assignments replace rather than
    // duplicate keys, then points HOME and the XDG folders into root_ so the keyring keeps its
    // files there.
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
        // Before the bus is up address_ is empty and any inherited bus address passes through
        // unchanged.
        if (!address_.empty()) {
            values["DBUS_SESSION_BUS_ADDRESS"] = address_;
        }
        std::vector<std::string> out;
        for (const auto& [key, value] : values) {
            out.push_back(key + "=" + value);
        }
        return out;
    }

    // Tries each PATH entry in order; the loop runs while at <= size so a trailing empty entry is
    // tried too. With "/usr/bin:/bin": at 0 the colon is at 8, giving /usr/bin/program; at 9 there
    // is no colon, so colon becomes 13, giving /bin/program; at 14 the loop ends and it throws.
    static std::string onPath(const std::string& program) {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
        for (std::size_t at = 0; at <= dirs.size();) {
            const std::size_t colon = std::min(dirs.find(':', at), dirs.size());
            const std::string candidate = dirs.substr(at, colon - at) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
            at = colon + 1;
        }
        throw std::runtime_error("cannot find " + program);
    }

    // Starts argv with stdin, stdout and stderr from the given fds (-1: /dev/null) and `extraFd`
    // as fd 3. The child is killed when the test process ends, even when a test aborts.
    pid_t spawn(const std::vector<std::string>& argv, int in = -1, int out = -1,
                int extraFd = -1) const {
        // Everything the child needs (program path, argv and envp arrays) is built before fork,
        // because the child may only make async-signal-safe calls and so cannot allocate.
        const std::string program = onPath(argv[0]);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        std::vector<std::string> env = environment();
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // Taken before fork so the child can check, after prctl, that its parent has not already
        // died; a death before prctl would otherwise never send the signal.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
        }
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(127);
            }
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(in >= 0 ? in : null, 0);
            ::dup2(out >= 0 ? out : null, 1);
            ::dup2(null, 2);
            // The pipes are made with O_CLOEXEC, and dup2 onto the same number would leave that
            // flag set, so fd 3 is cleared by hand; dup2 onto 3 from another fd yields a
            // descriptor without the flag.
            if (extraFd == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (extraFd >= 0) {
                ::dup2(extraFd, 3);
            }
            ::execve(program.c_str(), args.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Retries waitpid when a signal interrupts it; a child ended by a signal is reported as 128.
    static int reap(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    int run(const std::vector<std::string>& argv) const { return reap(spawn(argv)); }

    // The parent closes its write end so the read loop sees end-of-file once the child exits; the
    // child is reaped only after reading, so a full pipe cannot block it. Errors printed by the
    // child go to /dev/null and are not captured.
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

    // dbus-daemon writes its address, ending in a newline, to fd 3; reading stops at the first
    // newline. If the daemon dies first the read hits end-of-file, address_ stays empty and the
    // constructor's catch kills busPid_.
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
            if (address_.find('\n') != std::string::npos) {
                break;
            }
        }
        ::close(pipeFds[0]);
        address_ = address_.substr(0, address_.find('\n'));
        if (address_.empty()) {
            throw std::runtime_error("the private session bus did not start");
        }
    }

    // With --unlock the daemon reads the password from stdin; closing the write end marks its end.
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
        // gdbus wait exits non-zero once the 60-second timeout passes without the name appearing.
        if (run({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}) !=
            0) {
            throw std::runtime_error("the private keyring did not appear on the bus");
        }
        // The daemon takes its name before it has unlocked the login keyring; wait for that.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls the collection's Locked property every 50 ms; the reply contains false once it is
        // unlocked, while a failed call prints nothing to stdout and the loop goes on until the
        // deadline.
        while (capture({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                        "--object-path", "/org/freedesktop/secrets/collection/login", "--method",
                        "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                        "Locked"})
                   .find("false") == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                throw std::runtime_error("the private login keyring was not unlocked");
            }
            ::usleep(50'000);
        }
    }

    std::filesystem::path root_;
    std::string address_;
    // -1 means no process of that kind is running; shutDown() and stopKeyring() rely on it to skip
    // kills.
    pid_t busPid_ = -1;
    pid_t keyringPid_ = -1;
};

} // namespace velomar_test

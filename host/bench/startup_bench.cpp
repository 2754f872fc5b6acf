// Start-up and memory benchmark (a program, not a test; run it inside scripts/test-env.sh):
// the time from exec to the page's first render, median of 5 runs, and the resident size of the
// application and its web process after start. The same figures for a bare WebKitGTK window
// (the peer) give the host's own cost as a ratio.
//   velomar_startup_bench LAUNCHER PEER
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

Window find_window(Display* display, Window window, const char* title) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        bool same = std::strcmp(name, title) == 0;
        XFree(name);
        if (same) {
            return window;
        }
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !found; ++i) {
            found = find_window(display, children[i], title);
        }
        if (children) {
            XFree(children);
        }
    }
    return found;
}

// The page has rendered once a spot inside the view shows the page's white instead of the
// window's own background.
bool page_rendered(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable ||
        attributes.width < 100 || attributes.height < 100) {
        return false;
    }
    XImage* image = XGetImage(display, window, attributes.width - 40, attributes.height - 40, 8, 8,
                              AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    bool white = true;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            white = white && (XGetPixel(image, x, y) & 0xffffff) == 0xffffff;
        }
    }
    XDestroyImage(image);
    return white;
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            out.push_back(pid);
        }
    }
    closedir(proc);
    return out;
}

std::string command_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command;
    std::getline(in, command, '\0');
    return command;
}

struct Run {
    double ms = -1;
    long app_kib = 0, web_kib = 0, network_kib = 0;
};

Run run_once(Display* display, const char* program, const char* title) {
    Run run;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    Window window = 0;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (!window) {
            window = find_window(display, DefaultRootWindow(display), title);
        }
        if (window && page_rendered(display, window)) {
            run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3)); // settle after start
    run.app_kib = rss_kib(pid);
    for (pid_t child : children_of(pid)) {
        std::string command = command_of(child);
        if (command.find("WebKitWebProcess") != std::string::npos) {
            run.web_kib += rss_kib(child);
        } else if (command.find("WebKitNetworkProcess") != std::string::npos) {
            run.network_kib += rss_kib(child);
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return run;
}

Run median_of(Display* display, const char* program, const char* title, const char* label) {
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i) {
        runs.push_back(run_once(display, program, title));
        std::printf("  %s run %d: %.1f ms to first render, RSS app %ld KiB + web %ld KiB\n", label,
                    i + 1, runs.back().ms, runs.back().app_kib, runs.back().web_kib);
    }
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
    return runs[2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: velomar_startup_bench LAUNCHER PEER\n");
        return 2;
    }
    // Windows come and go while the tree is read; those errors are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display: run inside scripts/test-env.sh\n");
        return 1;
    }
    Run app = median_of(display, argv[1], "Velomar", "velomar");
    Run peer = median_of(display, argv[2], "peer", "bare web view");
    auto mib = [](long kib) {
        return kib / 1024.0;
    };
    std::printf("start-up, exec to first render (median of 5): velomar %.1f ms, bare web view %.1f "
                "ms, ratio %.2f\n",
                app.ms, peer.ms, app.ms / peer.ms);
    std::printf("resident size after start: velomar app %.1f MiB + web process %.1f MiB = %.1f MiB "
                "(network process %.1f MiB more); bare web view %.1f MiB, ratio %.2f\n",
                mib(app.app_kib), mib(app.web_kib), mib(app.app_kib + app.web_kib),
                mib(app.network_kib), mib(peer.app_kib + peer.web_kib),
                double(app.app_kib + app.web_kib) / double(peer.app_kib + peer.web_kib));
    XCloseDisplay(display);
    return app.ms < 0 ? 1 : 0;
}

// Start-up, memory and idle benchmark (a program, not a test; run it inside scripts/test-env.sh).
//
//   velomar_startup_bench [--no-compositing] APP PEER
//     Five rounds, each starting the application and then the bare web view (the peer): the time
//     from exec to the page's first render, and the resident (RSS) and proportional (PSS) set
//     sizes of the process and all its descendants (web, network and sandbox processes) after
//     start; medians and the ratios of the application to the peer.
//   velomar_startup_bench idle MINUTES APP
//     Starts the application, waits for the first render, closes the window as the user does
//     (the application hides it), then prints CPU over the first and the second 60 s hidden and
//     the memory at 0 minutes and every 10 minutes up to MINUTES.
//
// The first render is the page's own: the sidebar's colour at the left edge half-way down, which
// only the page's render draws (before it the window shows the page's background or nothing).
// The peer's page draws the same two colours, so one detector serves both.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// The sidebar colour of both pages; page_rendered accepts pixels within 2 per channel of it.
constexpr unsigned long kSidebarColour = 0x151c2c;
// After this wait_for_render gives -1, and startup_mode then exits with 1.
constexpr auto kRenderTimeout = std::chrono::seconds(60);
// Pause after the first render before memory is sampled (run_once) or the close request is sent
// (idle_mode).
constexpr auto kSettle = std::chrono::seconds(3);

// ---- windows --------------------------------------------------------------------------------

void windows_titled(Display* display, Window window, const char* title, std::vector<Window>& out) {
    // Depth-first over the whole subtree: every window whose name equals the title is collected,
    // not only top-level ones, so shown_window still has to filter.
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        if (std::strcmp(name, title) == 0) {
            out.push_back(window);
        }
        XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    // A window can vanish between calls; the handler set in main swallows the X error and the
    // failed query just ends this branch.
    if (XQueryTree(display, window, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            windows_titled(display, children[i], title, out);
        }
        if (children) {
            XFree(children);
        }
    }
}

// The shown top-level window with that title, or 0.
Window shown_window(Display* display, const char* title) {
    std::vector<Window> found;
    windows_titled(display, DefaultRootWindow(display), title, found);
    for (Window window : found) {
        XWindowAttributes attributes;
        // Only a viewable window of at least 300 by 200 counts, which passes over unmapped or
        // small windows with the same title; the first one in tree order wins.
        if (XGetWindowAttributes(display, window, &attributes) &&
            attributes.map_state == IsViewable && attributes.width >= 300 &&
            attributes.height >= 200) {
            return window;
        }
    }
    return 0;
}

bool near(unsigned long pixel, unsigned long colour) {
    // Compares the three low bytes separately: against 0x151c2c, 0x161c2c passes (off by 1) and
    // 0x181c2c fails (off by 3).
    for (int shift = 0; shift < 24; shift += 8) {
        int a = int((pixel >> shift) & 0xff), b = int((colour >> shift) & 0xff);
        if (std::abs(a - b) > 2) {
            return false;
        }
    }
    return true;
}

bool page_rendered(Display* display, Window window) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
        return false;
    }
    // A 4 by 4 block 2 pixels from the left edge at half height; all 16 pixels must match, and the
    // mask drops any bits above the 24 colour bits.
    XImage* image = XGetImage(display, window, 2, attributes.height / 2, 4, 4, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    bool sidebar = true;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            sidebar = sidebar && near(XGetPixel(image, x, y) & 0xffffff, kSidebarColour);
        }
    }
    XDestroyImage(image);
    return sidebar;
}

// What a window manager sends when the user clicks the close button.
void request_close(Display* display, Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    // A WM_PROTOCOLS client message naming WM_DELETE_WINDOW, sent straight to the window; the
    // flush puts it on the wire before the caller sleeps.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// ---- processes ------------------------------------------------------------------------------

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened, such as that of a process that has just exited, reads as
    // empty; callers then skip it or count 0.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t top) {
    std::map<pid_t, std::vector<pid_t>> children;
    DIR* proc = opendir("/proc");
    // Builds a parent-to-children map from every numeric /proc entry; names like self or sys parse
    // as 0 and are skipped.
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        // The state and parent follow the last ')' because the command name in parentheses can
        // itself contain spaces or ')'.
        auto close = stat.rfind(')');
        int ppid = 0;
        char state = 0;
        if (close != std::string::npos &&
            std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
            children[ppid].push_back(pid);
        }
    }
    closedir(proc);
    std::vector<pid_t> tree{top};
    // Breadth-first from top: the list grows while it is walked, hence an index rather than an
    // iterator, and top is always the first entry.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children[tree[i]]) {
            tree.push_back(child);
        }
    }
    return tree;
}

std::string kind_of(pid_t pid, pid_t top) {
    if (pid == top) {
        return "app";
    }
    std::string command = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.find("WebKitWebProcess") != std::string::npos) {
        return "web";
    }
    if (command.find("WebKitNetworkProcess") != std::string::npos) {
        return "network";
    }
    return "other";
}

struct Memory {
    long rss_kib = 0, pss_kib = 0;
    std::map<std::string, long> pss_by_kind;
};

long field_kib(const std::string& text, const char* name) {
    // Matches the name only at a line start, after a newline or at the very start of the text;
    // atol then skips the spaces and stops at the unit, so "Pss:   1234 kB" gives 1234, and a
    // missing field gives 0.
    auto at = text.find(std::string("\n") + name);
    if (at == std::string::npos) {
        at = text.rfind(name, 0) == 0 ? 0 : std::string::npos;
    } else {
        at += 1;
    }
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + std::strlen(name));
}

Memory memory_of(pid_t top) {
    Memory memory;
    for (pid_t pid : process_tree(top)) {
        // RSS counts a shared page once in each process that maps it, so its sum over the tree
        // overstates; PSS splits each shared page between its users, so the PSS sum is the fairer
        // total.
        std::string rollup = read_all("/proc/" + std::to_string(pid) + "/smaps_rollup");
        long rss = field_kib(rollup, "Rss:"), pss = field_kib(rollup, "Pss:");
        memory.rss_kib += rss;
        memory.pss_kib += pss;
        memory.pss_by_kind[kind_of(pid, top)] += pss;
    }
    return memory;
}

// CPU time of the process and all its descendants, in clock ticks.
long long cpu_ticks(pid_t top) {
    long long ticks = 0;
    for (pid_t pid : process_tree(top)) {
        std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        unsigned long long utime = 0, stime = 0;
        // Fields after the command: state ppid pgrp session tty tpgid flags minflt cminflt
        // majflt cmajflt utime stime.
        if (std::sscanf(stat.c_str() + close + 1,
                        " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                        &stime) == 2) {
            ticks += static_cast<long long>(utime + stime);
        }
    }
    return ticks;
}

pid_t start(const char* program) {
    pid_t pid = fork();
    // Child and parent both set the new process group, so it exists whichever runs first and stop
    // can signal it as -pid; _exit avoids running the parent's exit handlers if exec fails.
    if (pid == 0) {
        setpgid(0, 0);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

void stop(pid_t pid) {
    // The tree is read before any signal: once top exits, its children are reparented and no
    // longer found under it.
    auto tree = process_tree(pid);
    // The group first, then each member by pid, which also reaches descendants that moved to
    // another group.
    kill(-pid, SIGTERM);
    for (pid_t member : tree) {
        kill(member, SIGTERM);
    }
    waitpid(pid, nullptr, 0);
    // Polls up to 50 times 100 ms, 5 s in all, while any process still lists pid as parent, then
    // pauses half a second before the caller goes on.
    for (int i = 0; i < 50 && process_tree(pid).size() > 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Milliseconds from exec to the first render, or -1 after the time-out.
double wait_for_render(Display* display, const char* title, Clock::time_point started,
                       Window& window) {
    window = 0;
    // Polls every 2 ms. The window is looked up until found and then kept, and the time counts
    // from before the fork, so it includes process start.
    while (Clock::now() - started < kRenderTimeout) {
        if (!window) {
            window = shown_window(display, title);
        }
        if (window && page_rendered(display, window)) {
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// ---- start-up mode --------------------------------------------------------------------------

struct Run {
    double ms = -1;
    Memory memory;
};

Run run_once(Display* display, const char* program, const char* title) {
    Run run;
    auto started = Clock::now();
    pid_t pid = start(program);
    Window window = 0;
    // On a time-out ms stays -1, yet memory is still sampled and the program stopped.
    run.ms = wait_for_render(display, title, started, window);
    std::this_thread::sleep_for(kSettle);
    run.memory = memory_of(pid);
    stop(pid);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Upper median for even counts; with 5 runs it is the third. A -1 time-out sorts first, so it
    // only shows as the median if three of five runs timed out.
    return values.empty() ? -1 : values[values.size() / 2];
}

struct Medians {
    double ms, rss_mib, pss_mib;
    std::map<std::string, double> pss_by_kind;
};

Medians medians_of(const std::vector<Run>& runs) {
    std::vector<double> ms, rss, pss;
    std::map<std::string, std::vector<double>> kinds;
    for (const Run& run : runs) {
        ms.push_back(run.ms);
        rss.push_back(run.memory.rss_kib / 1024.0);
        pss.push_back(run.memory.pss_kib / 1024.0);
        for (const auto& [kind, kib] : run.memory.pss_by_kind) {
            // A kind enters only from the runs that had it, so its median can cover fewer runs
            // than the totals', and the per-kind medians need not add up to the total.
            kinds[kind].push_back(kib / 1024.0);
        }
    }
    Medians out{median(ms), median(rss), median(pss), {}};
    for (auto& [kind, values] : kinds) {
        out.pss_by_kind[kind] = median(values);
    }
    return out;
}

void print_run(const char* label, int round, const Run& run) {
    std::printf("  %-13s run %d: %7.1f ms to first render, RSS %6.1f MiB, PSS %6.1f MiB (", label,
                round, run.ms, run.memory.rss_kib / 1024.0, run.memory.pss_kib / 1024.0);
    const char* joint = "";
    for (const auto& [kind, kib] : run.memory.pss_by_kind) {
        std::printf("%s%s %.1f", joint, kind.c_str(), kib / 1024.0);
        joint = ", ";
    }
    std::printf(")\n");
    std::fflush(stdout);
}

int startup_mode(Display* display, const char* app_program, const char* peer_program) {
    std::vector<Run> app, peer;
    // Application and peer alternate within each round, so slow drift of the machine falls on both
    // alike.
    for (int round = 1; round <= 5; ++round) {
        app.push_back(run_once(display, app_program, "Velomar"));
        print_run("velomar", round, app.back());
        peer.push_back(run_once(display, peer_program, "peer"));
        print_run("bare web view", round, peer.back());
    }
    Medians a = medians_of(app), p = medians_of(peer);
    std::printf("first render, exec to the page's own first render (median of 5): velomar %.1f ms, "
                "bare web view %.1f ms, ratio %.2f\n",
                a.ms, p.ms, a.ms / p.ms);
    std::printf("memory after start, all processes (median of 5): velomar PSS %.1f MiB, RSS %.1f "
                "MiB; bare web view PSS %.1f MiB, RSS %.1f MiB; ratio PSS %.2f, RSS %.2f\n",
                a.pss_mib, a.rss_mib, p.pss_mib, p.rss_mib, a.pss_mib / p.pss_mib,
                a.rss_mib / p.rss_mib);
    for (const auto& [label, m] : {std::pair{"velomar", a}, std::pair{"bare web view", p}}) {
        std::printf("  PSS by process, %s (medians):", label);
        for (const auto& [kind, mib] : m.pss_by_kind) {
            std::printf(" %s %.1f MiB", kind.c_str(), mib);
        }
        std::printf("\n");
    }
    // Results are printed either way; the exit status is 1 if any run of either program timed out.
    bool rendered = std::all_of(app.begin(), app.end(), [](const Run& r) { return r.ms >= 0; }) &&
                    std::all_of(peer.begin(), peer.end(), [](const Run& r) { return r.ms >= 0; });
    if (!rendered) {
        std::printf("some runs did not render within %lld s (shown as -1)\n",
                    static_cast<long long>(kRenderTimeout.count()));
    }
    return rendered ? 0 : 1;
}

// ---- idle mode ------------------------------------------------------------------------------

double cpu_percent_over(pid_t pid, std::chrono::seconds span) {
    long long before = cpu_ticks(pid);
    auto started = Clock::now();
    std::this_thread::sleep_for(span);
    long long after = cpu_ticks(pid);
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Tick difference over ticks per second gives CPU seconds, and over wall seconds the share of
    // one core: 6 ticks at 100 per second in 60 s is 0.1 %.
    return 100.0 * double(after - before) / double(sysconf(_SC_CLK_TCK)) / seconds;
}

void print_memory(int minute, const Memory& memory) {
    std::printf("  hidden %2d min: PSS %.1f MiB, RSS %.1f MiB\n", minute, memory.pss_kib / 1024.0,
                memory.rss_kib / 1024.0);
    std::fflush(stdout);
}

int idle_mode(Display* display, int minutes, const char* program) {
    auto started = Clock::now();
    pid_t pid = start(program);
    Window window = 0;
    double ms = wait_for_render(display, "Velomar", started, window);
    if (ms < 0) {
        std::printf("velomar did not render within %lld s\n",
                    static_cast<long long>(kRenderTimeout.count()));
        stop(pid);
        return 1;
    }
    std::printf("velomar rendered after %.1f ms\n", ms);
    std::this_thread::sleep_for(kSettle);
    // Closing is expected to hide the window, not end the program; after a second no viewable
    // window of that title may remain, or the run fails.
    request_close(display, window);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (shown_window(display, "Velomar") != 0) {
        std::printf("the window did not hide after the close request\n");
        stop(pid);
        return 1;
    }
    // Baseline for the averages below; the two 60 s CPU windows fall inside this span.
    auto hidden = Clock::now();
    long long ticks_hidden = cpu_ticks(pid);
    Memory first = memory_of(pid);
    print_memory(0, first);
    std::printf("  CPU, window hidden, first 60 s: %.3f %% of one core\n",
                cpu_percent_over(pid, std::chrono::seconds(60)));
    std::fflush(stdout);
    // The same once the start's late work (garbage collection, the scheme registration) is over.
    std::printf("  CPU, window hidden, next 60 s: %.3f %% of one core\n",
                cpu_percent_over(pid, std::chrono::seconds(60)));
    std::fflush(stdout);
    Memory last = first;
    for (int minute = 10; minute <= minutes; minute += 10) {
        // Sleeps until a fixed mark from the hiding time, so samples stay 10 minutes apart however
        // long the sampling and the two CPU minutes took.
        std::this_thread::sleep_until(hidden + std::chrono::minutes(minute));
        last = memory_of(pid);
        print_memory(minute, last);
    }
    // With MINUTES under 10 no sample is taken past minute 0 and no summary is printed.
    if (minutes >= 10) {
        double seconds = std::chrono::duration<double>(Clock::now() - hidden).count();
        double cpu =
            100.0 * double(cpu_ticks(pid) - ticks_hidden) / double(sysconf(_SC_CLK_TCK)) / seconds;
        std::printf("idle hidden %d min: PSS change %+.1f MiB, RSS change %+.1f MiB, CPU %.3f %% "
                    "of one core on average\n",
                    minutes, (last.pss_kib - first.pss_kib) / 1024.0,
                    (last.rss_kib - first.rss_kib) / 1024.0, cpu);
    }
    stop(pid);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "--no-compositing") {
        // The web view's own switch, for both programs alike.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        args.erase(args.begin());
    }
    // idle needs exactly three arguments; any other case needs exactly two, APP and PEER.
    const bool idle = args.size() == 3 && args[0] == "idle";
    if (!idle && args.size() != 2) {
        std::fprintf(stderr, "usage: velomar_startup_bench [--no-compositing] APP PEER\n"
                             "       velomar_startup_bench idle MINUTES APP\n");
        return 2;
    }
    // Windows come and go while the tree is read; those errors are expected.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no display: run inside scripts/test-env.sh\n");
        return 1;
    }
    // MINUTES is read with atoi, so text that is not a number gives 0. Exit status: 2 for usage, 1
    // for no display or a failed run, 0 otherwise.
    int status = idle ? idle_mode(display, std::atoi(args[1].c_str()), args[2].c_str())
                      : startup_mode(display, args[0].c_str(), args[1].c_str());
    XCloseDisplay(display);
    return status;
}

// The application on GtkApplication: the event loop, the first start and later ones, opened URLs,
// the end of the process and its restart.
#include "platform.hpp"
#include "velomar/host/main_thread.hpp"
#include "velomar/support/own_environment.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace velomar::host {
namespace detail {
namespace {

constexpr const char* kAutomationFlag = "--automation";

// Returns false when the application had started already.
bool start_once(AppCore& core) {
    auto& lifecycle = core.lifecycle;
    if (lifecycle.started) {
        return false;
    }
    lifecycle.started = true;
    auto& platform = *core.platform;
    g_application_hold(G_APPLICATION(platform.gtk_app.get())); // the tray keeps it alive hidden
    platform.web_context.reset(new_web_context(core.automation));
    register_page_scheme(core, platform.web_context.get());
    if (core.automation) {
        allow_automation(core, platform.web_context.get());
    }
    run_setup(
        core, [&core] { create_window(core, core.context.window); },
        [&core] { show_window(core, core.context.window); });
    return true;
}

// A start of the application while it runs, without URLs, reaches the running instance as a
// second activation: this platform's click on the dock icon.
void on_activate(GApplication*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (!start_once(core)) {
        send_run_event(core, RunEvent{RunEvent::Kind::Reopen, {}, 0});
    }
}

void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    start_once(core);
    RunEvent event{RunEvent::Kind::Opened, {}, 0};
    for (gint i = 0; i < count; ++i) {
        support::GCharPtr uri(g_file_get_uri(files[i]));
        event.urls.emplace_back(uri.get());
    }
    if (!event.urls.empty()) {
        send_run_event(core, event);
    }
}

} // namespace

void PlatformDeleter::operator()(Platform* platform) const {
    delete platform;
}

// Options are not passed on to GApplication (it would refuse them); the one we read is
// WebDriver's automation flag.
std::vector<std::string> command_line(bool& automation) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    automation = false;
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && args[i] == kAutomationFlag) {
            automation = true;
        } else if (i == 0 || args[i].rfind("-", 0) != 0) {
            kept.push_back(args[i]); // the program and the URLs to open; no option is ours
        }
    }
    if (kept.empty()) {
        kept.push_back("velomar");
    }
    return kept;
}

// Outside WebDriver sessions nothing in this process draws with GL (the web view is drawn
// without GPU compositing), yet GDK would open a GLX context at display start only to pick the
// window visuals, which loads the GL driver, and with Mesa's software driver its LLVM, into
// the process. Its own switch keeps GL off; it must be set before the display opens.
bool init_toolkit(bool automation) {
    if (!automation) {
        support::set_own_variable("GDK_GL", "disable");
    }
    return gtk_init_check(nullptr, nullptr);
}

bool valid_application_id(const std::string& identifier) {
    return g_application_id_is_valid(identifier.c_str());
}

void quit_event_loop(AppCore& core) {
    assert_main_thread();
    g_application_quit(G_APPLICATION(core.platform->gtk_app.get()));
}

std::string user_data_dir() {
    const char* data_home = g_get_user_data_dir(); // $XDG_DATA_HOME or ~/.local/share
    return data_home != nullptr ? data_home : "";
}

} // namespace detail

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const {
    return AppHandle(core_);
}

void App::run(RunEventHandler on_run_event) {
    detail::AppCore& core = *core_;
    core.handlers.run = std::move(on_run_event);
    core.platform.reset(new detail::Platform);
    GtkApplication* gtk_app =
        gtk_application_new(core.context.identifier.c_str(), G_APPLICATION_HANDLES_OPEN);
    core.platform->gtk_app.reset(gtk_app);
    g_signal_connect(gtk_app, "activate", G_CALLBACK(detail::on_activate), &core);
    g_signal_connect(gtk_app, "open", G_CALLBACK(detail::on_open), &core);
    std::vector<char*> argv;
    for (auto& arg : core.args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int status =
        g_application_run(G_APPLICATION(gtk_app), static_cast<int>(argv.size() - 1), argv.data());
    if (core.lifecycle.exiting) {
        status = core.lifecycle.exit_status;
    }
    std::fflush(nullptr);
    if (core.lifecycle.restart_requested) {
        // The new process takes this one's place; the bus name goes with the old connection.
        std::string launcher = handle().launcher_path().string();
        char* args[] = {launcher.data(), nullptr};
        const support::ChildEnvironment environment; // without this process's own switches
        execve(launcher.c_str(), args, environment.envp());
    }
    std::_Exit(status);
}

} // namespace velomar::host

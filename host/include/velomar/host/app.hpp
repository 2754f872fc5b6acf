// The desktop host's public interface: the application builder, plugins, command calls and their
// answers, events to the page, the main window and the process.
//
// Threads: GTK and WebKit live on the main thread only (main_thread.hpp reaches it). Every method
// of AppHandle, WindowHandle and Responder is thread-safe; work that needs the UI is posted there.
// Handlers installed on the builder (commands, menu, window, setup, run events) are called on the
// main thread and must not block it: a command that does real work starts a runtime task.
#pragma once

#include "velomar/host/context.hpp"
#include "velomar/host/main_thread.hpp"
#include "velomar/host/result.hpp"
#include "velomar/host/runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace velomar::host {

using Json = nlohmann::json;

namespace detail {
struct AppCore;
struct ReplySlot;
} // namespace detail

// Answers one page call, exactly once. Copies share the one answer: the first resolve or reject
// wins and later ones return false. When the last copy goes away unanswered the call is rejected
// with kDroppedText, so a page promise never hangs. Callable from any thread.
class Responder {
public:
    static constexpr const char* kDroppedText = "command ended without an answer";

    explicit Responder(std::shared_ptr<detail::ReplySlot> slot);
    bool resolve(Json value) const;
    // Resolves with a JSON text as it stands, so a record keeps the key order its writer chose.
    // A text that is not one valid JSON value rejects the call instead.
    bool resolve_json_text(std::string json_text) const;
    bool reject(std::string text) const;
    bool answered() const;

private:
    std::shared_ptr<detail::ReplySlot> slot_;
};

class WindowHandle;

struct MenuEvent {
    std::string id;
};

// A cheap, copyable handle to the running application. Valid for the process's lifetime.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppCore> core);

    const Context& context() const;
    const PackageInfo& package_info() const;

    // $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>); not created here.
    Result<std::filesystem::path> app_data_dir() const;
    // The bundle's launcher (Velomar.app/velomar) when running from the bundle, else this
    // executable.
    std::filesystem::path launcher_path() const;

    Runtime& runtime() const;

    // Sends a named event with a JSON payload to every page listener of that event and to every
    // native listener. emit_to reaches the pages of the window with that label only.
    // Event names hold letters, digits, '-', '/', ':' and '_' only; others are refused.
    Result<void> emit(std::string_view event, const Json& payload) const;
    Result<void> emit_to(std::string_view window_label, std::string_view event,
                         const Json& payload) const;

    // Native listeners; the payload arrives as JSON text. Called on the main thread.
    using NativeListener = std::function<void(const std::string& payload_json)>;
    std::uint32_t listen(std::string event, NativeListener listener) const;
    void unlisten(std::uint32_t id) const;

    std::optional<WindowHandle> get_window(std::string_view label) const;
    // The configured window ("main").
    std::optional<WindowHandle> main_window() const;

    // Hands a menu event to the builder's menu handler on the main thread; the application menu
    // and the tray call it when one of their items is activated.
    void send_menu_event(MenuEvent event) const;

    // Ends the event loop and the process with `status` after the exit run events.
    void exit(int status) const;
    // Starts the launcher anew as a detached process, then exits with status 0.
    void restart() const;

    // Managed state: one value per type. manage() keeps the first value of a type and returns
    // false for any later one (which is dropped).
    template <class T> bool manage(std::shared_ptr<T> value) const {
        return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <class T> std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    // Resources the page holds by id (closed by "plugin:resources|close").
    std::uint32_t add_resource(std::shared_ptr<void> resource) const;
    std::shared_ptr<void> resource(std::uint32_t id) const;
    bool close_resource(std::uint32_t id) const;

private:
    bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_any(std::type_index type) const;
    std::shared_ptr<detail::AppCore> core_;
};

// The web view's editing commands.
enum class EditingCommand { Undo, Redo, Cut, Copy, Paste, SelectAll };

// A window of the application. Requests are posted to the main thread; a window that no longer
// exists answers an error.
class WindowHandle {
public:
    WindowHandle(std::shared_ptr<detail::AppCore> core, std::string label);

    const std::string& label() const { return label_; }
    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> unminimize() const;
    // Taskbar presence (the "dock icon" of the window): skip_taskbar = !visible.
    Result<void> set_taskbar_visible(bool visible) const;
    Result<bool> is_visible() const; // waits for the main thread up to 15 s when called elsewhere
    // Runs the editing command in the window's web view.
    Result<void> execute_editing_command(EditingCommand command) const;

private:
    std::shared_ptr<detail::AppCore> core_;
    std::string label_;
};

// What a command handler receives for one page call.
struct CommandCall {
    std::string command;      // the name after "plugin:<name>|", or the bare application command
    Json args;                // always a JSON object
    std::string window_label; // the calling window
    Responder responder;
    AppHandle app;
    // The URL scope of the access-list entry that allowed the call (empty for commands without
    // one); check URLs with url_in_scope().
    std::vector<std::string> scope_allowed;
    std::vector<std::string> scope_denied;
};

// Returns whether the handler took the call. A handler that takes it answers through the
// responder (now or later, from any thread); one that does not leaves the call to the host,
// which answers the page with its not-found error.
using CommandHandler = std::function<bool(CommandCall& call)>;

struct RunEvent;

struct Plugin {
    std::string name; // the page calls "plugin:<name>|<command>"
    CommandHandler on_command;
    std::function<Result<void>(AppHandle app)>
        setup; // optional; main thread, before the app's setup
    // Optional; main thread, each run event before the application's run-event handler.
    std::function<void(AppHandle app, const RunEvent& event)> on_event = nullptr;
};

struct WindowEvent {
    enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
    Kind kind = Kind::CloseRequested;
    // Only for CloseRequested: keeps the window alive.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

struct RunEvent {
    // Reopen: the application was started again, without URLs, while it runs.
    enum class Kind { Ready, Opened, Reopen, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::vector<std::string> urls; // Opened: the URLs the system asked the application to open
    int exit_status = 0;           // ExitRequested, Exit
};

using MenuEventHandler = std::function<void(AppHandle app, const MenuEvent& event)>;
using WindowEventHandler = std::function<void(const WindowHandle& window, WindowEvent& event)>;
using SetupHandler = std::function<Result<void>(AppHandle app)>;
using RunEventHandler = std::function<void(AppHandle app, const RunEvent& event)>;

class App {
public:
    App(std::shared_ptr<detail::AppCore> core);
    AppHandle handle() const;
    // Runs the GTK event loop on the calling (main) thread. Creates the configured window, runs
    // the plugins' setup and the setup step once the loop is ready, and ends the process: with the
    // status given to exit(), or 101 with "Failed to setup app: <text>" when setup fails.
    [[noreturn]] void run(RunEventHandler on_run_event);

private:
    std::shared_ptr<detail::AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Plugins are registered by name, in order; a second plugin of one name fails build().
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(CommandHandler handler); // the application's own (bare) commands
    Builder& on_menu_event(MenuEventHandler handler);
    Builder& on_window_event(WindowEventHandler handler);
    Builder& setup(SetupHandler handler);

    // Checks the builder and the context and prepares the application; shows nothing yet.
    Result<App> build(Context context);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

inline Builder default_builder() {
    return Builder();
}

} // namespace velomar::host

// The tray toolkit: a status-bar item (StatusNotifierItem on the session bus) with an image, a
// title, a tooltip and a menu (com.canonical.dbusmenu).
//
// Threads: every object here belongs to the thread whose default main context was current when it
// was created (the application's main thread); call it only there. Handlers run on that thread,
// from that main context.
#pragma once

#include "velomar/host/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velomar::tray {

using host::Result;

// 8-bit RGBA pixels, rows top to bottom, not premultiplied.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes PNG bytes. Fails with a text for anything that is not a readable image.
Result<Image> decode_png(std::span<const std::uint8_t> png);

// One menu entry with an id. Copies share the one item: a change made through any copy shows in
// the menu that holds it.
class MenuItem {
public:
    // Texts must be valid UTF-8.
    static Result<MenuItem> create(std::string id, std::string_view text, bool enabled);

    const std::string& id() const;
    std::string text() const;
    bool enabled() const;
    Result<void> set_text(std::string_view text) const;
    Result<void> set_enabled(bool enabled) const;

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    explicit MenuItem(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

struct Separator {};
using MenuEntry = std::variant<MenuItem, Separator>;

// A menu in display order. An item can belong to one menu only.
class Menu {
public:
    static Result<Menu> create(std::vector<MenuEntry> entries);

    struct Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    explicit Menu(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    int x = 0, y = 0; // screen position given by the panel
};

struct TrayIconOptions {
    std::string id;
    Image icon;
    // A themed icon that panels prefer over the pixels and recolour to their own text colour when
    // its name ends in "-symbolic"; the pixels stay as the fallback of a panel that finds no such
    // icon. Empty: pixels only.
    std::string icon_name;
    // A folder searched for icon_name before the panel's theme (empty: the theme only).
    std::string icon_theme_path;
    bool icon_is_template = false;
    std::optional<Menu> menu;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    // The menu opens on a left click too. Such panels call no Activate: the menu's opening is
    // then reported as the left click's release (a panel does not say which button opened it).
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;
    std::function<void(const TrayIconEvent& event)> on_tray_icon_event;
};

// The status-bar item. It appears on the session bus at once and registers with every status
// notifier watcher that owns its name now or later; without a watcher (or without a session bus)
// it keeps its state and waits, silently.
class TrayIcon {
public:
    static Result<std::shared_ptr<TrayIcon>> create(TrayIconOptions options);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const;
    // The pixels and, when given, the themed icon's name (see TrayIconOptions::icon_name), changed
    // together: the panel is told once.
    Result<void> set_icon(const Image& image,
                          const std::optional<std::string>& name = std::nullopt);
    // A template image is drawn by the system in the panel's colour where the panel supports it.
    Result<void> set_icon_as_template(bool is_template);
    // nullopt or an empty text removes it.
    Result<void> set_tooltip(const std::optional<std::string>& tooltip);
    // The text beside the image; nullopt or an empty text removes it.
    Result<void> set_title(const std::optional<std::string>& title);

    // The bus name and object paths it is reachable under (empty without a session bus).
    std::string bus_name() const;
    static constexpr const char* kItemPath = "/StatusNotifierItem";
    static constexpr const char* kMenuPath = "/MenuBar";

    struct Impl;

private:
    explicit TrayIcon(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velomar::tray

// The resource ids a plugin handed out, of one type: the host's resource table holds values of
// every kind, so a plugin keeps its own record of which ids are its and checks both agree.
#pragma once

#include "velomar/host/app.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace velomar::host {

template <typename Held> class ResourceTable {
public:
    // Hands `held` to the host's table; the id lives as long as the page keeps it.
    std::uint32_t add(const AppHandle& app, const std::shared_ptr<Held>& held) {
        const std::uint32_t rid = app.add_resource(held);
        std::lock_guard lock(mutex_);
        std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
        held_[rid] = held;
        return rid;
    }

    // What `rid` holds, when the host still holds it and it is this plugin's.
    std::shared_ptr<Held> find(const AppHandle& app, std::uint32_t rid) {
        const std::shared_ptr<void> any = app.resource(rid);
        std::lock_guard lock(mutex_);
        const auto it = held_.find(rid);
        if (!any || it == held_.end()) {
            return nullptr;
        }
        auto held = it->second.lock();
        return held && static_cast<void*>(held.get()) == any.get() ? held : nullptr;
    }

    // Calls `visit` with every value still held.
    template <typename Visit> void for_each(Visit visit) {
        std::lock_guard lock(mutex_);
        for (const auto& [rid, weak] : held_) {
            if (const auto held = weak.lock()) {
                visit(*held);
            }
        }
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::weak_ptr<Held>> held_;
};

// A command's refusal: the page's promise is rejected with `text`, and the command was served.
inline bool reject_with(const CommandCall& call, const std::string& text) {
    call.responder.reject(text);
    return true;
}

} // namespace velomar::host

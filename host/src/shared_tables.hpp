// The application's registries that any thread may use, each under a lock of its own: managed
// state by type, the page's resources by id, and native event listeners.
#pragma once

#include "velomar/host/app.hpp"

#include <map>
#include <mutex>
#include <typeindex>

namespace velomar::host::detail {

class ManagedStates {
public:
    // Keeps the first value of a type; false for a later one, which is dropped.
    bool manage(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<void> get(std::type_index type) const;

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> values_;
};

class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<void> resource);
    std::shared_ptr<void> get(std::uint32_t id) const;
    bool close(std::uint32_t id);

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<void>> resources_;
    std::uint32_t next_ = 1;
};

class NativeListeners {
public:
    std::uint32_t listen(std::string event, AppHandle::NativeListener listener);
    void unlisten(std::uint32_t id);
    // The listeners of the event, copied out so they run outside the lock.
    std::vector<AppHandle::NativeListener> of(const std::string& event) const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::pair<std::string, AppHandle::NativeListener>> listeners_;
    std::uint32_t next_ = 1;
};

} // namespace velomar::host::detail

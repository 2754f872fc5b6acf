/*
 * Implements the three locked registries: each method holds its table's mutex for the whole lookup
 * or change, and lookups hand out shared_ptr copies, so a value outlives a later removal.
 */
#include "shared_tables.hpp"

namespace velomar::host::detail {

bool ManagedStates::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedStates::get(std::type_index type) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
    std::lock_guard lock(mutex_);
    // Ids count up from 1; closing one does not lower the counter.
    std::uint32_t id = next_++;
    resources_.emplace(id, std::move(resource));
    return id;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t id) {
    // Declared before the lock guard, so it is destroyed after the mutex is unlocked and the
    // resource's destructor, if this was the last reference, runs outside the lock.
    std::shared_ptr<void> closed; // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = resources_.find(id);
    if (it == resources_.end()) {
        return false;
    }
    closed = std::move(it->second);
    resources_.erase(it);
    return true;
}

std::uint32_t NativeListeners::listen(std::string event, AppHandle::NativeListener listener) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = next_++;
    listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void NativeListeners::unlisten(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

std::vector<AppHandle::NativeListener> NativeListeners::of(const std::string& event) const {
    std::vector<AppHandle::NativeListener> out;
    std::lock_guard lock(mutex_);
    // Matching listeners come out in id order.
    for (const auto& [id, entry] : listeners_) {
        if (entry.first == event) {
            out.push_back(entry.second);
        }
    }
    return out;
}

} // namespace velomar::host::detail

/*
 * Keeps a mutex-guarded, process-wide list of the variable names that set_own_variable added.
 * ChildEnvironment copies environ and leaves out those names. Both functions take the same lock,
 * so a copy never sees the list half-updated.
 */
#include "velomar/support/own_environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace velomar::support {
namespace {

// The environment is process-wide; so is the list of what this process added to it.
struct OwnVariables {
    std::mutex mutex;
    std::vector<std::string> names;
};

OwnVariables& own_variables() {
    static OwnVariables variables;
    return variables;
}

} // namespace

void set_own_variable(const std::string& name, const std::string& value) {
    auto& own = own_variables();
    std::lock_guard lock(own.mutex);
    // An existing value, even an empty one, is kept and its name is not recorded. A repeated call
    // therefore adds no duplicate name, and the user's own setting still reaches child programs.
    if (std::getenv(name.c_str()) != nullptr) {
        return;
    }
    if (setenv(name.c_str(), value.c_str(), 0) == 0) {
        own.names.push_back(name);
    }
}

ChildEnvironment::ChildEnvironment() {
    auto& own = own_variables();
    {
        std::lock_guard lock(own.mutex);
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string text(*entry);
            // An entry without "=" counts its whole text as the name.
            const std::string name = text.substr(0, text.find('='));
            if (std::find(own.names.begin(), own.names.end(), name) == own.names.end()) {
                entries_.push_back(std::move(text));
            }
        }
    }
    // The pointers refer into the strings in entries_, so entries_ must not change after this.
    // Copying is deleted because a copy's pointers would still point into this object.
    pointers_.reserve(entries_.size() + 1);
    for (auto& entry : entries_) {
        pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
}

} // namespace velomar::support

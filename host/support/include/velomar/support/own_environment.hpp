// Switches this process sets in its own environment for the libraries it runs (WebKit reads
// several from there, in this process and in the web-view processes it starts), which the
// programs it starts (a browser through xdg-open, the relaunched application) must not inherit.
#pragma once

#include <string>
#include <vector>

namespace velomar::support {

// Sets the variable unless the environment has it already (the user's own setting stays and is
// handed on); only a variable set here is kept from child programs. Call it on the main thread
// before other threads read the environment.
void set_own_variable(const std::string& name, const std::string& value);

// This process's environment without the variables set_own_variable set, for exec and spawn.
class ChildEnvironment {
public:
    ChildEnvironment();
    const std::vector<std::string>& entries() const { return entries_; } // "NAME=value"
    char* const* envp() const { return pointers_.data(); }               // NULL-terminated

    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

} // namespace velomar::support

// The program launcher: no shell, no descriptor of this process beyond the standard streams, and
// a wait with a bound where the caller wants one.
#include "velomar/support/launcher.hpp"
#include "velomar/support/own_environment.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace velomar::support {
namespace {

TEST(Launcher, TheChildGetsNoDescriptorBeyondTheStandardStreams) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0); // inheritable: no O_CLOEXEC
    const std::string probe = "test ! -e /proc/self/fd/" + std::to_string(pipe_ends[1]);
    LaunchOptions options;
    options.search_path = false;
    auto child = start_program({"/bin/sh", "-c", probe}, options);
    ASSERT_TRUE(child.started()) << child.error;
    EXPECT_EQ(wait_for_exit(child.pid), 0);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

TEST(Launcher, RefusesWhatItCannotStartAndBoundsTheWait) {
    EXPECT_EQ(start_program({}).error, EINVAL);
    EXPECT_EQ(start_program({"true", std::string("a\0b", 3)}).error, EINVAL);
    LaunchOptions no_search;
    no_search.search_path = false;
    EXPECT_EQ(start_program({"true"}, no_search).error, ENOENT); // a bare name is not a path

    auto quick = start_program({"sh", "-c", "exit 3"});
    ASSERT_TRUE(quick.started());
    EXPECT_EQ(wait_for_exit_within(quick.pid, std::chrono::seconds(10)), 3);
    auto slow = start_program({"sleep", "5"});
    ASSERT_TRUE(slow.started());
    EXPECT_EQ(wait_for_exit_within(slow.pid, std::chrono::milliseconds(100)), std::nullopt);
}

// A switch set for this process's libraries stays out of child programs; one the user had set
// before, and everything else, is handed on as it was.
TEST(Launcher, ChildrenInheritNoSwitchOfThisProcessButTheUsersOwn) {
    setenv("VELOMAR_TEST_USER_SWITCH", "user", 1);
    set_own_variable("VELOMAR_TEST_USER_SWITCH", "own"); // already set: stays the user's
    set_own_variable("VELOMAR_TEST_OWN_SWITCH", "own");
    EXPECT_STREQ(std::getenv("VELOMAR_TEST_USER_SWITCH"), "user");
    EXPECT_STREQ(std::getenv("VELOMAR_TEST_OWN_SWITCH"), "own");

    const ChildEnvironment environment;
    const auto& entries = environment.entries();
    auto has = [&](const char* entry) {
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };
    EXPECT_TRUE(has("VELOMAR_TEST_USER_SWITCH=user"));
    EXPECT_FALSE(has("VELOMAR_TEST_OWN_SWITCH=own"));
    EXPECT_EQ(environment.envp()[entries.size()], nullptr);

    auto child = start_program({"sh", "-c",
                                "test \"$VELOMAR_TEST_USER_SWITCH\" = user && "
                                "test -z \"${VELOMAR_TEST_OWN_SWITCH+set}\" && test -n \"$PATH\""});
    ASSERT_TRUE(child.started()) << child.error;
    EXPECT_EQ(wait_for_exit(child.pid), 0);
}

} // namespace
} // namespace velomar::support

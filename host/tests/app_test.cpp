#include "velomar/host/app.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

namespace velomar::host {
namespace {

// Each test its own identifier: tests run side by side on one session bus, and a second
// instance of one identifier would hand its start to the first.
Context minimal_context(const char* identifier = "com.velomar.hosttest") {
    Context context;
    context.identifier = identifier;
    context.package.name = "Velomar";
    context.window.label = "main";
    context.window.url = "index.html";
    context.window.title = "host test";
    return context;
}

bool have_display() {
    return std::getenv("DISPLAY") != nullptr;
}

TEST(Builder, RefusesTwoPluginsOfOneNameAndABadIdentifier) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    Builder twice;
    twice.plugin(Plugin{"opener", nullptr, nullptr}).plugin(Plugin{"opener", nullptr, nullptr});
    auto built = twice.build(minimal_context());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "plugin opener registered twice");

    Builder core_name;
    core_name.plugin(Plugin{"event", nullptr, nullptr});
    EXPECT_FALSE(core_name.build(minimal_context()));

    Context bad = minimal_context();
    bad.identifier = "not an id";
    EXPECT_FALSE(Builder().build(bad));
}

using AppDeathTest = testing::Test;

TEST_F(AppDeathTest, AFailedSetupEndsTheProcessWith101) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::vector<std::string> order;
            Builder builder;
            builder.plugin(Plugin{"first", nullptr, [&](AppHandle) -> Result<void> {
                                      order.push_back("plugin");
                                      return {};
                                  }});
            builder.setup([&](AppHandle) -> Result<void> {
                return fail("tray refresh failed after " + order.front());
            });
            auto app = builder.build(minimal_context("com.velomar.hosttest.setup"));
            if (app) {
                app->run(nullptr);
            }
            std::exit(3);
        },
        testing::ExitedWithCode(101), "Failed to setup app: tray refresh failed after plugin");
}

TEST_F(AppDeathTest, ExitEndsTheLoopWithItsStatusAfterTheExitEvents) {
    if (!have_display()) {
        GTEST_SKIP() << "needs the test display";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Builder builder;
            builder.setup([](AppHandle app) -> Result<void> {
                // From another thread, as a command task would.
                std::thread([app] { app.exit(7); }).detach();
                return {};
            });
            auto app = builder.build(minimal_context("com.velomar.hosttest.exit"));
            if (app) {
                app->run([](AppHandle, const RunEvent& event) {
                    if (event.kind == RunEvent::Kind::Exit) {
                        std::fprintf(stderr, "exit event %d\n", event.exit_status);
                    }
                });
            }
            std::exit(3);
        },
        testing::ExitedWithCode(7), "exit event 7");
}

} // namespace
} // namespace velomar::host

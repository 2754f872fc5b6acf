// The application commands over a fake application: the strict argument record, the answers, and
// what each command asks of the application.
#include "app_commands.hpp"
#include "bus_fixture.hpp"
#include "tray.hpp"

#include <gtest/gtest.h>

namespace velomar::shell {
namespace {

using testing::FakeShellApp;

// Default starter: a command that should not relaunch fails the test if it calls this.
Result<void> no_relaunch() {
    ADD_FAILURE() << "relaunch started";
    return {};
}

// Each test gets a fresh fake application with the tray set up on it; TearDown drops the icon and
// items the fake holds.
class AppCommandsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(setup_tray(app).ok()); }
    void TearDown() override {
        app->icon.reset();
        app->items.reset();
    }

    // No value means the name is not one of the application's commands and is left to the host.
    std::optional<Result<Json>> run(const char* command, const Json& args,
                                    const RelaunchStarter& relaunch = no_relaunch) {
        return run_app_command(*app, command, args, relaunch);
    }
    std::string status_text() const { return app->items->stop.enabled() ? "listening" : "idle"; }

    std::shared_ptr<FakeShellApp> app = std::make_shared<FakeShellApp>();
};

// Keys may come in any order; the locale picks the labels, with French giving "Reprendre" for a
// paused timer and an unknown locale falling back to English.
TEST_F(AppCommandsTest, set_tray_listening_refreshes_the_tray_and_answers_null) {
    auto answer = run("set_tray_listening", Json::parse(R"({"listening":true,"timerCount":2,
        "locale":"fr","timerRunning":false})"));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_TRUE(answer->value().is_null());
    EXPECT_EQ(app->items->pause_timer.text(), "Reprendre");
    EXPECT_TRUE(app->items->stop.enabled());

    // The largest 64-bit unsigned value, 18446744073709551615, is still a valid timerCount.
    answer = run("set_tray_listening", Json::parse(R"({"listening":false,
        "timerCount":18446744073709551615,"locale":"any text","timerRunning":true})"));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(app->items->start.text(), "Start listening");
    EXPECT_TRUE(app->items->stop_timer.enabled());

    // With no timers counted, a running timer leaves stop_timer disabled.
    answer = run("set_tray_listening", Json::parse(R"({"timerRunning":true,"locale":"en",
        "timerCount":0,"listening":false})"));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_FALSE(app->items->stop_timer.enabled());
}

// The optional hasTimer flag keeps the paused timer's Resume and stop_timer enabled even with a
// count of 0; false disables them, and a non-boolean is refused by name.
TEST_F(AppCommandsTest, a_paused_current_timer_keeps_resume_and_stop_timer_enabled) {
    auto answer = run("set_tray_listening", Json::parse(R"({"listening":false,"timerCount":0,
        "locale":"en","timerRunning":false,"hasTimer":true})"));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(app->items->pause_timer.text(), "Resume");
    EXPECT_TRUE(app->items->pause_timer.enabled());
    EXPECT_TRUE(app->items->stop_timer.enabled());

    answer = run("set_tray_listening", Json::parse(R"({"listening":false,"timerCount":0,
        "locale":"en","timerRunning":false,"hasTimer":false})"));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_FALSE(app->items->pause_timer.enabled());
    EXPECT_FALSE(app->items->stop_timer.enabled());

    answer = run("set_tray_listening", Json::parse(R"({"listening":false,"timerCount":0,
        "locale":"en","timerRunning":false,"hasTimer":"yes"})"));
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_NE(answer->error().find("hasTimer"), std::string::npos) << answer->error();
}

// Each refused case names the key in backticks and the command, and the tray keeps the state set
// by the refresh before the loop.
TEST_F(AppCommandsTest, bad_arguments_are_refused_by_name_and_leave_the_tray_alone) {
    ASSERT_TRUE(refresh_tray(*app, true, 1, true, "en").ok());
    // timerCount must be a plain non-negative integer up to 2^64 - 1: a sign, a fraction, a
    // decimal point even in 3.0, an exponent, one past the maximum, a string and null are each
    // refused.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"listening":true,"timerCount":-1,"locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":2.5,"locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":3.0,"locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":1e2,"locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":18446744073709551616,"locale":"en",
             "timerRunning":true})",
         "timerCount"},
        {R"({"listening":true,"timerCount":"3","locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":null,"locale":"en","timerRunning":true})", "timerCount"},
        {R"({"listening":true,"timerCount":0,"locale":"en"})", "timerRunning"},
        {R"({"listening":1,"timerCount":0,"locale":"en","timerRunning":true})", "listening"},
        {R"({"listening":false,"timerCount":0,"locale":null,"timerRunning":true})", "locale"},
        // The first bad key in reading order is the one named.
        {R"({"timerCount":-1})", "listening"},
        {R"({"listening":false,"timerCount":-1})", "timerCount"},
    };
    for (const auto& [text, key] : cases) {
        SCOPED_TRACE(text);
        auto answer = run("set_tray_listening", Json::parse(text));
        ASSERT_TRUE(answer.has_value());
        ASSERT_FALSE(answer->ok());
        EXPECT_NE(answer->error().find(std::string("`") + key + "`"), std::string::npos)
            << answer->error();
        EXPECT_NE(answer->error().find("set_tray_listening"), std::string::npos);
        // Still the state of the refresh above.
        EXPECT_EQ(app->items->stop.text(), "Stop listening");
        EXPECT_TRUE(app->items->stop.enabled());
        // A refused command does not replace the tray icon, whose id stays "mirvo".
        EXPECT_EQ(app->icon->id(), "mirvo");
        EXPECT_TRUE(app->items->icon_listening.load());
    }
}

// Each command answers null; show and quit appear in the fake's log, and relaunch calls the given
// starter once and passes its error text back unchanged.
TEST_F(AppCommandsTest, show_quit_and_relaunch_answer_null_and_ask_the_application) {
    auto answer = run("show_window", Json::object());
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_TRUE(answer->value().is_null());
    EXPECT_EQ(app->log, std::vector<std::string>{"show"});

    app->log.clear();
    answer = run("quit_for_update", Json::object());
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(app->log, std::vector<std::string>{"exit:0"});

    int started = 0;
    answer = run("schedule_app_relaunch", Json::object(), [&]() -> Result<void> {
        ++started;
        return {};
    });
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_TRUE(answer->value().is_null());
    EXPECT_EQ(started, 1);

    answer = run("schedule_app_relaunch", Json::object(),
                 []() -> Result<void> { return host::fail("Permission denied"); });
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_EQ(answer->error(), "Permission denied");
}

// Names are matched exactly: a change of case, a trailing space, a prefix, an empty name or a
// plugin command gets no answer, and the fake application is not touched.
TEST_F(AppCommandsTest, other_names_are_left_to_the_host) {
    for (const char* name :
         {"Show_window", "show_window ", "plugin:mirvo-capture|start_listen", "", "set_tray"}) {
        EXPECT_FALSE(run(name, Json::object()).has_value()) << name;
    }
    EXPECT_TRUE(app->log.empty());
}

} // namespace
} // namespace velomar::shell

// The bridge's message path from the page's JSON text to a plugin, without a web view.
#include "bridge_dispatch.hpp"
#include "bridge_message.hpp"
#include "reply_slot.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace velomar::host::detail {
namespace {

struct Answer {
    bool given = false;
    bool ok = false;
    std::string text;
};

Responder recording_responder(std::shared_ptr<Answer> answer) {
    auto slot = std::make_shared<ReplySlot>();
    slot->deliver = [answer](bool ok, std::string text) {
        *answer = Answer{true, ok, std::move(text)};
    };
    return Responder(slot);
}

class BridgeDispatch : public testing::Test {
protected:
    void SetUp() override {
        g_main_context_acquire(nullptr); // this test's thread is the main thread
        core->self = core;
        core->token = "token";
        core->context.access.allowed.emplace("plugin:deep|echo",
                                             AccessEntry{true, {"main"}, {}, {}});
        core->plugins.push_back(Plugin{"deep",
                                       [this](CommandCall& call) {
                                           ++reached;
                                           call.responder.resolve(call.args);
                                           return true;
                                       },
                                       nullptr});
    }
    void TearDown() override { g_main_context_release(nullptr); }

    Answer route(const std::string& text, bool embedded = true) {
        auto answer = std::make_shared<Answer>();
        route_bridge_message(*core, text, {"main", embedded}, recording_responder(answer));
        return *answer;
    }

    std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
    int reached = 0;
};

std::string message_with(const std::string& args) {
    return R"({"token":"token","key":"plugin:deep|echo","args":)" + args + "}";
}

TEST_F(BridgeDispatch, AnAllowedCallReachesItsPluginAndIsAnsweredOnce) {
    auto answer = route(message_with(R"({"a":[1,[2]]})"));
    EXPECT_TRUE(answer.given && answer.ok) << answer.text;
    EXPECT_EQ(answer.text, R"({"a":[1,[2]]})");
    EXPECT_EQ(reached, 1);
    // A local command from a page that is not the embedded one is refused.
    auto foreign = route(message_with("{}"), false);
    EXPECT_TRUE(foreign.given && !foreign.ok);
    EXPECT_EQ(reached, 1);
}

TEST_F(BridgeDispatch, DeepNestingIsRefusedBeforeAnyCopyOfTheArguments) {
    // 200,000 levels (about 400 KB) would overflow the main thread's stack in a recursive copy.
    const std::size_t levels = 200000;
    auto answer =
        route(message_with(R"({"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}"));
    EXPECT_TRUE(answer.given && !answer.ok);
    EXPECT_EQ(answer.text, "malformed bridge message: nested too deeply");
    EXPECT_EQ(reached, 0);
}

} // namespace
} // namespace velomar::host::detail

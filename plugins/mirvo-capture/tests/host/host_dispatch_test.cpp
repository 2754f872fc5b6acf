// Calls through the host's own parts: its argument readers, its runtime and its plugin record.
#include "host/host_bridge.hpp"
#include "mirvo_capture_plugin.hpp"
#include "scripted_engine.hpp"
#include "temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>
#include <velomar/host/runtime.hpp>

namespace mirvo::plugin {
namespace {

using nlohmann::json;
using testing::ScriptedEngine;
namespace host = velomar::host;

// Builds a host call with no responder and no app handle; it serves only to check which command
// names the plugin's hook claims.
host::CommandCall host_call(const std::string& command, json args) {
    return host::CommandCall{
        command, std::move(args), "main", host::Responder(nullptr), host::AppHandle(nullptr), {},
        {}};
}

class HostDispatch : public ::testing::Test {
protected:
    // The scripted engine is one shared instance, so its recorded calls and canned output are
    // cleared before and after each test.
    void SetUp() override { ScriptedEngine::instance().reset(); }
    void TearDown() override { ScriptedEngine::instance().reset(); }

    // Uses the same dispatch as the engine tests, but over the scripted engine and the host's real
    // runtime. Answers may arrive on other threads, so they are collected through a promise. The
    // converter path points nowhere, so no conversion can succeed here. Waiting at most 60 seconds
    // turns a lost answer into a test failure instead of a hang.
    Answer call(const std::string& command, const json& args) {
        CommandEnvironment env;
        env.app_data_dir = [this] {
            return Result<std::filesystem::path>(temp_.path());
        };
        env.engine = &ScriptedEngine::calls_table();
        env.launcher = std::make_shared<SpawnLauncher>();
        env.curl = "/usr/bin/curl";
        env.converter = "/nonexistent";
        std::promise<Answer> answered;
        auto future = answered.get_future();
        const bool handled =
            capture_invoke_handler(PageCall{command, args, std::move(env),
                                            [&answered](Answer answer) {
                                                answered.set_value(std::move(answer));
                                            }},
                                   std::make_shared<RuntimeRunner>(runtime_));
        EXPECT_TRUE(handled) << command;
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            return fail("no answer");
        }
        return future.get();
    }

    testing::TempFolder temp_;
    host::Runtime runtime_{2, 4};
};

TEST_F(HostDispatch, TheHostsArgumentCheckRefusesBadIndexesNamingArgumentAndCommand) {
    testing::write_file(temp_.path() / "listens" / "rec" / "chunk-001.m4a", "x");
    json args = {{"localRef", "rec"}, {"url", "http://127.0.0.1:1/"}, {"contentType", "audio/mp4"}};
    // Fractions, negatives, 2^32, strings and null are all refused by the host's argument reader,
    // whose message starts with the argument and command names.
    for (const json& index : {json(1.5), json(-1), json(4294967296ull), json("1"), json(nullptr)}) {
        args["index"] = index;
        const Answer answer = call("upload_local_chunk", args);
        ASSERT_FALSE(answer) << index.dump();
        EXPECT_EQ(answer.error().rfind("invalid args `index` for command `upload_local_chunk`", 0),
                  0u)
            << answer.error();
    }
    args.erase("index");
    EXPECT_NE(call("upload_local_chunk", args).error().find("missing required key index"),
              std::string::npos);
    // 4294967295, the largest 32-bit value, passes the check and fails only because no chunk has
    // that index; only chunk-001 exists.
    args["index"] = 4294967295ull;
    EXPECT_EQ(call("upload_local_chunk", args).error(), "No local chunk file.");

    EXPECT_NE(call("store_session", {{"session", {{"token", "t"}}}}).error().find("`session`"),
              std::string::npos);
    // None of these refusals reached the engine.
    EXPECT_TRUE(ScriptedEngine::instance().calls.empty());
}

TEST_F(HostDispatch, ExtraKeysAreIgnoredAndPoolWorkAnswersThroughTheRuntime) {
    auto& engine = ScriptedEngine::instance();
    engine.out = R"({"listening":false,"elapsedSeconds":0,"localRef":""})";
    // A number given as localRef is ignored here, along with the other unknown key.
    EXPECT_EQ(call("listen_status", {{"localRef", 5}, {"x", nullptr}}).value(),
              R"({"listening":false,"elapsedSeconds":0,"localRef":""})");
    engine.out = R"({"index":7,"ready":true,"pair":"x"})";
    // The engine's extra "pair" key is dropped when the record is rewritten.
    EXPECT_EQ(call("rotate_listen_chunk", {{"y", 1}}).value(), R"({"index":7,"ready":true})");
    // A null localRef is accepted by start_listen.
    EXPECT_EQ(call("start_listen", {{"localRef", nullptr}, {"other", true}}).value(), "null");
    // A ref of a single dot is refused.
    EXPECT_EQ(call("list_local_chunks", {{"localRef", "."}}).error(), "Invalid localRef.");
}

TEST_F(HostDispatch, BlockingWorkThatEndsAbnormallyGetsTheRuntimesText) {
    std::promise<Answer> answered;
    RuntimeRunner runner(runtime_);
    // An exception from blocking work still produces an answer, carrying the runtime's fixed
    // failure text instead of the exception's message.
    runner.spawn_blocking([]() -> Answer { throw std::runtime_error("internal fault"); },
                          [&answered](Answer answer) { answered.set_value(std::move(answer)); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(future.get().error(), host::kTaskFailedText);
}

TEST(CapturePlugin, RegistersOneHookUnderItsName) {
    const host::Plugin plugin = capture_plugin();
    EXPECT_EQ(plugin.name, "mirvo-capture");
    ASSERT_TRUE(plugin.on_command);
    EXPECT_TRUE(plugin.setup); // hands the engine the way to the main thread
    // Names outside the set are left to the host before anything else is touched.
    for (const char* name : {"Listen_status", "listen_status ", "nope"}) {
        host::CommandCall call = host_call(name, json::object());
        EXPECT_FALSE(plugin.on_command(call)) << name;
    }
}

} // namespace
} // namespace mirvo::plugin

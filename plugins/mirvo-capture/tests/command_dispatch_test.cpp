/*
 * Tests capture_invoke_handler and command_table: which page calls are handled, how each command's
 * arguments are checked, whether its work runs as a task or on the blocking pool, and how engine
 * output is read and answered. ThreadRunner gives every task and blocking job a thread of its own
 * and counts them, and the Dispatch fixture builds a CommandEnvironment over the scripted engine,
 * a recording launcher and a temporary data folder. Each call waits for its single answer through
 * a promise, then joins all threads so the counts and recorded engine calls are settled before the
 * checks.
 */
#include "command_dispatch.hpp"
#include "put_server.hpp"
#include "recording_launcher.hpp"
#include "scripted_engine.hpp"
#include "temp_folder.hpp"

#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace mirvo::plugin {
namespace {

using nlohmann::json;
using testing::ScriptedEngine;

// Runs tasks and blocking work on threads of their own and counts which was used.
class ThreadRunner final : public CommandRunner {
public:
    // The counters are atomic since tasks may spawn blocking work from their own threads while the
    // test thread reads them.
    void spawn_task(std::function<void()> task) override {
        ++tasks;
        std::lock_guard lock(mutex_);
        // The thread is kept so join_all can join it; the lock guards the list against spawns from
        // other threads.
        task_threads_.emplace_back(std::move(task));
    }
    void spawn_blocking(std::function<Answer()> work, Responder done) override {
        ++blocking;
        std::lock_guard lock(mutex_);
        blocking_threads_.emplace_back(
            [work = std::move(work), done = std::move(done)] { done(work()); });
    }
    // Tasks first: only they start blocking work.
    void join_all() {
        // Task threads are joined first: a running task may still add a blocking thread, so the
        // blocking list is only complete once every task has ended.
        for (auto* threads : {&task_threads_, &blocking_threads_}) {
            std::vector<std::thread> joining;
            {
                std::lock_guard lock(mutex_);
                // The list is swapped out under the lock so joining happens without holding it,
                // and a task still running can push new threads meanwhile.
                joining.swap(*threads);
            }
            for (std::thread& thread : joining) {
                thread.join();
            }
        }
    }

    std::atomic<int> tasks{0};
    std::atomic<int> blocking{0};

private:
    std::mutex mutex_;
    std::vector<std::thread> task_threads_;
    std::vector<std::thread> blocking_threads_;
};

class Dispatch : public ::testing::Test {
protected:
    // The scripted engine is a shared instance, so its script and recorded calls are cleared at
    // both ends of each test.
    void SetUp() override { ScriptedEngine::instance().reset(); }
    void TearDown() override { ScriptedEngine::instance().reset(); }

    CommandEnvironment environment() {
        CommandEnvironment env;
        // The data folder sits in the temp folder; listens() below builds the same path plus
        // "listens".
        env.app_data_dir = [this] {
            return Result<std::filesystem::path>(temp_.path() / "data");
        };
        env.engine = &ScriptedEngine::calls_table();
        env.launcher = launcher_;
        env.curl = "/usr/bin/curl";
        // A converter path that does not exist, so no test here can run a real converter.
        env.converter = "/nonexistent/converter";
        return env;
    }
    // The whole page call: handled or not, and its one answer.
    std::optional<Answer> call(const std::string& name, const json& args,
                               std::optional<CommandEnvironment> env = std::nullopt) {
        const auto runner = std::make_shared<ThreadRunner>();
        std::promise<Answer> answered;
        auto future = answered.get_future();
        // False means the name was not handled; then no task may have been spawned and no answer
        // will come.
        const bool handled =
            capture_invoke_handler(PageCall{name, args, env ? std::move(*env) : environment(),
                                            [&answered](Answer answer) {
                                                answered.set_value(std::move(answer));
                                            }},
                                   runner);
        if (!handled) {
            EXPECT_EQ(runner->tasks, 0);
            return std::nullopt;
        }
        // The answer may come from a task or a blocking thread; 60 seconds is only a guard against
        // a hang.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        Answer answer = future.get();
        // Joined after the answer so last_blocking_ counts every blocking job the call started.
        runner->join_all();
        last_blocking_ = runner->blocking;
        return answer;
    }
    Answer ok_call(const std::string& name, const json& args = json::object(),
                   std::optional<CommandEnvironment> env = std::nullopt) {
        auto answer = call(name, args, std::move(env));
        EXPECT_TRUE(answer.has_value()) << name;
        // An unhandled name still yields a failing Answer so that checks on it don't throw.
        return answer ? *answer : Answer(fail("not handled"));
    }
    std::filesystem::path listens() const { return temp_.path() / "data" / "listens"; }

    testing::TempFolder temp_;
    std::shared_ptr<testing::RecordingLauncher> launcher_ =
        std::make_shared<testing::RecordingLauncher>();
    int last_blocking_ = 0;
};

// The table is compared row by row, so command order, each command's argument keys and types in
// order, and its work place are all fixed.
TEST(CommandTable, NamesArgumentsAndPlacesInOrder) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, ArgType>> args;
        WorkPlace place;
    };
    const std::vector<Row> expected = {
        {"start_listen", {{"localRef", ArgType::optional_text}}, WorkPlace::pool},
        {"stop_listen", {}, WorkPlace::pool},
        {"listen_status", {}, WorkPlace::task},
        {"rotate_listen_chunk", {}, WorkPlace::pool},
        {"list_local_chunks", {{"localRef", ArgType::text}}, WorkPlace::pool},
        {"prepare_chunks", {{"localRef", ArgType::text}}, WorkPlace::pool},
        {"discard_local", {{"localRef", ArgType::text}}, WorkPlace::task},
        {"request_system_permissions", {}, WorkPlace::task},
        {"upload_local_chunk",
         {{"localRef", ArgType::text},
          {"index", ArgType::index},
          {"url", ArgType::text},
          {"contentType", ArgType::text}},
         WorkPlace::pool},
        {"read_local_audio", {{"localRef", ArgType::text}}, WorkPlace::pool},
        {"login",
         {{"authorizeUrl", ArgType::text}, {"callbackScheme", ArgType::text}},
         WorkPlace::pool},
        {"store_session", {{"session", ArgType::session}}, WorkPlace::task},
        {"load_session", {}, WorkPlace::task},
        {"clear_session", {}, WorkPlace::task},
    };
    const auto table = command_table();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].place, expected[i].place) << expected[i].name;
        ASSERT_EQ(table[i].args.size(), expected[i].args.size()) << expected[i].name;
        for (std::size_t k = 0; k < table[i].args.size(); ++k) {
            EXPECT_EQ(table[i].args[k].key, expected[i].args[k].first);
            EXPECT_EQ(table[i].args[k].type, expected[i].args[k].second);
        }
    }
}

TEST_F(Dispatch, OnlyExactNamesAreHandled) {
    // Matching is exact: changed case, surrounding spaces, a prefix and the fully qualified plugin
    // form are all left unhandled.
    for (const char* name : {"Listen_status", "listen_status ", " listen_status", "LISTEN_STATUS",
                             "", "listen", "plugin:mirvo-capture|listen_status"}) {
        EXPECT_FALSE(call(name, json::object()).has_value()) << name;
    }
    EXPECT_TRUE(ScriptedEngine::instance().calls.empty());
}

TEST_F(Dispatch, ArgumentErrorsNameTheArgumentAndTheCommandAndStartNothing) {
    std::filesystem::create_directories(listens() / "rec");
    testing::write_file(listens() / "rec" / "chunk-001.m4a", "x");
    const json base = {{"localRef", "rec"},
                       {"index", 1},
                       {"url", "http://127.0.0.1:1/"},
                       {"contentType", "audio/mp4"}};
    struct Case {
        const char* key;
        json value; // set into base; a discarded value removes the key
        const char* named;
    };
    const Case cases[] = {
        {"index", 1.5, "index"},
        {"index", -1, "index"},
        {"index", 4294967296ull, "index"},
        {"index", "1", "index"},
        {"index", nullptr, "index"},
        {"index", json(json::value_t::discarded), "index"},
        {"url", json(json::value_t::discarded), "url"},
        {"contentType", 5, "contentType"},
        {"localRef", nullptr, "localRef"},
        {"localRef", json::array(), "localRef"},
    };
    for (const Case& c : cases) {
        json args = base;
        if (c.value.is_discarded()) {
            args.erase(c.key);
        } else {
            args[c.key] = c.value;
        }
        const Answer answer = ok_call("upload_local_chunk", args);
        ASSERT_FALSE(answer) << args.dump();
        // The error names the argument in backticks and also names the command.
        EXPECT_NE(answer.error().find(std::string("`") + c.named + "`"), std::string::npos)
            << answer.error();
        EXPECT_NE(answer.error().find("upload_local_chunk"), std::string::npos) << answer.error();
    }
    // The first failing argument in table order is the one reported.
    json both = base;
    both["url"] = 1;
    both["index"] = -1;
    const Answer first = ok_call("upload_local_chunk", both);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().find("`index`"), std::string::npos) << first.error();
    // An array instead of an object still fails, and the error names localRef.
    EXPECT_EQ(ok_call("list_local_chunks", json::array()).error().find("`localRef`") ==
                  std::string::npos,
              false);
    // No argument failure started curl or called the engine.
    EXPECT_TRUE(launcher_->starts().empty());
    EXPECT_TRUE(ScriptedEngine::instance().calls.empty());

    // The largest index passes the check and reaches the chunk lookup.
    json largest = base;
    // 4294967295 passes the check; there is no chunk with that index, so the lookup gives the
    // missing-chunk text.
    largest["index"] = 4294967295ull;
    EXPECT_EQ(ok_call("upload_local_chunk", largest).error(), "No local chunk file.");
}

// The page's upload reaches curl with the product's bound on a stall and on the connection.
TEST_F(Dispatch, UploadLocalChunkBoundsCurlsStallAtAMinute) {
    std::filesystem::create_directories(listens() / "rec");
    testing::write_file(listens() / "rec" / "chunk-002.m4a", "x");
    const json args = {
        {"localRef", "rec"},
        {"index", 2},
        {"url", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/chunk"},
        {"contentType", "audio/mp4"}};
    // The closed port makes the upload fail, but the start is still recorded for the argument
    // check.
    EXPECT_EQ(ok_call("upload_local_chunk", args).error(), "Could not upload the mirvo chunk.");
    const auto starts = launcher_->starts();
    ASSERT_EQ(starts.size(), 1u);
    // Arguments 2 to 7 follow -sS and -f and hold the connect and stall bounds.
    const std::vector<std::string> bounds(starts[0].arguments.begin() + 2,
                                          starts[0].arguments.begin() + 8);
    EXPECT_EQ(bounds, (std::vector<std::string>{"--connect-timeout", "60", "--speed-limit", "1",
                                                "--speed-time", "60"}));
}

TEST_F(Dispatch, PoolCommandsUseTheBlockingPoolAndTaskCommandsDoNot) {
    auto& engine = ScriptedEngine::instance();
    engine.out = R"({"listening":false,"elapsedSeconds":0,"localRef":""})";
    // listen_status ignores an unknown extra key.
    ASSERT_TRUE(ok_call("listen_status", {{"extra", 1}}));
    // Task commands start no blocking work; pool commands start exactly one job each.
    EXPECT_EQ(last_blocking_, 0);
    ASSERT_TRUE(ok_call("discard_local", {{"localRef", "rec"}}));
    EXPECT_EQ(last_blocking_, 0);
    ASSERT_TRUE(ok_call("request_system_permissions", json::object()));
    EXPECT_EQ(last_blocking_, 0);
    ASSERT_TRUE(ok_call("start_listen", json::object()));
    EXPECT_EQ(last_blocking_, 1);
    ASSERT_TRUE(ok_call("prepare_chunks", {{"localRef", "rec"}}));
    EXPECT_EQ(last_blocking_, 1);
}

TEST_F(Dispatch, ListenStatusIsReadStrictlyAndWrittenInTheFixedOrder) {
    auto& engine = ScriptedEngine::instance();
    // The unknown key x is dropped, the keys come out as listening, elapsedSeconds, localRef, and
    // the absent localRef is written as empty.
    engine.out = R"({"elapsedSeconds":3,"x":"y","listening":true})";
    const Answer status = ok_call("listen_status", json::object());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status.value(), R"({"listening":true,"elapsedSeconds":3,"localRef":""})");
    ASSERT_EQ(engine.calls.size(), 1u);
    // An output buffer of 8192 bytes, zeroed before the engine is called.
    EXPECT_EQ(engine.calls[0].out_cap, 8192);
    EXPECT_TRUE(engine.calls[0].buffers_zeroed);

    // Without elapsedSeconds the strict read fails.
    engine.out = R"({"listening":true})";
    EXPECT_FALSE(ok_call("listen_status", json::object()));
    // For listen_status a failing result gives a fixed text rather than the engine's error text.
    engine.result = 1;
    EXPECT_EQ(ok_call("listen_status", json::object()).error(), "Listen status failed.");
}

TEST_F(Dispatch, StopAndRotateAnswerTheirRecordsOrTheEnginesText) {
    auto& engine = ScriptedEngine::instance();
    // The engine escapes the slash; the answer writes it plainly and in its own key order.
    engine.out =
        R"({"filename":"mirvo.wav","contentType":"audio\/wav","byteSize":0,"durationSeconds":0,"localRef":""})";
    // A null argument value is accepted for commands that take no arguments.
    const Answer idle = ok_call("stop_listen", nullptr);
    ASSERT_TRUE(idle) << idle.error();
    EXPECT_EQ(
        idle.value(),
        R"({"localRef":"","durationSeconds":0,"filename":"mirvo.wav","contentType":"audio/wav","byteSize":0})");
    EXPECT_EQ(engine.calls.back().out_cap, 8192);
    EXPECT_EQ(engine.calls.back().err_cap, 1024);

    engine.out =
        R"({"filename":"mirvo.wav","contentType":"audio\/wav","durationSeconds":0,"localRef":""})";
    // Without byteSize the record is refused, and the error names the key.
    const Answer lacking = ok_call("stop_listen", nullptr);
    ASSERT_FALSE(lacking);
    EXPECT_NE(lacking.error().find("byteSize"), std::string::npos);

    engine.out = R"({"ready":false})";
    // Not ready gives a null index; the keys come out as index, then ready.
    EXPECT_EQ(ok_call("rotate_listen_chunk", nullptr).value(), R"({"index":null,"ready":false})");
    engine.out = R"({"ready":true,"index":4})";
    EXPECT_EQ(ok_call("rotate_listen_chunk", nullptr).value(), R"({"index":4,"ready":true})");

    // For stop_listen and rotate_listen_chunk a failing result answers with the engine's own error
    // text.
    engine.result = 1;
    engine.err = "Listen timed out.";
    EXPECT_EQ(ok_call("stop_listen", nullptr).error(), "Listen timed out.");
    engine.err = "No leftover audio to chunk.";
    EXPECT_EQ(ok_call("rotate_listen_chunk", nullptr).error(), "No leftover audio to chunk.");
}

TEST_F(Dispatch, StartListenSettlesTheReference) {
    auto& engine = ScriptedEngine::instance();
    // Absent, null, empty and blank references all reach the engine as empty; any other is
    // trimmed.
    const std::pair<json, std::string> blank_or_named[] = {
        {json::object(), ""},
        {{{"localRef", nullptr}}, ""},
        {{{"localRef", ""}}, ""},
        {{{"localRef", " \t "}}, ""},
        {{{"localRef", "  rec-7 "}}, "rec-7"},
    };
    for (const auto& [args, reference] : blank_or_named) {
        engine.calls.clear();
        const Answer started = ok_call("start_listen", args);
        ASSERT_TRUE(started) << started.error();
        // start_listen answers JSON null on success.
        EXPECT_EQ(started.value(), "null");
        ASSERT_EQ(engine.calls.size(), 1u);
        // The first text is the listens folder, the second the settled reference.
        EXPECT_EQ(engine.calls[0].texts[0], listens().native());
        EXPECT_EQ(engine.calls[0].texts[1], reference);
        EXPECT_EQ(engine.calls[0].err_cap, 1024);
    }
    engine.calls.clear();
    // Separators, dot names and a double dot inside a name are refused before the engine is
    // called.
    for (const char* refused : {"a/b", "..", "x..y", "a\\b", "."}) {
        EXPECT_EQ(ok_call("start_listen", {{"localRef", refused}}).error(), "Invalid localRef.");
    }
    // The NUL's position 2 is counted after the leading space is trimmed.
    EXPECT_EQ(ok_call("start_listen", {{"localRef", std::string(" ab\0c", 5)}}).error(),
              "nul byte found in provided data at position: 2");
    EXPECT_TRUE(engine.calls.empty());

    engine.result = 1;
    engine.err = "Already listening.";
    EXPECT_EQ(ok_call("start_listen", json::object()).error(), "Already listening.");
}

TEST_F(Dispatch, FolderCommandsPassTheTrimmedRecordingFolder) {
    auto& engine = ScriptedEngine::instance();
    // Both commands get one text: the listens folder joined with the trimmed reference.
    for (const char* command : {"prepare_chunks", "discard_local"}) {
        engine.calls.clear();
        ASSERT_TRUE(ok_call(command, {{"localRef", "  rec-1  "}})) << command;
        ASSERT_EQ(engine.calls.size(), 1u);
        EXPECT_EQ(engine.calls[0].texts[0], (listens() / "rec-1").native());
        EXPECT_EQ(engine.calls[0].err_cap, 1024);
    }
    engine.calls.clear();
    const std::string nul_ref("re\0c", 4);
    // Here the NUL is reported within the whole folder path: the listens root, one separator, then
    // the two bytes of "re".
    const std::string expected = "nul byte found in provided data at position: " +
                                 std::to_string(listens().native().size() + 1 + 2);
    for (const char* command : {"list_local_chunks", "prepare_chunks", "discard_local"}) {
        EXPECT_EQ(ok_call(command, {{"localRef", nul_ref}}).error(), expected) << command;
        // A parent step inside the reference is refused for all three commands.
        EXPECT_EQ(ok_call(command, {{"localRef", "../x"}}).error(), "Invalid localRef.");
    }
    EXPECT_TRUE(engine.calls.empty());
    // A refused reference still leaves the listens folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(listens()));

    engine.result = 1;
    engine.err = "Audio export failed.";
    // A failing prepare_chunks answers with the engine's text.
    EXPECT_EQ(ok_call("prepare_chunks", {{"localRef", "rec-1"}}).error(), "Audio export failed.");
}

TEST_F(Dispatch, ListLocalChunksAnswersTheEnginesListOrTheFolderScan) {
    auto& engine = ScriptedEngine::instance();
    // The engine's list is passed through as given: the first entry keeps index 2, so it is not
    // re-sorted.
    engine.out =
        R"([{"index":2,"filename":"chunk-002.m4a","contentType":"audio\/mp4","byteSize":5,"durationSeconds":9},)"
        R"({"index":0,"filename":"chunk-000.m4a","contentType":"audio\/mp4","byteSize":4,"durationSeconds":8}])";
    const Answer listed = ok_call("list_local_chunks", {{"localRef", "rec"}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(json::parse(listed.value())[0]["index"], 2);
    // A 65536-byte output buffer for the list.
    EXPECT_EQ(engine.calls.back().out_cap, 65536);
    EXPECT_EQ(engine.calls.back().err_cap, 1024);
    EXPECT_EQ(engine.calls.back().texts[0], (listens() / "rec").native());

    testing::write_file(listens() / "rec" / "chunk-001.m4a", "abc");
    testing::write_file(listens() / "rec" / "chunk-000.m4a", "ab");
    const std::string scanned =
        R"([{"index":0,"filename":"chunk-000.m4a","contentType":"audio/mp4","byteSize":2,"durationSeconds":0},)"
        R"({"index":1,"filename":"chunk-001.m4a","contentType":"audio/mp4","byteSize":3,"durationSeconds":0}])";
    // Empty, cut at the buffer's end, or otherwise unusable: the scan answers.
    const std::string long_list = "[" + std::string(70000, ' ');
    for (const std::string& out :
         {std::string(), long_list, std::string(R"([{"index":-1}])"), std::string("{}")}) {
        engine.out = out;
        const Answer answer = ok_call("list_local_chunks", {{"localRef", " rec "}});
        ASSERT_TRUE(answer) << answer.error();
        // The scan answer is sorted by index, with zero durations and content types written
        // without escapes.
        EXPECT_EQ(answer.value(), scanned);
    }
    engine.out.clear();
    // An absent recording folder scans to an empty list.
    EXPECT_EQ(ok_call("list_local_chunks", {{"localRef", "absent"}}).value(), "[]");
    engine.result = 1;
    engine.err = "engine text";
    // A failing result answers the engine's text rather than falling back to the scan.
    EXPECT_EQ(ok_call("list_local_chunks", {{"localRef", "rec"}}).error(), "engine text");
}

TEST_F(Dispatch, LoginWaitsOnThePoolAndRaisesTheWindowOnlyForACallback) {
    PendingSignInCell cell;
    std::vector<std::string> opened;
    OpenerResult opener_answer{true, true, {}};
    int raised = 0;
    CommandEnvironment env = environment();
    env.sign_in.cell = &cell;
    env.sign_in.opener = [&](const std::string& url) {
        opened.push_back(url);
        if (opener_answer.succeeded) {
            // A succeeding opener delivers the callback URL into the cell, where the waiting login
            // reads it.
            deliver_sign_in_callback("velomar://auth?code=1", cell);
        }
        return opener_answer;
    };
    env.raise_main_window = [&raised] {
        ++raised;
    };
    const json args = {{"authorizeUrl", "https://app.example/authorize"},
                       {"callbackScheme", "velomar"}};

    // Missing callbackScheme fails before the opener is called; the error starts with the argument
    // and the command.
    const Answer missing = ok_call("login", {{"authorizeUrl", "https://app.example/a"}}, env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("invalid args `callbackScheme` for command `login`", 0), 0u)
        << missing.error();
    EXPECT_TRUE(opened.empty());

    // login waits on the pool and answers the callback URL as a JSON string.
    const Answer signed_in = ok_call("login", args, env);
    ASSERT_TRUE(signed_in) << signed_in.error();
    EXPECT_EQ(signed_in.value(), R"("velomar://auth?code=1")");
    EXPECT_EQ(last_blocking_, 1);
    // The window was raised once, for the delivered callback.
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(opened, std::vector<std::string>{"https://app.example/authorize"});

    // A failed browser open answers kBrowserFailedText and raises nothing more.
    opener_answer.succeeded = false;
    EXPECT_EQ(ok_call("login", args, env).error(), kBrowserFailedText);
    EXPECT_EQ(raised, 1);
}

TEST_F(Dispatch, AMissingDataFolderEndsTheCommandWithTheHostsText) {
    const auto runner = std::make_shared<ThreadRunner>();
    std::promise<Answer> answered;
    CommandEnvironment env = environment();
    env.app_data_dir = [] {
        return Result<std::filesystem::path>(fail("no app data folder"));
    };
    // The call is built here by hand so the handled result can be asserted before waiting for the
    // answer.
    ASSERT_TRUE(capture_invoke_handler(PageCall{"read_local_audio", json{{"localRef", "rec"}}, env,
                                                [&answered](Answer answer) {
                                                    answered.set_value(std::move(answer));
                                                }},
                                       runner));
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The host's failure text is the answer, unchanged.
    EXPECT_EQ(future.get().error(), "no app data folder");
    // Joined before the runner goes out of scope, so no thread is left running.
    runner->join_all();
}

} // namespace
} // namespace mirvo::plugin

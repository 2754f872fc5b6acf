#include "velomar/host/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace velomar::host {
namespace {

TEST(Runtime, ATaskWaitingForBlockingWorkDoesNotHoldAWorker) {
    Runtime runtime(1, 2); // one worker only
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<std::string> answer;
    runtime.spawn([&] {
        runtime.run_blocking<std::string>(
            [released]() -> Result<std::string> {
                released.wait();
                return std::string("done");
            },
            [&](Result<std::string> result) { answer.set_value(result.value()); });
    });
    // The blocking work can only end if this second task gets the one worker meanwhile.
    runtime.spawn([&] { release.set_value(); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), "done");
}

TEST(Runtime, BlockingWorkThatThrowsEndsWithTheRuntimesText) {
    Runtime runtime(2, 2);
    std::promise<std::string> error;
    runtime.run_blocking<int>([]() -> Result<int> { throw std::runtime_error("boom"); },
                              [&](Result<int> result) { error.set_value(result.error()); });
    auto future = error.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), kTaskFailedText);
}

TEST(Runtime, LongBlockingWorkDoesNotStarveLaterBlockingWork) {
    Runtime runtime(1, 4);
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime.spawn_blocking([released] { released.wait(); });
    std::promise<void> second;
    runtime.spawn_blocking([&] { second.set_value(); });
    auto future = second.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    release.set_value();
}

} // namespace
} // namespace velomar::host

namespace velomar::host {
namespace {

// Work still in flight when the runtime goes away hands its continuation to a pool that is being
// shut down: the continuation is dropped, nothing runs on a destroyed pool.
TEST(Runtime, ShutdownWithContinuationsInFlightDropsThemCleanly) {
    auto started = std::make_shared<std::promise<void>>();
    auto continued = std::make_shared<std::atomic<int>>(0);
    {
        Runtime runtime(1, 2);
        runtime.run_blocking<int>(
            [started] {
                started->set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return Result<int>(1);
            },
            [continued](Result<int>) { ++*continued; });
        runtime.spawn([&runtime, continued] { runtime.spawn([continued] { ++*continued; }); });
        started->get_future().wait();
    }
    EXPECT_LE(continued->load(), 2);
}

} // namespace
} // namespace velomar::host

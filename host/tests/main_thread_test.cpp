#include "velomar/host/main_thread.hpp"

#include <atomic>
#include <glib.h>
#include <gtest/gtest.h>
#include <thread>

namespace velomar::host {
namespace {

// No loop holds the default context here, which is when the two posts differ.
TEST(MainThread, QueueRunsOnlyOnTheLoopWherePostMayRunAtOnce) {
    std::atomic<int> posted_inline{0};
    std::atomic<int> queued_inline{0};
    std::atomic<int> ran{0};
    std::thread worker([&] {
        bool done = false;
        post_to_main_thread([&] { done = true; });
        posted_inline = done ? 1 : 0;
        queue_on_main_thread([&ran] { ran += 1; });
        queued_inline = ran.load();
    });
    worker.join();
    EXPECT_EQ(posted_inline.load(), 1);
    EXPECT_EQ(queued_inline.load(), 0);
    EXPECT_EQ(ran.load(), 0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran.load(), 1);
}

} // namespace
} // namespace velomar::host

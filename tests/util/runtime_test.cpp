#include "util/runtime.h"

#include "util/cancellation_token.h"
#include "util/log.h"
#include "util/shown_text.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The ids of the process's threads.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    DIR* dir = opendir("/proc/self/task");
    while (auto* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ids.insert(entry->d_name);
        }
    }
    closedir(dir);
    return ids;
}

// True once none of `ids` is a thread of the process. A joined thread leaves the list shortly
// after its join has returned.
bool threads_gone(const std::set<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const auto now = thread_ids();
        if (std::none_of(ids.begin(), ids.end(),
                         [&](const auto& id) { return now.contains(id); })) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
}

asio::awaitable<int> add(int a, int b) {
    co_return a + b;
}

TEST(RuntimeTest, BlockOnReturnsTheValueAndVoid) {
    auto runtime = Runtime::create(2);
    auto sum = runtime->block_on(add(2, 3));
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(*sum, 5);

    std::atomic<bool> ran{false};
    auto done = runtime->block_on([&]() -> asio::awaitable<void> {
        ran = true;
        co_return;
    }());
    EXPECT_TRUE(done.has_value());
    EXPECT_TRUE(ran);
}

TEST(RuntimeTest, DefaultsToOneWorkerPerCore) {
    auto runtime = Runtime::create();
    EXPECT_EQ(runtime->worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, BlockOnFromAWorkerThreadIsRefusedNotDeadlocked) {
    auto runtime = Runtime::create(1);
    auto inner = runtime->block_on([&]() -> asio::awaitable<std::string> {
        EXPECT_TRUE(runtime->is_worker_thread());
        EXPECT_EQ(Runtime::current(), runtime.get());
        auto nested = runtime->block_on(add(1, 1));
        if (nested.has_value()) {
            co_return "nested block_on ran";
        }
        co_return to_string(nested.error());
    }());
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(*inner, "Cannot block on the runtime from one of its worker threads");
    EXPECT_FALSE(runtime->is_worker_thread());
    EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeTest, ExceptionsBecomeErrors) {
    auto runtime = Runtime::create(1);
    auto result = runtime->block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        co_return 1;
    }());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RuntimeError::Kind::Failed);
    EXPECT_EQ(to_string(result.error()), "boom");
}

// What a library may throw: a URL with its password, then a body of some hundred KiB.
std::string thrown_text() {
    std::string text = "refused by https://carol:hunter2@ctl.test/x: ";
    for (int i = 0; i < 50000; ++i) {
        text += "lorem ipsum ";
    }
    return text;
}

// The text as an error or a line shows it: bounded, the password hidden, the cut noted.
void expect_taken_in(const std::string& shown, const std::string& thrown) {
    EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown.substr(0, 200);
    EXPECT_NE(shown.find("refused by https://****:****@ctl.test/x: lorem ipsum"), std::string::npos)
        << shown.substr(0, 200);
    EXPECT_LE(shown.size(), kOutsideTextBound + 64);
    EXPECT_NE(shown.find(" bytes left out]"), std::string::npos);
    EXPECT_EQ(shown.find(thrown.substr(thrown.size() - 2048)), std::string::npos);
}

// The line of `level` whose message begins with `prefix`, waited for up to 20 seconds.
std::optional<std::string> line_beginning(const log::ScopedCapture& capture, log::Level level,
                                          std::string_view prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        for (const auto& event : capture->events()) {
            if (event.level == level && event.message.starts_with(prefix)) {
                return event.message;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// Every way an exception's text leaves the runtime: a spawned task's end and a handler's escape
// in the log, an operation's end in block_on's error.
TEST(RuntimeTest, ExceptionTextIsTakenInAsOutsideText) {
    const std::string thrown = thrown_text();
    struct Case {
        const char* name;
        const char* line;  // the log line's start; none for block_on's error
        void (*run)(Runtime& runtime, const std::string& thrown, std::string& error);
    };
    const std::vector<Case> cases = {
        {"spawned task", "Task probe ended with an exception: ",
         [](Runtime& runtime, const std::string& text, std::string&) {
             runtime.spawn(
                 [](std::string what) -> asio::awaitable<void> {
                     throw std::runtime_error(what);
                     co_return;
                 }(text),
                 "probe");
         }},
        {"handler on a worker", "Runtime worker caught an exception: ",
         [](Runtime& runtime, const std::string& text, std::string&) {
             asio::post(runtime.context(), [text] { throw std::runtime_error(text); });
         }},
        {"blocked-on operation", nullptr,
         [](Runtime& runtime, const std::string& text, std::string& error) {
             auto result = runtime.block_on([](std::string what) -> asio::awaitable<int> {
                 throw std::runtime_error(what);
                 co_return 1;
             }(text));
             ASSERT_FALSE(result.has_value());
             EXPECT_EQ(result.error().kind, RuntimeError::Kind::Failed);
             error = to_string(result.error());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto runtime = Runtime::create(2);
        log::ScopedCapture capture;
        std::string error;
        c.run(*runtime, thrown, error);
        if (c.line == nullptr) {
            expect_taken_in(error, thrown);
            continue;
        }
        auto line = line_beginning(capture, log::Level::Error, c.line);
        ASSERT_TRUE(line.has_value());
        expect_taken_in(line->substr(std::strlen(c.line)), thrown);
        // The worker goes on serving.
        auto sum = runtime->block_on(add(2, 3));
        ASSERT_TRUE(sum.has_value());
        EXPECT_EQ(*sum, 5);
    }
}

// A short text without credentials shows as it was thrown.
TEST(RuntimeTest, ShortExceptionTextShowsAsThrown) {
    auto error = exception_text(std::make_exception_ptr(std::runtime_error("boom: ä\ttab")));
    EXPECT_EQ(error, "boom: ä\ttab");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
    EXPECT_EQ(exception_text(nullptr), "");
}

TEST(RuntimeTest, StopReleasesBlockedHostThreadsAndRefusesNewWork) {
    auto runtime = Runtime::create(2);
    CancellationToken never;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        runtime->stop();
    });
    auto result = runtime->block_on(never.cancelled());
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, RuntimeError::Kind::Stopped);

    auto after = runtime->block_on(add(1, 2));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind, RuntimeError::Kind::Stopped);
}

struct Tracker {
    std::atomic<int>* alive;
    explicit Tracker(std::atomic<int>* a) : alive(a) { ++*alive; }
    Tracker(const Tracker&) = delete;
    ~Tracker() { --*alive; }
};

TEST(RuntimeTest, ReleaseJoinsWorkersAndDestroysParkedTasks) {
    // A sanitizer may start a helper thread of its own with the first thread created.
    std::thread([] {}).join();
    const auto before = thread_ids();
    std::set<std::string> workers;
    std::atomic<int> alive{0};
    std::atomic<int> started{0};
    {
        auto runtime = Runtime::create(4);
        for (const auto& id : thread_ids()) {
            if (!before.contains(id)) {
                workers.insert(id);
            }
        }
        EXPECT_EQ(workers.size(), 4u);
        CancellationToken token;
        for (int i = 0; i < 8; ++i) {
            runtime->spawn([](std::atomic<int>* alive, std::atomic<int>* started,
                              CancellationToken token, int i) -> asio::awaitable<void> {
                Tracker tracker(alive);
                ++*started;
                if (i % 2 == 0) {
                    co_await token.cancelled();
                } else {
                    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
                    co_await timer.async_wait(asio::use_awaitable);
                }
            }(&alive, &started, token, i));
        }
        while (started < 8) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(alive, 8);
    }
    EXPECT_EQ(alive, 0);
    EXPECT_TRUE(threads_gone(workers));
}

TEST(RuntimeTest, SpawnedTaskExceptionIsContained) {
    auto runtime = Runtime::create(1);
    runtime->spawn([]() -> asio::awaitable<void> {
        throw std::runtime_error("task failure");
        co_return;
    }());
    // The worker survives and serves later work.
    auto result = runtime->block_on(add(4, 4));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 8);
}

TEST(RuntimeTest, TokenWaitCompletesOnCancelFromAnotherThread) {
    auto runtime = Runtime::create(2);
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    auto result = runtime->block_on(token.cancelled());
    canceller.join();
    EXPECT_TRUE(result.has_value());
    // Already cancelled: completes at once.
    EXPECT_TRUE(runtime->block_on(token.cancelled()).has_value());
}

// The child process's runtime, released at exit on a thread of its own as a library would.
std::shared_ptr<Runtime> g_exiting_runtime;
std::atomic<int> g_parked_alive{0};

void stop_on_another_thread_at_exit() {
    Runtime::worker_leaves_with_the_process();
    std::thread([] { g_exiting_runtime.reset(); }).join();
    // The other workers were joined and the parked task destroyed.
    if (g_parked_alive != 0) {
        std::_Exit(4);
    }
}

// Runs in the child process: exit() on a worker whose exit handler waits for the runtime's stop.
[[noreturn]] void exit_on_a_worker_while_the_runtime_stops() {
    // A hang ends the child by the signal, which fails the test instead of stalling it.
    ::alarm(120);
    g_exiting_runtime = Runtime::create(2);
    std::atomic<bool> parked{false};
    CancellationToken never;
    g_exiting_runtime->spawn(
        [](std::atomic<bool>* parked, CancellationToken never) -> asio::awaitable<void> {
            Tracker tracker(&g_parked_alive);
            *parked = true;
            co_await never.cancelled();
        }(&parked, never));
    while (!parked) {
        std::this_thread::yield();
    }
    std::atomic<bool> spawned{false};
    g_exiting_runtime->spawn([](std::atomic<bool>* spawned) -> asio::awaitable<void> {
        // The spawning thread must have left the runtime's queue before the runtime can go.
        while (!*spawned) {
            std::this_thread::yield();
        }
        std::atexit(stop_on_another_thread_at_exit);
        std::exit(0);
        co_return;
    }(&spawned));
    spawned = true;
    for (;;) {
        ::pause();
    }
}

TEST(RuntimeTest, StopLeavesAWorkerThatEndsTheProcessToIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_on_a_worker_while_the_runtime_stops(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel

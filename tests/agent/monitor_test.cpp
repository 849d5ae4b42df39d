#include "agent/monitor.h"

#include "util/async_test_util.h"
#include "util/log.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> return_at_once() {
    co_return;
}

asio::awaitable<void> fail() {
    throw std::runtime_error("pass exploded");
    co_return;
}

// Like the housekeeping runner: ends normally once the token is cancelled.
asio::awaitable<void> run_until_cancelled(CancellationToken token) {
    co_await token.cancelled();
}

TEST(MonitorTest, TaskEndingWhileTokenIsLiveCancelsTheToken) {
    auto runtime = Runtime::create(2);
    log::ScopedCapture capture;
    CancellationToken token;
    TaskSet<void> tasks;
    tasks.spawn(runtime->executor(), return_at_once());
    ASSERT_TRUE(runtime->block_on(monitor_tasks(std::move(tasks), token)).has_value());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_EQ(capture->count(log::Level::Trace, "Task prematurely finished. Cancel token."), 1u);
    EXPECT_EQ(capture->count(log::Level::Trace, "Monitoring task cancelled."), 1u);
}

TEST(MonitorTest, TaskEndingAfterCancellationEndsTheMonitorQuietly) {
    auto runtime = Runtime::create(2);
    log::ScopedCapture capture;
    CancellationToken token;
    TaskSet<void> tasks;
    tasks.spawn(runtime->executor(), run_until_cancelled(token));
    std::thread canceller([token] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    ASSERT_TRUE(runtime->block_on(monitor_tasks(std::move(tasks), token)).has_value());
    canceller.join();
    EXPECT_FALSE(capture->contains(log::Level::Trace, "Task prematurely finished. Cancel token."));
    EXPECT_EQ(capture->count(log::Level::Trace, "Monitoring task cancelled."), 1u);
}

TEST(MonitorTest, FailedTaskIsReportedAndCancelsTheToken) {
    auto runtime = Runtime::create(2);
    log::ScopedCapture capture;
    CancellationToken token;
    TaskSet<void> tasks;
    tasks.spawn(runtime->executor(), fail());
    ASSERT_TRUE(runtime->block_on(monitor_tasks(std::move(tasks), token)).has_value());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(capture->contains(
        log::Level::Error,
        "Task failed. Cancel token: task 1 panicked with message \"pass exploded\""));
    EXPECT_EQ(capture->count(log::Level::Trace, "Monitoring task cancelled."), 1u);
}

asio::awaitable<void> fail_with(std::string what) {
    throw std::runtime_error(what);
    co_return;
}

// A task whose exception quotes a URL with its password and a body of some hundred KiB: the
// monitor's line shows it bounded, the password hidden and the cut noted.
TEST(MonitorTest, FailedTaskIsQuotedBoundedAndMasked) {
    std::string thrown = "upload to https://carol:hunter2@metrics.test/v1 failed: ";
    for (int i = 0; i < 40000; ++i) {
        thrown += "answer body ";
    }
    auto runtime = Runtime::create(2);
    log::ScopedCapture capture;
    CancellationToken token;
    TaskSet<void> tasks;
    tasks.spawn(runtime->executor(), fail_with(thrown));
    ASSERT_TRUE(runtime->block_on(monitor_tasks(std::move(tasks), token)).has_value());
    EXPECT_TRUE(token.is_cancelled());
    const std::string start =
        "Task failed. Cancel token: task 1 panicked with message \"upload to "
        "https://****:****@metrics.test/v1 failed: answer body answer body ";
    size_t lines = 0;
    for (const auto& event : capture->events()) {
        if (event.level != log::Level::Error) {
            continue;
        }
        ++lines;
        EXPECT_TRUE(event.message.starts_with(start)) << event.message.substr(0, 200);
        EXPECT_EQ(event.message.find("hunter2"), std::string::npos);
        EXPECT_NE(event.message.find(" bytes left out]\""), std::string::npos);
        EXPECT_LE(event.message.size(), 1024u + 128u);
    }
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace quorvel::agent

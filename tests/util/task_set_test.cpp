#include "util/task_set.h"

#include "util/async_test_util.h"
#include "util/cancellation_token.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::sleep_for;

asio::awaitable<int> value_when_cancelled(int value, CancellationToken token) {
    co_await token.cancelled();
    co_return value;
}

TEST(TaskSetTest, JoinsInOrderOfEndingThenReportsEmpty) {
    // One worker: the tasks end in the order of the cancellations that release them, which is
    // not the order they were spawned in, however the machine schedules the worker.
    auto runtime = Runtime::create(1);
    auto outcome = runtime->block_on([&runtime]() -> asio::awaitable<std::vector<int>> {
        TaskSet<int> set;
        CancellationToken first, second, third;
        set.spawn(runtime->executor(), value_when_cancelled(3, third));
        set.spawn(runtime->executor(), value_when_cancelled(1, first));
        set.spawn(runtime->executor(), value_when_cancelled(2, second));
        // Behind the tasks' starts: each waits on its token by then.
        co_await asio::post(runtime->executor(), asio::use_awaitable);
        for (CancellationToken* token : {&first, &second, &third}) {
            token->cancel();
        }
        std::vector<int> order;
        while (auto joined = co_await set.join_next()) {
            EXPECT_TRUE(joined->has_value());
            order.push_back(**joined);
        }
        EXPECT_TRUE(set.empty());
        co_return order;
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (std::vector<int>{1, 2, 3}));
}

TEST(TaskSetTest, EmptySetJoinsNothing) {
    auto runtime = Runtime::create(1);
    auto outcome = runtime->block_on([]() -> asio::awaitable<bool> {
        TaskSet<void> set;
        co_return !(co_await set.join_next()).has_value();
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(*outcome);
}

TEST(TaskSetTest, ExceptionAndAbortBecomeJoinErrors) {
    auto runtime = Runtime::create(2);
    auto outcome = runtime->block_on([&runtime]() -> asio::awaitable<std::vector<std::string>> {
        TaskSet<void> set;
        set.spawn(runtime->executor(), []() -> asio::awaitable<void> {
            throw std::runtime_error("broken pass");
            co_return;
        }());
        std::vector<std::string> texts;
        auto failed = co_await set.join_next();
        EXPECT_TRUE(failed->error().is_panic());
        texts.push_back(to_string(failed->error()));

        CancellationToken never;
        set.spawn(runtime->executor(), never.cancelled());
        set.abort_all();
        auto aborted = co_await set.join_next();
        EXPECT_TRUE(aborted->error().is_cancelled());
        texts.push_back(to_string(aborted->error()));
        co_return texts;
    }());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, (std::vector<std::string>{"task 1 panicked with message \"broken pass\"",
                                                  "task 2 was cancelled"}));
}

// A task's exception is outside text: its join error keeps it bounded and masked.
TEST(TaskSetTest, PanicMessageIsTakenInAsOutsideText) {
    std::string thrown = "GET http://dave:s3cret@docs.test/net.toml: ";
    thrown.append(3 * 1024 * 1024, 'z');
    auto runtime = Runtime::create(2);
    auto message = runtime->block_on([&]() -> asio::awaitable<std::string> {
        TaskSet<void> set;
        set.spawn(runtime->executor(), [](std::string what) -> asio::awaitable<void> {
            throw std::runtime_error(what);
            co_return;
        }(thrown));
        auto failed = co_await set.join_next();
        co_return failed->error().message;
    }());
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(message->starts_with("GET http://****:****@docs.test/net.toml: zzz"))
        << message->substr(0, 100);
    EXPECT_EQ(message->find("s3cret"), std::string::npos);
    EXPECT_LE(message->size(), 1024u + 64u);
    EXPECT_TRUE(message->ends_with(" bytes left out]")) << message->substr(message->size() - 60);
}

TEST(TaskSetTest, ReleasingTheSetAbortsItsTasks) {
    auto runtime = Runtime::create(2);
    std::atomic<bool> ended{false};
    {
        TaskSet<void> set;
        set.spawn(runtime->executor(), [](std::atomic<bool>* ended) -> asio::awaitable<void> {
            struct OnExit {
                std::atomic<bool>* flag;
                ~OnExit() { *flag = true; }
            } on_exit{ended};
            co_await sleep_for(1h);
        }(&ended));
        std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(ended);
    }
    EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace quorvel

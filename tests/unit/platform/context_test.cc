#include "src/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

enum class TaskKey { kProvider = 1, kContainer = 2 };
enum class RequestKey { kUser = 1 };

TEST(ContextTest, BackgroundIsNeverDone) {
  Context background;
  EXPECT_EQ(background.Err(), ContextErr::kNone);
  EXPECT_FALSE(background.Deadline().has_value());
  EXPECT_EQ(background.Value(1), nullptr);
  background.Cancel();
  EXPECT_EQ(background.Err(), ContextErr::kNone);
  EXPECT_EQ(background.WaitFor(1ms), ContextErr::kNone);
}

TEST(ContextTest, CancelReachesCopiesAndDescendantsButNotAncestors) {
  Context parent = Context().WithCancel();
  Context copy = parent;
  Context child = parent.WithValue(TaskKey::kProvider, 1).WithCancel();
  Context grandchild = child.WithCancel();
  Context sibling = parent.WithCancel();

  grandchild.Cancel();
  EXPECT_EQ(grandchild.Err(), ContextErr::kCanceled);
  EXPECT_EQ(child.Err(), ContextErr::kNone);

  parent.Cancel();
  for (const Context* c : {&parent, &copy, &child, &sibling}) {
    EXPECT_EQ(c->Err(), ContextErr::kCanceled);
  }
  // A scope opened below a cancelled one is born cancelled.
  EXPECT_EQ(parent.WithTimeout(1h).Err(), ContextErr::kCanceled);
  EXPECT_EQ(ContextErrText(parent.Err()), "context canceled");
}

// A child's deadline is the earlier of its own and its parent's.
struct DeadlineCase {
  const char* name;
  Clock::duration parent;
  Clock::duration child;
  bool childKeepsOwn;
};

class ContextDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ContextDeadlineTest, ChildTakesTheEarlierDeadline) {
  const DeadlineCase c = GetParam();
  const Clock::time_point now = Clock::now();
  Context parent = Context().WithDeadline(now + c.parent);
  Context child = parent.WithDeadline(now + c.child);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), now + (c.childKeepsOwn ? c.child : c.parent));
  EXPECT_EQ(*parent.Deadline(), now + c.parent);
  EXPECT_EQ(*parent.WithValue(1, 2).WithCancel().Deadline(), now + c.parent);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, ContextDeadlineTest,
                         ::testing::Values(DeadlineCase{"ChildEarlier", 2h, 1h, true},
                                           DeadlineCase{"ParentEarlier", 1h, 2h, false},
                                           DeadlineCase{"Equal", 1h, 1h, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContextTest, PassedDeadlineReadsAsExceededAndStaysSo) {
  Context expired = Context().WithTimeout(-1s);
  EXPECT_EQ(expired.Err(), ContextErr::kDeadlineExceeded);
  EXPECT_EQ(expired.WithCancel().Err(), ContextErr::kDeadlineExceeded);
  expired.Cancel();
  EXPECT_EQ(expired.Err(), ContextErr::kDeadlineExceeded);
  EXPECT_EQ(ContextErrText(expired.Err()), "context deadline exceeded");

  Context cancelledFirst = Context().WithTimeout(1h);
  cancelledFirst.Cancel();
  EXPECT_EQ(cancelledFirst.Err(), ContextErr::kCanceled);
}

TEST(ContextTest, ValuesAreFoundByKeyAndTypeAndShadowedOnlyBelow) {
  Context base = Context().WithValue(TaskKey::kProvider, std::string("s3"));
  Context child = base.WithValue(TaskKey::kContainer, 42).WithCancel();
  Context shadow = child.WithValue(TaskKey::kProvider, std::string("gcs"));

  ASSERT_NE(child.ValueAs<std::string>(TaskKey::kProvider), nullptr);
  EXPECT_EQ(*child.ValueAs<std::string>(TaskKey::kProvider), "s3");
  EXPECT_EQ(*child.ValueAs<int>(TaskKey::kContainer), 42);
  EXPECT_EQ(*shadow.ValueAs<std::string>(TaskKey::kProvider), "gcs");
  EXPECT_EQ(*child.ValueAs<std::string>(TaskKey::kProvider), "s3");
  EXPECT_EQ(base.Value(TaskKey::kContainer), nullptr);
  // Wrong type, a key of another enum with the same number, a plain integer.
  EXPECT_EQ(child.ValueAs<int>(TaskKey::kProvider), nullptr);
  EXPECT_EQ(child.Value(RequestKey::kUser), nullptr);
  EXPECT_EQ(child.Value(1), nullptr);
}

TEST(ContextTest, WaitReturnsEarlyOnCancelAndAtTheDeadline) {
  Context live = Context().WithCancel();
  EXPECT_EQ(live.WaitFor(1ms), ContextErr::kNone);

  // An hour-long sleep that only a cancel can end.
  std::thread canceller([&] { live.Cancel(); });
  EXPECT_EQ(live.Sleep(1h), ContextErr::kCanceled);
  canceller.join();

  Context timed = Context().WithTimeout(20ms);
  EXPECT_EQ(timed.WaitFor(1h), ContextErr::kDeadlineExceeded);
  EXPECT_GE(Clock::now(), *timed.Deadline());

  // A parent's cancel ends a child's wait.
  Context parent = Context().WithCancel();
  Context child = parent.WithCancel();
  std::thread parentCanceller([&] { parent.Cancel(); });
  EXPECT_EQ(child.WaitFor(1h), ContextErr::kCanceled);
  parentCanceller.join();
}

TEST(ContextTest, CallbacksRunOnceOnCancelAndNotAfterDeregistration) {
  Context ctx = Context().WithCancel();
  Context child = ctx.WithCancel();
  int calls = 0;
  int childCalls = 0;
  int droppedCalls = 0;
  CancelCallback kept = ctx.OnCancel([&] { ++calls; });
  CancelCallback onChild = child.OnCancel([&] { ++childCalls; });
  {
    CancelCallback dropped = ctx.OnCancel([&] { ++droppedCalls; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(childCalls, 1);
  EXPECT_EQ(droppedCalls, 0);

  // Registered on a context already done: runs at once.
  int late = 0;
  CancelCallback lateRegistration = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  // The background never calls back.
  CancelCallback never = Context().OnCancel([] { FAIL(); });
}

TEST(ContextTest, CallbackRunsWhenTheDeadlinePasses) {
  Context ctx = Context().WithTimeout(20ms);
  std::promise<void> called;
  CancelCallback registration = ctx.OnCancel([&] { called.set_value(); });
  called.get_future().wait();
  EXPECT_EQ(ctx.Err(), ContextErr::kDeadlineExceeded);
}

// A scope that ends before its deadline takes the deadline out of the
// timer: requests made with a long time-out that end at once leave nothing
// behind them, while a live scope's deadline stays armed.
TEST(ContextTest, EndedScopesLeaveTheDeadlineTimer) {
  const std::size_t before = detail::ArmedDeadlines();
  for (int i = 0; i < 1000; ++i) {
    Context request = Context().WithTimeout(1h);
    CancelCallback wake = request.OnCancel([] {});
  }
  EXPECT_EQ(detail::ArmedDeadlines(), before);
  Context live = Context().WithTimeout(1h);
  CancelCallback registration = live.OnCancel([] {});
  EXPECT_EQ(detail::ArmedDeadlines(), before + 1);
}

// The timer sleeps towards its earliest deadline, and a scope that ends
// leaves it asleep. A deadline that comes next must fire whichever side of
// the abandoned one it falls:
//   - earlier: it wakes the timer, which must not read the entry it was
//     sleeping on (the sanitizer build caught it doing so);
//   - later: it does not wake the timer, which wakes at the abandoned time to
//     nothing due and must then still find it.
TEST(ContextTest, ADeadlineFiresAfterTheScopeTheTimerWaitedForEnded) {
  struct Case {
    const char* name;
    std::chrono::milliseconds abandoned;
    std::chrono::milliseconds next;
  };
  for (const Case& c : {Case{"earlier", 1h, 5ms}, Case{"later", 15ms, 30ms}}) {
    for (int i = 0; i < 10; ++i) {
      {
        Context first = Context().WithTimeout(c.abandoned);
        CancelCallback wake = first.OnCancel([] {});
        std::this_thread::sleep_for(2ms);  // the timer now waits for `first`
      }
      Context next = Context().WithTimeout(c.next);
      std::promise<void> called;
      CancelCallback registration = next.OnCancel([&] { called.set_value(); });
      EXPECT_EQ(called.get_future().wait_for(10s), std::future_status::ready) << c.name;
      EXPECT_EQ(next.Err(), ContextErr::kDeadlineExceeded) << c.name;
    }
  }
}

// Deregistering a callback that is running on another thread waits for it,
// so the callback may touch objects the deregistering code destroys next.
TEST(ContextTest, DeregistrationWaitsForARunningCallback) {
  Context ctx = Context().WithCancel();
  std::latch running(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished = false;
  auto registration = std::make_unique<CancelCallback>(ctx.OnCancel([&] {
    running.count_down();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    finished = true;
  }));
  std::thread canceller([&] { ctx.Cancel(); });
  running.wait();

  std::atomic<bool> finishedWhenReset = false;
  std::latch resetting(1);
  std::thread resetter([&] {
    resetting.count_down();
    registration->Reset();
    finishedWhenReset = finished.load();
  });
  resetting.wait();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  resetter.join();
  canceller.join();
  EXPECT_TRUE(finishedWhenReset);
}

TEST(ContextTest, CallbackMayDeregisterItselfWithoutDeadlock) {
  Context ctx = Context().WithCancel();
  CancelCallback registration;
  int calls = 0;
  registration = ctx.OnCancel([&] {
    ++calls;
    registration.Reset();
  });
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

// Scopes created, cancelled and dropped from many threads at once.
TEST(ContextTest, ConcurrentScopesAndCancels) {
  Context root = Context().WithCancel();
  std::atomic<int> callbacks = 0;
  std::vector<std::thread> threads;
  std::latch go(5);
  std::vector<CancelCallback> registrations[4];
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        Context child = root.WithTimeout(1h).WithValue(TaskKey::kProvider, i);
        if (i % 3 == 0) child.Cancel();
        if (i % 100 == 0) registrations[t].push_back(child.OnCancel([&] { ++callbacks; }));
      }
    });
  }
  go.arrive_and_wait();
  root.Cancel();
  for (auto& t : threads) t.join();
  // Every registered callback ran exactly once, whichever cancel came first.
  int registered = 0;
  for (auto& r : registrations) registered += static_cast<int>(r.size());
  EXPECT_EQ(callbacks, registered);
}

}  // namespace
}  // namespace tessaline::platform

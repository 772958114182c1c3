// The worker pool that runs the operations: tasks and their continuations,
// faults, many waiting continuations at once, and the worker count.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/runtime.h"

namespace binding {
namespace {

using namespace std::chrono_literals;

// Counts down to zero and lets a test wait for that, with a deadline so a
// broken pool fails the test instead of hanging it.
class Countdown {
 public:
  explicit Countdown(int count) : count_(count) {}
  void done() {
    // The notice goes out with the lock held. A waiter needs that lock to see zero, so it cannot
    // return and destroy the Countdown while notify_all is still using it.
    std::lock_guard lock(mutex_);
    if (--count_ == 0) zero_.notify_all();
  }
  bool wait(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The count is tested before the first sleep, so a countdown that ended before wait was called
    // is not missed. At the deadline the result is the test's last value, which makes wait(0s) a
    // plain check.
    return zero_.wait_for(lock, limit, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_;
};

TEST(WorkerPoolTest, ContinuationLearnsHowTheTaskEnded) {
  WorkerPool pool(2);
  struct Case {
    const char* name;
    std::function<void()> body;
    TaskEnd end;
    std::string fault;
  };
  // An exception's own message is passed on only when there is one to pass. An empty message,
  // bad_alloc and a thrown int all give the same fixed text, so a fault that reaches a
  // continuation is never blank here.
  std::vector<Case> cases = {
      {"returns", [] {}, TaskEnd::Returned, ""},
      {"runtime_error", [] { throw std::runtime_error("the file went away"); }, TaskEnd::Faulted,
       "the file went away"},
      {"logic_error", [] { throw std::out_of_range("index 9 of 3"); }, TaskEnd::Faulted,
       "index 9 of 3"},
      {"empty message", [] { throw std::runtime_error(""); }, TaskEnd::Faulted,
       "Panic in async function"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, TaskEnd::Faulted, "Panic in async function"},
      {"not an exception", [] { throw 42; }, TaskEnd::Faulted, "Panic in async function"},
  };
  for (auto& c : cases) {
    std::promise<std::pair<TaskEnd, std::string>> seen;
    auto future = seen.get_future();
    JoinHandle handle = pool.spawn([body = c.body] { body(); });
    // The fault comes as a view, so it is copied into a string before it leaves the continuation
    // for the test's thread.
    pool.when_done(std::move(handle), [&](TaskEnd end, std::string_view fault) {
      seen.set_value({end, std::string(fault)});
    });
    // The wait has a deadline and comes before get(), which would block for good if the
    // continuation never ran.
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << c.name;
    auto [end, fault] = future.get();
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
  }
}

TEST(WorkerPoolTest, ContinuationOfAnEndedTaskStillRuns) {
  WorkerPool pool(1);
  std::promise<void> ran;
  auto ran_future = ran.get_future();
  // The promise is set from inside the task, so the future shows only that the body got this far,
  // not that the task has ended. The sleep below covers the gap.
  JoinHandle handle = pool.spawn([&] { ran.set_value(); });
  ran_future.wait();
  std::this_thread::sleep_for(10ms);  // the task has ended before the watcher comes

  std::promise<std::thread::id> watched;
  auto watched_future = watched.get_future();
  pool.when_done(std::move(handle), [&](TaskEnd end, std::string_view) {
    EXPECT_EQ(end, TaskEnd::Returned);
    watched.set_value(std::this_thread::get_id());
  });
  ASSERT_EQ(watched_future.wait_for(30s), std::future_status::ready);
  // On a worker, not on the thread that attached it.
  EXPECT_NE(watched_future.get(), std::this_thread::get_id());
}

TEST(WorkerPoolTest, WorkersSurviveFaultsAndKeepServing) {
  WorkerPool pool(2);
  Countdown all(200);
  std::atomic<int> faults = 0;
  for (int i = 0; i < 200; ++i) {
    // Even numbers throw: 0, 2 and so on up to 198, which makes the 100 faults expected at the
    // end.
    JoinHandle handle = pool.spawn([i] {
      if (i % 2 == 0) throw std::runtime_error("fault");
    });
    pool.when_done(std::move(handle), [&](TaskEnd end, std::string_view) {
      // The fault is counted before done(), so once the countdown reaches zero no increment is
      // still to come.
      if (end == TaskEnd::Faulted) ++faults;
      all.done();
    });
  }
  ASSERT_TRUE(all.wait());
  EXPECT_EQ(faults.load(), 100);
}

TEST(WorkerPoolTest, WaitingContinuationsHoldNoWorker) {
  // Ten thousand tasks, each with a continuation, on one worker: if a
  // continuation held a worker while it waited, the first one would take
  // the only worker and nothing would ever run again.
  WorkerPool pool(1);
  constexpr int kCalls = 10000;
  Countdown all(kCalls);
  std::atomic<int> tasks_run = 0;
  for (int i = 0; i < kCalls; ++i) {
    JoinHandle handle = pool.spawn([&] { ++tasks_run; });
    pool.when_done(std::move(handle), [&](TaskEnd, std::string_view) { all.done(); });
  }
  ASSERT_TRUE(all.wait());
  EXPECT_EQ(tasks_run.load(), kCalls);
}

TEST(WorkerPoolTest, SpawnsFromManyThreadsRunOnAllWorkers) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.worker_count(), 4u);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  Countdown all(kThreads * kPerThread);
  std::mutex seen_mutex;
  std::set<std::thread::id> workers_seen;
  std::vector<std::thread> spawners;
  for (int t = 0; t < kThreads; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        pool.spawn([&] {
          {
            // The lock covers only the insert. Held through the sleep below, it would let one task
            // run at a time.
            std::lock_guard lock(seen_mutex);
            workers_seen.insert(std::this_thread::get_id());
          }
          // The pause keeps a worker occupied for a moment, so that a few quick ones do not empty
          // the queue before the others get a task.
          std::this_thread::sleep_for(50us);
          all.done();
        });
      }
    });
  }
  // Joining first means all 4000 spawns (8 times 500) have been made before the count is waited
  // for.
  for (auto& spawner : spawners) spawner.join();
  ASSERT_TRUE(all.wait());
  // Exactly four ids: each worker took part, and no task ran on a spawning thread.
  EXPECT_EQ(workers_seen.size(), 4u);
}

TEST(WorkerPoolTest, ABurstOntoSleepingWorkersRunsOnAllOfThemAtOnce) {
  // Each task waits until every one of them has started, so the burst only
  // ends when every worker has been woken for it.
  constexpr int kWorkers = 6;
  WorkerPool pool(kWorkers);
  for (int round = 0; round < 20; ++round) {
    std::this_thread::sleep_for(5ms);  // past the idle workers' look for work
    std::mutex mutex;
    std::condition_variable all_started;
    int started = 0;
    Countdown ended(kWorkers);
    std::atomic<int> saw_all = 0;
    for (int i = 0; i < kWorkers; ++i) {
      pool.spawn([&] {
        std::unique_lock lock(mutex);
        if (++started == kWorkers) all_started.notify_all();
        // Waiting releases the mutex, so the other tasks can get in and count themselves. The 10s
        // limit is shorter than the 30s of ended.wait(). If only five workers woke, the first task
        // to time out would not be counted, its worker would take the sixth, and the round would
        // fail on saw_all below six.
        if (all_started.wait_for(lock, 10s, [&] { return started == kWorkers; })) ++saw_all;
        // The lock must be let go before done(). The last done() lets the round end and destroys
        // the mutex, which must not still be held by a task.
        lock.unlock();
        ended.done();
      });
    }
    ASSERT_TRUE(ended.wait()) << "round " << round;
    ASSERT_EQ(saw_all.load(), kWorkers) << "round " << round;
  }
}

TEST(WorkerPoolTest, NoTaskIsLeftQueuedWhileWorkersSleep) {
  WorkerPool pool(4);
  for (int round = 0; round < 300; ++round) {
    if (round % 3 == 0) std::this_thread::sleep_for(200us);  // let workers fall asleep
    // Bursts run from 1 to 13 tasks, both below and above the four workers: round 12 gives 13,
    // round 13 starts again at 1.
    const int count = 1 + round % 13;
    Countdown all(count);
    for (int i = 0; i < count; ++i) {
      // The task is empty, so it may end before or after its continuation is attached. The count
      // must reach zero either way.
      JoinHandle handle = pool.spawn([] {});
      pool.when_done(std::move(handle), [&](TaskEnd, std::string_view) { all.done(); });
    }
    ASSERT_TRUE(all.wait(10s)) << "round " << round;
  }
}

TEST(WorkerPoolTest, OneCallAtATimeRunsOnTheWorkerThatSleptLast) {
  // Tasks that come one at a time, with the pool asleep between them, all
  // go to the same worker: the one that fell asleep last, still warm.
  WorkerPool pool(4);
  for (int round = 0; round < 3; ++round) {  // first wake every worker
    Countdown all(4);
    std::atomic<int> started = 0;
    for (int i = 0; i < 4; ++i) {
      pool.spawn([&] {
        // No task leaves until four have started, so no worker can take two of them and each of
        // the four gets one.
        ++started;
        while (started.load() < 4) std::this_thread::yield();
        all.done();
      });
    }
    ASSERT_TRUE(all.wait());
  }
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(10ms);  // past the workers' last look for work
    std::promise<std::thread::id> ran;
    pool.spawn([&] { ran.set_value(std::this_thread::get_id()); });
    auto on = ran.get_future();
    ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
    ran_on.insert(on.get());
  }
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(WorkerPoolTest, ABackgroundTaskWaitsUntilAWorkerHasNothingElse) {
  WorkerPool pool(1);
  std::this_thread::sleep_for(50ms);  // the worker is asleep
  std::mutex mutex;
  std::vector<int> order;
  const auto note = [&](int what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  Countdown both(2);
  // With false as the second argument the task is accepted and queued, but no worker is woken for
  // it.
  ASSERT_TRUE(pool.post([&] { note(1); both.done(); }, false));
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "a background task woke the worker";
  }
  // The spawn wakes the only worker, which then finds both tasks. It must take this one first
  // although the background task was queued earlier.
  pool.spawn([&] { note(2); both.done(); });
  ASSERT_TRUE(both.wait());
  EXPECT_EQ(order, (std::vector<int>{2, 1}));  // the call first

  // nudge() wakes a worker for it when no call comes.
  Countdown nudged(1);
  ASSERT_TRUE(pool.post([&] { nudged.done(); }, false));
  pool.nudge();
  EXPECT_TRUE(nudged.wait());
}

TEST(WorkerPoolTest, ShutdownDoesNotWaitForABusyWorker) {
  // Held by pointer so that the pool can be destroyed in the middle of the test, while its worker
  // is still blocked.
  auto pool = std::make_unique<WorkerPool>(1);
  std::promise<void> started;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  std::atomic<bool> queued_ran = false;
  // The shared future is captured by value, so the task has its own hold on the state it waits
  // for.
  pool->spawn([&, release_future] {
    started.set_value();
    release_future.wait();
  });
  pool->spawn([&] { queued_ran = true; });
  // The worker must be inside the first task before the shutdown. Otherwise that task could still
  // be in the queue and nothing would be busy.
  started.get_future().wait();

  const auto before = std::chrono::steady_clock::now();
  pool->shutdown_now();
  pool.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  // Released only after the time is taken: the worker was blocked throughout, so neither
  // shutdown_now() nor the destructor waited for it. The sleep that follows gives it a chance to
  // take the queued task, which it must not do.
  release.set_value();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued_ran.load());  // abandoned, never run
}

TEST(WorkerPoolTest, PostedTasksRunUntilThePoolStops) {
  WorkerPool pool(2);
  Countdown all(20);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pool.post([&] { all.done(); }));
  EXPECT_TRUE(all.wait());
  pool.shutdown_now();
  bool ran = false;
  // A stopped pool returns false and drops the task; it does not run it on the caller's thread
  // either.
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(SharedRuntimeTest, APostWithoutThePoolIsRefusedRatherThanFatal) {
  create_shared_runtime();
  std::promise<void> ran;
  ASSERT_TRUE(try_post_on_shared_runtime([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  shutdown_shared_runtime();
  EXPECT_FALSE(try_post_on_shared_runtime([] {}));
}

// Tells where it was destroyed.
struct Tracked : Discarded {
  explicit Tracked(Countdown& done, std::mutex& mutex, std::set<std::thread::id>& threads)
      : done_(done), mutex_(mutex), threads_(threads) {}
  // The thread is recorded before the count goes down, so whoever sees zero finds every id in the
  // set. The inner block also frees the mutex before done().
  ~Tracked() override {
    {
      std::lock_guard lock(mutex_);
      threads_.insert(std::this_thread::get_id());
    }
    done_.done();
  }
  Countdown& done_;
  std::mutex& mutex_;
  std::set<std::thread::id>& threads_;
};

TEST(SharedRuntimeTest, DiscardedObjectsAreFreedByAWorkerOrAtOnceWithoutOne) {
  create_shared_runtime();
  std::mutex mutex;
  std::set<std::thread::id> threads;
  const auto freed_here = [&](std::thread::id id) {
    std::lock_guard lock(mutex);
    return threads.contains(id);
  };

  // What passes the mark wakes a worker for the list.
  Countdown big(2);
  for (int i = 0; i < 2; ++i) {
    // Each object is declared at the full size of the mark, so no task has to be posted to get the
    // list emptied.
    discard_on_worker(new Tracked(big, mutex, threads), kDiscardedBytesBeforeWake);
  }
  ASSERT_TRUE(big.wait());

  // Less waits for the next worker that wakes for a task.
  Countdown small(1);
  discard_on_worker(new Tracked(small, mutex, threads), 1);
  // The task does nothing; it is there to wake a worker, which frees the small object as well.
  ASSERT_TRUE(try_post_on_shared_runtime([] {}));
  ASSERT_TRUE(small.wait());

  // From many threads at once, none of them frees anything.
  Countdown many(300);
  std::vector<std::thread> discarders;
  std::vector<std::thread::id> discarder_ids;
  for (int t = 0; t < 3; ++t) {
    discarders.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // A hundred of these come to about one mark per thread and three in all. What is left
        // below the mark is picked up by the empty task posted after the joins.
        discard_on_worker(new Tracked(many, mutex, threads), kDiscardedBytesBeforeWake / 100);
      }
    });
    // The id is taken now because a joined thread no longer has one.
    discarder_ids.push_back(discarders.back().get_id());
  }
  for (auto& discarder : discarders) discarder.join();
  ASSERT_TRUE(try_post_on_shared_runtime([] {}));
  ASSERT_TRUE(many.wait());
  for (const auto& id : discarder_ids) EXPECT_FALSE(freed_here(id));
  EXPECT_FALSE(freed_here(std::this_thread::get_id()));

  shutdown_shared_runtime();
  Countdown at_once(1);
  discard_on_worker(new Tracked(at_once, mutex, threads), 1);
  // A zero wait passes only if the object was already destroyed when discard_on_worker returned.
  ASSERT_TRUE(at_once.wait(0s));
  EXPECT_TRUE(freed_here(std::this_thread::get_id()));
}

TEST(WorkerPoolTest, AtLeastOneWorker) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.worker_count(), 1u);
  EXPECT_GE(available_processors(), 1u);
  // hardware_concurrency() may return 0 when the number is unknown, hence the floor of one.
  EXPECT_LE(available_processors(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(WorkerCountTest, NoMoreThanTheAffinityMaskAllows) {
  // The mask is the calling thread's; a thread of its own keeps the test's
  // other threads as they were.
  std::size_t with_one = 0;
  std::size_t with_two = 0;
  bool restricted = true;
  std::thread([&] {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) {
      restricted = false;
      return;
    }
    std::vector<int> cpus;
    // Takes the first two processors the mask allows, which need not be 0 and 1. Asking for one
    // outside the mask could fail.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &all)) cpus.push_back(cpu);
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpus[0], &set);
    restricted = restricted && sched_setaffinity(0, sizeof set, &set) == 0;
    with_one = available_processors();
    CPU_SET(cpus[1], &set);
    // Widens the mask from one processor to two. If the first call failed, this one is not tried
    // and the test is skipped.
    restricted = restricted && sched_setaffinity(0, sizeof set, &set) == 0;
    with_two = available_processors();
  }).join();
  if (!restricted) GTEST_SKIP() << "needs two processors and the right to narrow the mask";
  EXPECT_EQ(with_one, 1u);
  EXPECT_GE(with_two, 1u);
  EXPECT_LE(with_two, 2u);
}

TEST(WorkerCountTest, CgroupTexts) {
  EXPECT_EQ(cpu_max_limit("max 100000"), std::nullopt);
  EXPECT_EQ(cpu_max_limit("200000 100000"), 2u);
  // One and a half processors round down to one, and the line end is accepted.
  EXPECT_EQ(cpu_max_limit("150000 100000\n"), 1u);
  EXPECT_EQ(cpu_max_limit("50000 100000"), 1u);  // a fraction of one still runs one
  EXPECT_EQ(cpu_max_limit("garbage"), std::nullopt);
  // A period of zero counts as no limit, so nothing is divided by it.
  EXPECT_EQ(cpu_max_limit("100 0"), std::nullopt);

  EXPECT_EQ(cfs_quota_limit("-1", "100000"), std::nullopt);
  EXPECT_EQ(cfs_quota_limit("400000\n", "100000\n"), 4u);
  EXPECT_EQ(cfs_quota_limit("20000", "100000"), 1u);
  EXPECT_EQ(cfs_quota_limit("x", "100000"), std::nullopt);
}

TEST(WorkerCountTest, TightestQuotaAlongTheGroupPath) {
  namespace fs = std::filesystem;
  // The process id keeps runs at the same time apart, and remove_all clears what an earlier run
  // with that id left.
  const fs::path root = fs::temp_directory_path() / ("worker-count-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "outer" / "inner");
  auto put = [](const fs::path& file, const char* text) { std::ofstream(file) << text << "\n"; };

  put(root / "cpu.max", "max 100000");
  put(root / "outer" / "cpu.max", "300000 100000");
  put(root / "outer" / "inner" / "cpu.max", "max 100000");
  // The root and the inner group set no limit, so the 3 of the group between them holds for the
  // whole path.
  EXPECT_EQ(cgroup_cpu_limit(root.string(), "/outer/inner", CgroupVersion::V2), 3u);
  // This replaces the root's text. Its 2 is now tighter than the outer group's 3, and a slash at
  // the end of the path changes nothing.
  put(root / "cpu.max", "200000 100000");
  EXPECT_EQ(cgroup_cpu_limit(root.string(), "/outer/inner/", CgroupVersion::V2), 2u);
  EXPECT_EQ(cgroup_cpu_limit(root.string(), "/", CgroupVersion::V2), 2u);

  put(root / "outer" / "cpu.cfs_quota_us", "500000");
  put(root / "outer" / "cpu.cfs_period_us", "100000");
  put(root / "cpu.cfs_quota_us", "-1");
  put(root / "cpu.cfs_period_us", "100000");
  // The V2 files are still there and would give 2, so 5 shows that only the V1 pair is read. The
  // inner group has no such pair and is passed over.
  EXPECT_EQ(cgroup_cpu_limit(root.string(), "/outer/inner", CgroupVersion::V1), 5u);
  // No such group exists, which leaves the root, and its quota of -1 means no limit.
  EXPECT_EQ(cgroup_cpu_limit(root.string(), "/elsewhere", CgroupVersion::V1), std::nullopt);
  fs::remove_all(root);
}

}  // namespace
}  // namespace binding

// The worker pool on which every call's operation runs, and the one
// process-wide pool (shared_runtime) that all JavaScript environments share.
//
// WorkerPool runs tasks on a fixed set of threads from one FIFO queue (and
// a background queue for tasks that may wait); any thread may spawn. Idle
// workers sleep; when all of them do, the one that fell asleep last is
// woken first. A task that throws is a fault: the worker catches it,
// records it and goes on serving. Each spawn returns a JoinHandle, and
// when_done() attaches a continuation that learns how the task ended. The
// continuation never occupies a worker while it waits: it runs right after
// the task on the same worker, or is queued when the task had already ended.
// So any number of waiting continuations cannot starve the pool.
//
// No Node-API here; the pool knows nothing of JavaScript.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace binding {

using Task = std::move_only_function<void()>;

enum class TaskEnd {
  Returned,  // the task ran to its end
  Faulted,   // an exception escaped it
};

// How a task ended; the fault's text for a fault.
using Continuation = std::move_only_function<void(TaskEnd end, std::string_view fault)>;

struct JoinState;  // runtime.cc
struct PoolCore;   // runtime.cc

class JoinHandle {
 public:
  JoinHandle() = default;

 private:
  friend class WorkerPool;
  explicit JoinHandle(std::shared_ptr<JoinState> state) : state_(std::move(state)) {}
  std::shared_ptr<JoinState> state_;
};

class WorkerPool {
 public:
  // Starts `workers` threads (at least one). Throws std::system_error when
  // not even one thread can be started.
  explicit WorkerPool(std::size_t workers);
  // shutdown_now().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t worker_count() const { return worker_count_; }

  // Queues the task; an idle worker is woken for it.
  JoinHandle spawn(Task task);
  // The same for a task that nobody joins; false (and the task dropped)
  // once the pool stops. Without `wake` the task waits in the background
  // and wakes nobody: a worker runs it when no queued task is left for it,
  // or after nudge().
  bool post(Task task, bool wake = true);
  // Queues the background tasks behind the others and wakes a sleeping
  // worker for them, unless one is on its way.
  void nudge();
  // Runs the continuation on a worker once the task behind the handle has
  // ended (at once, queued, when it already has).
  void when_done(JoinHandle handle, Continuation continuation);

  // Stops without waiting: idle workers leave, busy ones leave after their
  // current task, and the threads are not joined. Tasks still queued, and
  // the continuations of tasks that will never run, are abandoned: neither
  // run nor destroyed, since destroying them can mean running code of their
  // owners while the process is exiting. They own only memory.
  void shutdown_now();

 private:
  std::shared_ptr<PoolCore> core_;
  std::vector<std::thread> threads_;
  std::size_t worker_count_ = 0;
};

// The text that a fault reports: the message of an exception made with one
// (std::runtime_error, std::logic_error and their kin, when their message is
// not empty); "Panic in async function" for every other exception
// (std::bad_alloc, std::bad_variant_access, anything not derived from
// std::exception), whose what() names only a type.
std::string fault_text(std::exception_ptr fault);

// The processor's hint that the caller is spinning on a flag.
void processor_pause();

// ----- How many workers -----

// Processors in the process's affinity mask, capped by its control group's
// CPU quota when one is set (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, the tightest along the group's path), at least one.
std::size_t available_processors();

// The quota of a cgroup v2 cpu.max text ("150000 100000" gives 1), or none
// for "max" or a text that cannot be read.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);
// The same from cgroup v1's two files; a negative quota means none.
std::optional<std::size_t> cfs_quota_limit(std::string_view quota, std::string_view period);

enum class CgroupVersion { V1, V2 };
// The tightest quota in the directories from mount_point/relative up to
// mount_point itself.
std::optional<std::size_t> cgroup_cpu_limit(const std::string& mount_point,
                                            const std::string& relative, CgroupVersion version);

// ----- The process-wide pool -----
//
// One slot behind a reader-writer lock: exclusive to fill it and to empty it
// at exit, shared for each spawn.

// Fills the slot when it is empty. The process aborts, with a report on
// standard error, when the pool cannot be made.
void create_shared_runtime();
// Spawns on the shared pool, filling the slot first if it was never filled.
// The process aborts when the pool has been shut down.
JoinHandle spawn_on_shared_runtime(Task task);
void when_done_on_shared_runtime(JoinHandle handle, Continuation continuation);
// Queues a task that nobody joins on the shared pool (WorkerPool::post);
// false, and nothing queued, when there is no pool (not made yet, or shut
// down at exit). Never ends the process.
bool try_post_on_shared_runtime(Task task, bool wake = true);
// Takes the pool out of the slot and shuts it down without waiting.
void shutdown_shared_runtime();

// ----- Freeing off the calling thread -----
//
// What a thread is done with but need not free itself: the JavaScript
// thread hands such objects over, and a worker of the shared pool frees
// them. Handing over only links the object into a list. The first object of
// an empty list queues the task that frees the whole list in the
// background, without waking a worker: a worker woken for a call runs it
// once no call is left for it. Only when what waits to be freed grows past
// kDiscardedBytesBeforeWake is a worker woken for it, which bounds what an
// idle process keeps. Without a pool (at exit) objects are freed at once.
struct Discarded {
  virtual ~Discarded() = default;
  Discarded* next_discarded = nullptr;
  std::size_t discarded_bytes = 0;
};

inline constexpr std::size_t kDiscardedBytesBeforeWake = 1024 * 1024;

// Takes ownership of the object, which holds about `bytes` of memory. Its
// destructor then runs on any thread.
void discard_on_worker(Discarded* object, std::size_t bytes);

}  // namespace binding

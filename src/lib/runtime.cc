#include "runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define AUDIO_TAGS_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AUDIO_TAGS_LSAN 1
#endif
#endif
#if defined(AUDIO_TAGS_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace binding {

// ----- Join state -----

struct JoinState {
  std::mutex mutex;
  bool ended = false;
  TaskEnd end = TaskEnd::Returned;
  std::string fault;
  Continuation continuation;
};

// ----- The pool -----

namespace {

struct Job {
  Task task;
  std::shared_ptr<JoinState> state;  // none for a queued continuation
};

}  // namespace

// A sleeping worker's own place to wait. Each worker has one, owned by the
// core so that a waker may signal it after letting the lock go.
struct WorkerSlot {
  std::condition_variable wake;
  bool woken = false;
};

struct PoolCore {
  std::mutex mutex;
  std::deque<Job> queue;       // calls and continuations, in order
  std::deque<Job> background;  // posted without a wake-up (see post)
  std::vector<std::unique_ptr<WorkerSlot>> slots;
  // The sleeping workers, in the order they fell asleep. Which one a job
  // wakes depends on whether any worker is awake:
  // - The whole pool asleep: calls come one at a time and each waits for
  //   its wake-up, so the worker that fell asleep last goes: its processor
  //   has idled least and its caches still hold the pool's data. One warm
  //   worker then serves every call, rather than each call waking whichever
  //   worker slept longest on a processor in its deepest idle state.
  // - Others awake: calls come faster than one worker serves them, and the
  //   caller's thread pays a system call for each wake-up. The worker that
  //   slept longest goes; it takes longer to come, and the caller's calls
  //   made meanwhile find it on its way and queue without a wake-up of
  //   their own (it takes them and passes the wake-up on). Waking the warm
  //   one here cost the caller's thread a wake-up for nearly every call.
  std::vector<WorkerSlot*> sleeping;
  bool stopping = false;
  int waking = 0;  // woken and not yet back at the queue

  // The worker to wake (signalled after unlocking `mutex`, under which this
  // runs), or none. A spawner wakes one only when no worker is already on
  // its way, and a worker that takes a job with more behind it wakes one
  // for each job that no woken worker will take; so a burst of spawns
  // costs its spawner one wake-up, not one each, and still spreads over the
  // pool. Background jobs wake nobody.
  WorkerSlot* should_wake(bool by_worker) {
    if (sleeping.empty()) return nullptr;
    if (by_worker ? queue.size() <= static_cast<std::size_t>(waking) : waking > 0) return nullptr;
    WorkerSlot* slot = nullptr;
    if (sleeping.size() == slots.size()) {
      slot = sleeping.back();
      sleeping.pop_back();
    } else {
      slot = sleeping.front();
      sleeping.erase(sleeping.begin());
    }
    slot->woken = true;
    ++waking;
    return slot;
  }

  // Queues the job, waking a worker for it when asked to (else it waits in
  // the background); false (and the job kept by the caller) once stopping.
  bool push(Job& job, bool wake_one = true) {
    WorkerSlot* woken = nullptr;
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      if (!wake_one) {
        background.push_back(std::move(job));
        return true;
      }
      queue.push_back(std::move(job));
      woken = should_wake(false);
    }
    if (woken) woken->wake.notify_one();
    return true;
  }

  // The background jobs join the queue, with a worker woken for them.
  void nudge() {
    WorkerSlot* woken = nullptr;
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      while (!background.empty()) {
        queue.push_back(std::move(background.front()));
        background.pop_front();
      }
      if (!queue.empty()) woken = should_wake(false);
    }
    if (woken) woken->wake.notify_one();
  }
};

namespace {

// Keeps what can no longer run, on purpose, for the life of the process
// (see shutdown_now).
template <typename T>
void keep_forever(T value) {
  [[maybe_unused]] T* kept = new T(std::move(value));
#if defined(AUDIO_TAGS_LSAN)
  __lsan_ignore_object(kept);
#endif
}

void abandon(Job job) { keep_forever(std::move(job)); }

void run_continuation(Continuation& continuation, TaskEnd end, std::string_view fault) {
  try {
    continuation(end, fault);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    // A continuation that cannot even report (out of memory) has nobody
    // left to tell; the worker must survive it.
  }
}

void finish(JoinState& state, TaskEnd end, std::string fault) {
  Continuation continuation;
  {
    std::lock_guard lock(state.mutex);
    state.ended = true;
    state.end = end;
    state.fault = std::move(fault);
    continuation = std::move(state.continuation);
  }
  if (continuation) run_continuation(continuation, state.end, state.fault);
}

void run_job(Job& job) {
  TaskEnd end = TaskEnd::Returned;
  std::string fault;
  try {
    job.task();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    end = TaskEnd::Faulted;
    fault = fault_text(std::current_exception());
  }
  // What the task owns goes before its end is reported, so that a watcher
  // reporting a fault finds its files closed and its inputs released.
  job.task = nullptr;
  if (job.state) finish(*job.state, end, std::move(fault));
}

// The next job, or false once the pool stops: a queued one, else a
// background one. An idle worker sleeps on its slot until it is woken for
// a job or the stop comes; it never polls.
bool next_job(PoolCore& core, WorkerSlot& self, Job& job) {
  WorkerSlot* pass_on = nullptr;
  {
    std::unique_lock lock(core.mutex);
    for (;;) {
      if (core.stopping) return false;
      std::deque<Job>& from = core.queue.empty() ? core.background : core.queue;
      if (!from.empty()) {
        job = std::move(from.front());
        from.pop_front();
        break;
      }
      self.woken = false;
      core.sleeping.push_back(&self);
      self.wake.wait(lock, [&] { return self.woken || core.stopping; });
      // A waker took this worker off the sleeping list when it woke it.
      if (self.woken) --core.waking;
    }
    // More work than this worker: pass the wake-up on.
    pass_on = core.should_wake(true);
  }
  if (pass_on) pass_on->wake.notify_one();
  return true;
}

void worker_main(std::shared_ptr<PoolCore> core, WorkerSlot* self) {
  Job job;
  while (next_job(*core, *self, job)) {
    run_job(job);
    job = Job{};
  }
}

}  // namespace

void processor_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

WorkerPool::WorkerPool(std::size_t workers) : core_(std::make_shared<PoolCore>()) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) core_->slots.push_back(std::make_unique<WorkerSlot>());
  core_->sleeping.reserve(workers);
  std::system_error last_failure(std::make_error_code(std::errc::resource_unavailable_try_again));
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back(worker_main, core_, core_->slots[i].get());
      pthread_setname_np(threads_.back().native_handle(), "audio-tags");
    } catch (const std::system_error& error) {
      // Fewer workers than processors still serve; none does not.
      last_failure = error;
      break;
    }
  }
  if (threads_.empty()) throw last_failure;
  worker_count_ = threads_.size();
  if (core_->slots.size() != worker_count_) {
    // The slots of the threads that did not start, so that "every worker
    // asleep" counts only those that run.
    std::lock_guard lock(core_->mutex);
    core_->slots.resize(worker_count_);
  }
}

WorkerPool::~WorkerPool() { shutdown_now(); }

JoinHandle WorkerPool::spawn(Task task) {
  auto state = std::make_shared<JoinState>();
  Job job{std::move(task), state};
  if (!core_->push(job)) abandon(std::move(job));
  return JoinHandle(std::move(state));
}

bool WorkerPool::post(Task task, bool wake) {
  Job job{std::move(task), nullptr};
  return core_->push(job, wake);
}

void WorkerPool::nudge() { core_->nudge(); }

void WorkerPool::when_done(JoinHandle handle, Continuation continuation) {
  if (!handle.state_) return;
  JoinState& state = *handle.state_;
  {
    std::lock_guard lock(state.mutex);
    if (!state.ended) {
      state.continuation = std::move(continuation);
      return;
    }
  }
  // The task has already ended; the continuation still runs on a worker.
  Job job{[state = handle.state_, continuation = std::move(continuation)]() mutable {
            run_continuation(continuation, state->end, state->fault);
          },
          nullptr};
  if (!core_->push(job)) abandon(std::move(job));
}

void WorkerPool::shutdown_now() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->stopping) return;
    core_->stopping = true;
    if (!core_->queue.empty()) keep_forever(std::exchange(core_->queue, {}));
    if (!core_->background.empty()) keep_forever(std::exchange(core_->background, {}));
  }
  for (auto& slot : core_->slots) slot->wake.notify_one();
  // Workers may be blocked in file I/O; nobody waits for them.
  for (auto& thread : threads_) thread.detach();
  threads_.clear();
}

std::string fault_text(std::exception_ptr fault) {
  static constexpr const char* kPanic = "Panic in async function";
  try {
    std::rethrow_exception(fault);
  } catch (const std::runtime_error& error) {
    if (*error.what() != '\0') return error.what();
  } catch (const std::logic_error& error) {
    if (*error.what() != '\0') return error.what();
  } catch (...) {
  }
  return kPanic;
}

// ----- Worker count -----

namespace {

std::optional<std::size_t> parse_count(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text;
  std::getline(file, text);
  if (file.bad()) return std::nullopt;
  return text;
}

std::optional<std::size_t> tighter(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::size_t affinity_processors() {
  // Masks grow until they hold every processor the kernel knows of.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

struct CgroupMount {
  std::string root;
  std::string mount_point;
};

// The cgroup v2 mount and the v1 mount that carries the cpu controller, from
// /proc/self/mountinfo.
void find_cgroup_mounts(std::optional<CgroupMount>& v2, std::optional<CgroupMount>& v1_cpu) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    // id parent major:minor root mount-point options... - fstype source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    while (fields >> field && field != "-") {
    }
    std::string fstype, source, super_options;
    if (!(fields >> fstype >> source >> super_options)) continue;
    if (fstype == "cgroup2" && !v2) {
      v2 = CgroupMount{root, mount_point};
    } else if (fstype == "cgroup" && !v1_cpu) {
      std::istringstream options(super_options);
      std::string option;
      while (std::getline(options, option, ',')) {
        if (option == "cpu") v1_cpu = CgroupMount{root, mount_point};
      }
    }
  }
}

// The process's group path in the v2 hierarchy and in the v1 cpu hierarchy,
// from /proc/self/cgroup.
void find_cgroup_paths(std::optional<std::string>& v2, std::optional<std::string>& v1_cpu) {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroups, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      v2 = path;
      continue;
    }
    std::istringstream list(controllers);
    std::string controller;
    while (std::getline(list, controller, ',')) {
      if (controller == "cpu") v1_cpu = path;
    }
  }
}

// The group's directory relative to the mount: the path below the mount's
// root, or the mount itself when the group lies outside it (a namespaced
// container sees its own group as the root).
std::string relative_to_mount(const CgroupMount& mount, const std::string& path) {
  if (mount.root == "/") return path;
  if (path.compare(0, mount.root.size(), mount.root) == 0) return path.substr(mount.root.size());
  return "/";
}

std::optional<std::size_t> cgroup_quota() {
  std::optional<CgroupMount> v2_mount, v1_mount;
  std::optional<std::string> v2_path, v1_path;
  find_cgroup_mounts(v2_mount, v1_mount);
  find_cgroup_paths(v2_path, v1_path);
  std::optional<std::size_t> limit;
  if (v2_mount && v2_path) {
    limit = tighter(limit, cgroup_cpu_limit(v2_mount->mount_point,
                                            relative_to_mount(*v2_mount, *v2_path),
                                            CgroupVersion::V2));
  }
  if (v1_mount && v1_path) {
    limit = tighter(limit, cgroup_cpu_limit(v1_mount->mount_point,
                                            relative_to_mount(*v1_mount, *v1_path),
                                            CgroupVersion::V1));
  }
  if (!v2_mount && !v1_mount) {
    // No mount table to go by: the usual places.
    limit = tighter(cgroup_cpu_limit("/sys/fs/cgroup", "/", CgroupVersion::V2),
                    cgroup_cpu_limit("/sys/fs/cgroup/cpu", "/", CgroupVersion::V1));
  }
  return limit;
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  auto limit = parse_count(quota);
  auto period = parse_count(cpu_max.substr(space + 1));
  if (!limit || !period || *period == 0) return std::nullopt;
  return std::max<std::size_t>(*limit / *period, 1);
}

std::optional<std::size_t> cfs_quota_limit(std::string_view quota, std::string_view period) {
  if (!quota.empty() && quota.front() == '-') return std::nullopt;  // -1: no quota
  auto limit = parse_count(quota);
  auto length = parse_count(period);
  if (!limit || !length || *length == 0) return std::nullopt;
  return std::max<std::size_t>(*limit / *length, 1);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::string& mount_point,
                                            const std::string& relative, CgroupVersion version) {
  std::optional<std::size_t> limit;
  std::string dir = relative;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  for (;;) {
    const std::string base = mount_point + dir + "/";
    if (version == CgroupVersion::V2) {
      if (auto text = read_small_file(base + "cpu.max")) limit = tighter(limit, cpu_max_limit(*text));
    } else {
      auto quota = read_small_file(base + "cpu.cfs_quota_us");
      auto period = read_small_file(base + "cpu.cfs_period_us");
      if (quota && period) limit = tighter(limit, cfs_quota_limit(*quota, *period));
    }
    if (dir.empty()) break;
    const auto slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
  }
  return limit;
}

std::size_t available_processors() {
  std::size_t count = affinity_processors();
  if (auto quota = cgroup_quota()) count = std::min(count, *quota);
  return std::max<std::size_t>(count, 1);
}

// ----- The process-wide pool -----

namespace {

struct RuntimeSlot {
  std::shared_mutex lock;
  std::unique_ptr<WorkerPool> pool;
  bool ever_filled = false;
  bool poisoned = false;  // a fault while the slot was held exclusively
};

RuntimeSlot& runtime_slot() {
  // Never destroyed: workers and the exit handler may use it while static
  // objects are being torn down.
  static RuntimeSlot* slot = new RuntimeSlot;
  return *slot;
}

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// Runs spawn(pool) with the slot held shared, filling a never-filled slot
// first.
template <typename Spawn>
auto with_shared_runtime(Spawn&& spawn) {
  RuntimeSlot& slot = runtime_slot();
  for (;;) {
    {
      std::shared_lock lock(slot.lock);
      if (slot.ever_filled || slot.poisoned) {
        if (slot.poisoned || !slot.pool) {
          fatal("native-audio-tags: the runtime is not available for spawning a task");
        }
        return spawn(*slot.pool);
      }
    }
    create_shared_runtime();
  }
}

}  // namespace

void create_shared_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::unique_lock lock(slot.lock);
  if (slot.pool || slot.ever_filled) return;
  try {
    slot.pool = std::make_unique<WorkerPool>(available_processors());
    slot.ever_filled = true;
  } catch (const std::exception& error) {
    slot.poisoned = true;
    std::string message = "native-audio-tags: failed to create the runtime: ";
    message += error.what();
    fatal(message.c_str());
  }
}

JoinHandle spawn_on_shared_runtime(Task task) {
  return with_shared_runtime([&](WorkerPool& pool) { return pool.spawn(std::move(task)); });
}

void when_done_on_shared_runtime(JoinHandle handle, Continuation continuation) {
  with_shared_runtime([&](WorkerPool& pool) {
    pool.when_done(std::move(handle), std::move(continuation));
  });
}

namespace {

// Runs use(pool) with the slot held shared, when there is a pool.
template <typename Use>
bool with_pool_if_any(Use&& use) {
  RuntimeSlot& slot = runtime_slot();
  std::shared_lock lock(slot.lock);
  if (slot.poisoned || !slot.pool) return false;
  return use(*slot.pool);
}

}  // namespace

bool try_post_on_shared_runtime(Task task, bool wake) {
  return with_pool_if_any([&](WorkerPool& pool) { return pool.post(std::move(task), wake); });
}

void shutdown_shared_runtime() {
  RuntimeSlot& slot = runtime_slot();
  std::unique_lock lock(slot.lock);
  std::unique_ptr<WorkerPool> pool = std::move(slot.pool);
  if (pool) pool->shutdown_now();
}

// ----- Freeing off the calling thread -----

namespace {

std::atomic<Discarded*> g_discarded{nullptr};
std::atomic<std::size_t> g_discarded_bytes{0};

void free_discarded() {
  Discarded* object = g_discarded.exchange(nullptr, std::memory_order_acquire);
  std::size_t freed = 0;
  while (object != nullptr) {
    Discarded* next = object->next_discarded;
    freed += object->discarded_bytes;
    delete object;
    object = next;
  }
  g_discarded_bytes.fetch_sub(freed, std::memory_order_relaxed);
}

}  // namespace

void discard_on_worker(Discarded* object, std::size_t bytes) {
  if (object == nullptr) return;
  object->discarded_bytes = bytes;
  const std::size_t before = g_discarded_bytes.fetch_add(bytes, std::memory_order_relaxed);
  Discarded* head = g_discarded.load(std::memory_order_relaxed);
  do {
    object->next_discarded = head;
  } while (!g_discarded.compare_exchange_weak(head, object, std::memory_order_release,
                                              std::memory_order_relaxed));
  const bool past_the_mark =
      before < kDiscardedBytesBeforeWake && before + bytes >= kDiscardedBytesBeforeWake;
  if (head == nullptr) {
    if (!try_post_on_shared_runtime(free_discarded, past_the_mark)) free_discarded();
  } else if (past_the_mark) {
    with_pool_if_any([](WorkerPool& pool) {
      pool.nudge();
      return true;
    });
  }
}

}  // namespace binding

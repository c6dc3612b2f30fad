#include "core/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/memory.hpp"

namespace karvel::core {

namespace {

unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

// One region's work: tasks handed out by `next`, counted by `done` once they
// have ended, the first failure kept.
struct Region {
  const std::function<void(size_t)>* fn = nullptr;
  size_t n = 0;
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex error_lock;
  size_t error_task = 0;
  std::exception_ptr error;

  // Runs tasks until none is left; true when this call ended the last one.
  bool run_tasks() {
    bool last = false;
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return last;
      if (!failed.load(std::memory_order_relaxed)) {  // skip what has not started
        try {
          (*fn)(i);
        } catch (...) {
          std::lock_guard<std::mutex> g(error_lock);
          if (!error || i < error_task) {
            error = std::current_exception();
            error_task = i;
          }
          failed.store(true, std::memory_order_relaxed);
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) last = true;
    }
  }
};

thread_local bool t_in_task = false;

// Address space to keep per worker under a limit: its stack, its
// allocator's arena, and as much again for the work.
constexpr size_t kWorkerReserve = size_t(256) << 20;

// Workers wait for a region and run its tasks. Only one region at a time
// uses them (`busy`); the caller runs tasks too and returns once every task
// has ended, without waiting for workers that were woken but have not yet
// started: a worker takes part only in the region it finds under the lock,
// and the caller waits only for the workers inside it. The pool is never
// destroyed, so that no exit-time destructor joins threads that the
// interpreter may have stopped.
class Pool {
 public:
  static Pool& get() {
    static std::once_flag once;
    std::call_once(once, [] {
      instance_ = new Pool;
      pthread_atfork(nullptr, nullptr, [] { instance_ = new Pool; });  // the old one's threads are gone
    });
    return *instance_;
  }

  // False when another thread's region holds the workers.
  bool run(Region& r, unsigned helpers) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    helpers = grow(helpers);
    {
      std::lock_guard<std::mutex> g(lock_);
      region_ = &r;
      active_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    t_in_task = true;
    r.run_tasks();
    t_in_task = false;
    std::unique_lock<std::mutex> g(lock_);
    done_.wait(g, [&] { return r.done.load(std::memory_order_acquire) == r.n; });
    region_ = nullptr;  // workers that wake from now on find nothing to do
    done_.wait(g, [&] { return inside_ == 0; });
    return true;
  }

 private:
  // The workers there are after starting up to `helpers`: a system that
  // refuses another thread (a process or address-space limit) leaves the
  // region with fewer, which changes nothing but its speed.
  unsigned grow(unsigned helpers) {
    if (workers_ < helpers) {
      // Under an address-space limit every thread reserves its stack and,
      // at its first allocation, an arena of the allocator; a thread whose
      // first allocation fails ends the process. Start only as many as
      // leave room for what the tasks allocate.
      const size_t left = address_space_left();
      if (left != SIZE_MAX) {
        const size_t room = left > kWorkerReserve ? (left - kWorkerReserve) / kWorkerReserve : 0;
        helpers = unsigned(std::min<size_t>(helpers, workers_ + room));
      }
    }
    while (workers_ < helpers) {
      const unsigned index = workers_;
      try {
        std::thread([this, index] { work(index); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++workers_;
    }
    return std::min(helpers, workers_);
  }

  void work(unsigned index) {
    t_in_task = true;
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return generation_ != seen; });
      seen = generation_;
      Region* r = region_;
      if (!r || index >= active_) continue;  // over already, or fewer helpers asked for
      ++inside_;
      g.unlock();
      r->run_tasks();
      g.lock();
      --inside_;
      done_.notify_all();
    }
  }

  static inline Pool* instance_ = nullptr;
  std::mutex busy_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  Region* region_ = nullptr;
  unsigned long long generation_ = 0;
  unsigned active_ = 0, inside_ = 0, workers_ = 0;
};

}  // namespace

unsigned parallel_threads() {
  if (const char* s = std::getenv("KARVEL_NUM_THREADS")) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && v > 0) return unsigned(std::min<long>(v, kMaxThreads));
  }
  return std::min(affinity_cpus(), kMaxThreads);
}

size_t task_count(size_t units, size_t grain, size_t threshold) {
  if (units < threshold) return 1;
  const size_t threads = parallel_threads();
  if (threads <= 1) return 1;
  return std::max(threads, (units + grain - 1) / std::max<size_t>(grain, 1));
}

void parallel_ranges(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn) {
  chunk = std::max<size_t>(chunk, 1);
  const size_t ranges = (n + chunk - 1) / chunk;
  if (ranges <= 1) {
    if (n) fn(0, n);
    return;
  }
  parallel_for(ranges, [&](size_t r) { fn(r * chunk, std::min(n, (r + 1) * chunk)); });
}

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  const unsigned threads = n == 1 || t_in_task ? 1 : unsigned(std::min<size_t>(parallel_threads(), n));
  Region r;
  r.fn = &fn;
  r.n = n;
  if (threads <= 1 || !Pool::get().run(r, threads - 1)) {
    const bool outer = t_in_task;
    t_in_task = true;
    r.run_tasks();
    t_in_task = outer;
  }
  if (r.error) std::rethrow_exception(r.error);
}

}  // namespace karvel::core

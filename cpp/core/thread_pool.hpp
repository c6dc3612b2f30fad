// Work sharing for the core's parallel regions.
//
//   threads    KARVEL_NUM_THREADS (a positive integer, at most kMaxThreads)
//              when it is set, else the CPUs this process may run on
//              (sched_getaffinity); read every time a region starts
//   region     parallel_for(n, fn) runs fn(0) .. fn(n − 1), each once, on at
//              most min(threads, n) threads, the caller among them, and
//              returns when all have ended
//   results    a region only runs tasks: callers keep one result per task and
//              merge them in task order, so nothing depends on the thread
//              count or on which thread ran which task
//   errors     when tasks throw, the exception of the lowest-numbered one is
//              rethrown in the caller after every started task has ended;
//              tasks not yet started are skipped
//   nesting    a region started inside a task, or while another thread's
//              region holds the workers, runs its tasks on the calling thread
//   fork       a child process starts with no workers and makes its own
//
// Workers never touch the interpreter: callers release its lock around a
// region only where their tasks read no Python object.
#pragma once

#include <cstddef>
#include <functional>

namespace karvel::core {

inline constexpr unsigned kMaxThreads = 1024;

// The thread count a region started now would use (before the cap by its
// number of tasks).
unsigned parallel_threads();

void parallel_for(size_t n, const std::function<void(size_t)>& fn);

// fn(begin, end) over [0, n) cut into ranges of `chunk` (the last shorter),
// in parallel when there are at least two ranges.
void parallel_ranges(size_t n, size_t chunk, const std::function<void(size_t, size_t)>& fn);

// Number of tasks of about `grain` units each for `units` units of work:
// 1 below `threshold` units (one thread runs small work: a region costs more
// than it saves there), else at least one task per thread.
size_t task_count(size_t units, size_t grain, size_t threshold);

}  // namespace karvel::core

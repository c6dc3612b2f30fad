#include "core/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace karvel::core {

namespace {

// The first number in a file (a kernel limit or counter), or nothing.
std::optional<unsigned long long> number_in(const char* path, const char* key = nullptr) {
  std::ifstream in(path);
  std::string word;
  if (key) {
    while (in >> word)
      if (word == key) break;
    if (!in) return std::nullopt;
  }
  unsigned long long v;
  if (in >> v) return v;
  return std::nullopt;
}

size_t clamp_size(unsigned long long v) { return v >= (unsigned long long)SIZE_MAX ? SIZE_MAX : size_t(v); }

}  // namespace

size_t address_space_left() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // the address space already taken counts against the limit
  unsigned long long used = 0;
  if (auto kb = number_in("/proc/self/status", "VmSize:")) used = *kb * 1024ULL;
  const unsigned long long cur = rl.rlim_cur;
  return clamp_size(cur > used ? cur - used : 0ULL);
}

size_t available_memory() {
  unsigned long long avail = ~0ULL;
  if (auto kb = number_in("/proc/meminfo", "MemAvailable:"))
    avail = *kb * 1024ULL;
  else {
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) avail = (unsigned long long)pages * (unsigned long long)size;
  }
  // the limit of the control group a container runs in, version 2 or 1
  // (v2 writes "max", which reads as no number, for none)
  const char* const groups[2][2] = {{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
                                    {"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                     "/sys/fs/cgroup/memory/memory.usage_in_bytes"}};
  for (const auto& group : groups)
    if (auto limit = number_in(group[0])) {
      const unsigned long long used = number_in(group[1]).value_or(0);
      avail = std::min(avail, *limit > used ? *limit - used : 0ULL);
    }
  avail = std::min<unsigned long long>(avail, address_space_left());
  return clamp_size(avail);
}

std::string gigabytes(double bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", bytes / double(1ULL << 30));
  return text;
}

}  // namespace karvel::core

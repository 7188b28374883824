/*
 * Reads memory, temp-directory and process facts from the operating system. On Windows each answer
 * comes from a system call. On Linux the memory figures come from /proc/meminfo and are then
 * lowered to the process's cgroup limit, with the v2 files tried before the v1 ones. Unreadable
 * files count as missing, so a failed read yields 0 or an empty optional rather than an error.
 */
#include "kestrel/engine/platform.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#define NOMINMAX
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestrel::platform {
namespace {

#if !defined(_WIN32)
std::optional<uint64_t> read_u64_file(const char* path) {
  std::ifstream in(path);
  std::string text;
  // An empty or unreadable file and cgroup v2's "max" (no limit) both give nothing, as does text
  // that stoull rejects; stoull ignores trailing non-digits after a number.
  if (!(in >> text) || text == "max") return std::nullopt;
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<uint64_t> meminfo_field(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // The key must be followed directly by a colon, so a longer key that shares its prefix does
    // not match. Values are in kB: "MemAvailable: 2048 kB" gives 2097152 bytes.
    if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      std::istringstream fields(line.substr(key.size() + 1));
      uint64_t kib = 0;
      if (fields >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

// memory.stat holds name/value pairs. A missing key, or a pair that stops extraction, gives 0, so
// no cache is subtracted.
uint64_t stat_field(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  uint64_t value = 0;
  while (in >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// Room left under the cgroup's memory limit (v2, then v1); reclaimable page cache counts as free.
std::optional<uint64_t> cgroup_headroom() {
  if (auto limit = read_u64_file("/sys/fs/cgroup/memory.max")) {
    uint64_t usage = read_u64_file("/sys/fs/cgroup/memory.current").value_or(0);
    uint64_t cache = stat_field("/sys/fs/cgroup/memory.stat", "inactive_file");
    // Usage minus inactive file cache, clamped at zero: limit 1000 MiB, usage 900 and cache 300
    // leave 400 MiB of room.
    uint64_t used = usage > cache ? usage - cache : 0;
    return *limit > used ? *limit - used : 0;
  }
  if (auto limit = read_u64_file("/sys/fs/cgroup/memory/memory.limit_in_bytes")) {
    if (*limit >= (uint64_t(1) << 60)) return std::nullopt;  // "unlimited" in cgroup v1
    uint64_t usage = read_u64_file("/sys/fs/cgroup/memory/memory.usage_in_bytes").value_or(0);
    uint64_t cache = stat_field("/sys/fs/cgroup/memory/memory.stat", "total_inactive_file");
    uint64_t used = usage > cache ? usage - cache : 0;
    return *limit > used ? *limit - used : 0;
  }
  return std::nullopt;
}
#endif

}  // namespace

uint64_t available_physical_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullAvailPhys;
#else
  uint64_t available = meminfo_field("MemAvailable").value_or(0);
  // The smaller of system-wide availability and cgroup room wins; with no limit found, the meminfo
  // figure stands.
  if (auto headroom = cgroup_headroom(); headroom && *headroom < available) available = *headroom;
  return available;
#endif
}

uint64_t total_physical_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
#else
  uint64_t total = meminfo_field("MemTotal").value_or(0);
  // Only the cgroup v2 limit lowers the total.
  if (auto limit = read_u64_file("/sys/fs/cgroup/memory.max"); limit && *limit < total) total = *limit;
  return total;
#endif
}

std::optional<uint64_t> memory_limit_from_env() {
  const char* text = std::getenv("KESTREL_MEMORY_LIMIT");
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  // The whole string must be a decimal integer above zero: "2G" stops at 'G' and is ignored, as is
  // "0".
  if (end == text || *end != '\0' || value == 0) return std::nullopt;
  return static_cast<uint64_t>(value);
}

std::string temp_directory() {
#if defined(_WIN32)
  char buffer[MAX_PATH + 1] = {};
  DWORD n = GetTempPathA(MAX_PATH + 1, buffer);
  // A result longer than MAX_PATH means the buffer was too small, so the current directory is used
  // instead.
  std::string dir = (n > 0 && n <= MAX_PATH) ? std::string(buffer, n) : std::string(".\\");
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  return dir;
#else
  const char* dir = std::getenv("TMPDIR");
  std::string result = (dir && *dir) ? dir : "/tmp";
  if (result.back() != '/') result += '/';
  return result;
#endif
}

uint64_t process_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<uint64_t>(getpid());
#endif
}

}  // namespace kestrel::platform

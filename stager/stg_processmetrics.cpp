// The process figures from getrusage, getrlimit and /proc (Linux): statm for memory, stat and the boot
// time for the start time, the fd directory for open descriptors.
#include "stg_processmetrics.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr double kMicrosPerSecond = 1e6;
constexpr int kStartTimeField = 22;  // field of /proc/self/stat: start time in clock ticks after boot

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / kMicrosPerSecond; }

// The whole of a small /proc file, or "" when it cannot be read.
std::string ReadProcFile(const char* path) {
  std::string text;
  FILE* file = fopen(path, "r");
  if (file == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

// Seconds since the epoch at which this process started; false when /proc cannot tell.
bool StartTime(double& seconds) {
  const std::string stat = ReadProcFile("/proc/self/stat");
  // The command name (field 2) is in parentheses and may hold spaces; count fields after its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const char* p = stat.c_str() + close + 1;
  unsigned long long ticks = 0;
  for (int field = 3; field <= kStartTimeField; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == kStartTimeField && sscanf(p, "%llu", &ticks) != 1) return false;
    while (*p != ' ' && *p != '\0') ++p;
  }
  const std::string boot = ReadProcFile("/proc/stat");
  const char* btime = strstr(boot.c_str(), "\nbtime ");
  unsigned long long bootSeconds = 0;
  if (btime == nullptr || sscanf(btime, "\nbtime %llu", &bootSeconds) != 1) return false;
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return false;
  seconds = static_cast<double>(bootSeconds) + static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
  return true;
}

// Open descriptors, the one reading the directory not counted; -1 when unreadable.
long OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

}  // namespace

void suts_StgWriteProcessMetrics(sutl_Exposition& out) {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds");
    out.Sample("process_cpu_seconds_total", "", Seconds(usage.ru_utime) + Seconds(usage.ru_stime));
  }
  unsigned long long pages = 0;
  unsigned long long residentPages = 0;
  if (sscanf(ReadProcFile("/proc/self/statm").c_str(), "%llu %llu", &pages, &residentPages) == 2) {
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes");
    out.Sample("process_resident_memory_bytes", "", static_cast<double>(residentPages) * pageBytes);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes");
    out.Sample("process_virtual_memory_bytes", "", static_cast<double>(pages) * pageBytes);
  }
  double start = 0;
  if (StartTime(start)) {
    out.Family("process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds");
    out.Sample("process_start_time_seconds", "", start);
  }
  const long open = OpenDescriptors();
  if (open >= 0) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors");
    out.Sample("process_open_fds", "", static_cast<double>(open));
  }
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors");
    out.Sample("process_max_fds", "", static_cast<double>(limit.rlim_cur));
  }
}

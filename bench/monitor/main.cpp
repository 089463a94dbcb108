// Runs one program as a child and measures it for the benchmark: peak resident memory, CPU time in
// total and per thread, bytes it caused to be written to storage, and optionally the peak size of a
// directory. Linux /proc is sampled every kSampleMicros; the totals come from the child's rusage.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "peer_exit.h"

namespace {

// The pause between sampling rounds; reading /proc adds to it, so there are at most about 50
// rounds a second. A thread that starts and ends between two rounds gets no thread line, though
// its CPU time is in the rusage totals.
constexpr useconds_t kSampleMicros = 20000;
constexpr const char* kUsage =
    "usage: bench-monitor REPORT [--dir DIRECTORY] -- PROGRAM [ARGS...]\n"
    "  Starts PROGRAM, prints \"pid N\" on standard output, samples /proc every 20 ms until it ends, then\n"
    "  writes REPORT: exit status, end time, rusage, VmHWM, write_bytes, the peak total size of the files\n"
    "  in DIRECTORY, one line per thread seen: tid, name, user and system seconds, voluntary and\n"
    "  involuntary context switches, and one line \"rss NS KB WCHAR\" per sample: time, resident\n"
    "  memory and the bytes passed to write calls so far.\n"
    "  SIGTERM or SIGINT to the monitor is passed on to PROGRAM.\n";

// Global because a signal handler receives only the signal number. PassOn tests for a positive
// value since kill with -1 or 0 would signal far more than the one program.
pid_t child = -1;

void PassOn(int sig) {
  if (child > 0) kill(child, sig);
}

struct ThreadSample {
  std::string name;
  unsigned long utimeTicks = 0;
  unsigned long stimeTicks = 0;
  unsigned long voluntarySwitches = 0;    // the thread blocked: a lock, a condition, a sleep, a read
  unsigned long involuntarySwitches = 0;  // the thread was preempted
};

struct Samples {
  // Entries stay after their thread has ended, holding its last sampled counters.
  std::map<long, ThreadSample> threads;  // by tid: creation order on Linux, the main thread first
  long vmHwmKb = 0;
  unsigned long long writeBytes = 0;
  unsigned long long cancelledWriteBytes = 0;
  unsigned long long dirPeakBytes = 0;
  struct Point {
    long long ns;              // sample time
    long rssKb;                // VmRSS
    unsigned long long wchar;  // bytes passed to write calls so far
  };
  std::vector<Point> points;  // one per sample
};

// Reads until fread returns nothing instead of asking for the size, which /proc reports as 0. A
// file that cannot be opened, such as that of a thread just ended, gives an empty string.
std::string ReadFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

// Field "name:" of a /proc key-value file, as a number (0 when absent).
unsigned long long ProcField(const std::string& text, const char* name) {
  // Takes the first match anywhere in the text, so a name that is also the tail of a longer one
  // needs a leading newline: "write_bytes:" also occurs inside "cancelled_write_bytes:". strtoull
  // skips the blanks before the number and stops at a unit such as " kB".
  size_t at = text.find(name);
  if (at == std::string::npos) return 0;
  return strtoull(text.c_str() + at + strlen(name), nullptr, 10);
}

void SampleThreads(pid_t pid, Samples& s) {
  std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(taskDir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = ReadFile(taskDir + "/" + e->d_name + "/stat");
    size_t open = stat.find('(');
    // The last parenthesis, because a thread name may itself hold blanks and parentheses: in "12
    // (a) b) S" open is 3 and close is 8, the name is "a) b", and close + 2 is the state letter.
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After "(comm)": state is field 3; utime and stime are fields 14 and 15.
    unsigned long utime = 0, stime = 0;
    // The eleven starred conversions skip fields 3 to 13 and are not counted, so success is 2. The
    // map entry is made only after this test, so an unreadable thread adds none.
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
      continue;
    }
    ThreadSample& t = s.threads[strtol(e->d_name, nullptr, 10)];
    t.name = stat.substr(open + 1, close - open - 1);
    t.utimeTicks = utime;
    t.stimeTicks = stime;
    std::string status = ReadFile(taskDir + "/" + e->d_name + "/status");
    t.voluntarySwitches = ProcField(status, "\nvoluntary_ctxt_switches:");
    t.involuntarySwitches = ProcField(status, "nonvoluntary_ctxt_switches:");
  }
  closedir(d);
}

// Keeps the peak of the sum, not the sum of each file's peak: rounds of 3 + 1 and 1 + 2 MB give 4
// MB. Subdirectories are not descended into, and a file removed before its stat is left out.
void SampleDirectory(const char* dir, Samples& s) {
  DIR* d = opendir(dir);
  if (!d) return;
  unsigned long long total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (stat((std::string(dir) + "/" + e->d_name).c_str(), &st) == 0)
      total += static_cast<unsigned long long>(st.st_size);
  }
  closedir(d);
  if (total > s.dirPeakBytes) s.dirPeakBytes = total;
}

// The counters only grow, so the newest reading replaces the one before; an unreadable file leaves
// the last values standing.
void SampleIo(pid_t pid, Samples& s) {
  std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  if (io.empty()) return;
  s.writeBytes = ProcField(io, "\nwrite_bytes:");
  s.cancelledWriteBytes = ProcField(io, "cancelled_write_bytes:");
}

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void SampleMemory(pid_t pid, Samples& s) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  long hwm = static_cast<long>(ProcField(status, "VmHWM:"));
  if (hwm > s.vmHwmKb) s.vmHwmKb = hwm;
  // A zombie has no VmRSS line; without this return its last round would add a false point of 0
  // KB.
  if (status.find("VmRSS:") == std::string::npos) return;
  unsigned long long wchar = ProcField(ReadFile("/proc/" + std::to_string(pid) + "/io"), "wchar:");
  s.points.push_back({NowNs(), static_cast<long>(ProcField(status, "VmRSS:")), wchar});
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  // Index of the next argument to parse. For "REPORT --dir D -- PROG" it moves from 2 to 4, where
  // "--" must stand, and the program's arguments start at 5, still ended by argv's null pointer as
  // execvp needs.
  int at = 2;
  if (argc > at + 1 && strcmp(argv[at], "--dir") == 0) {
    dir = argv[at + 1];
    at += 2;
  }
  if (argc < at + 2 || strcmp(argv[at], "--") != 0) {
    fputs(kUsage, stderr);
    return kPeerExitError;
  }
  const char* reportPath = argv[1];
  char** program = argv + at + 1;

  child = fork();
  if (child < 0) {
    perror("bench-monitor: fork");
    return kPeerExitFailure;
  }
  if (child == 0) {
    execvp(program[0], program);
    perror(program[0]);
    // _exit leaves the stdio buffers copied by fork unflushed and skips the parent's exit
    // handlers.
    _exit(kPeerExitCannotExec);
  }
  signal(SIGTERM, PassOn);
  signal(SIGINT, PassOn);
  printf("pid %d\n", static_cast<int>(child));
  // On a pipe stdout is block-buffered, so without the flush a reader would not see the pid until
  // the monitor ends.
  fflush(stdout);

  Samples s;
  // Samples before testing for the end, so even a very short program gets one round.
  for (;;) {
    SampleThreads(child, s);
    SampleMemory(child, s);
    SampleIo(child, s);
    if (dir) SampleDirectory(dir, s);
    // With WNOHANG waitid also returns 0 while the child still runs; si_pid then stays 0, which is
    // why it is zeroed here and compared below.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its /proc/PID/io still holds the final counts.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) break;
    usleep(kSampleMicros);
  }
  long long endNs = NowNs();
  SampleIo(child, s);
  int status = 0;
  rusage ru{};
  // Reaping removes /proc/PID, so this must follow the last SampleIo.
  wait4(child, &status, 0, &ru);

  FILE* out = fopen(reportPath, "w");
  if (!out) {
    perror(reportPath);
    return kPeerExitFailure;
  }
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // A program killed by a signal is reported as the base plus the signal number, while the
  // monitor's own exit status is then just kPeerExitFailure.
  fprintf(out, "exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : kPeerExitSignalBase + WTERMSIG(status));
  fprintf(out, "end_ns %lld\n", endNs);
  // The kernel's own peak, which also catches growth after the last sample that vmhwm_kb can miss.
  fprintf(out, "maxrss_kb %ld\n", ru.ru_maxrss);
  fprintf(out, "vmhwm_kb %ld\n", s.vmHwmKb);
  fprintf(out, "cpu_user_s %.3f\ncpu_sys_s %.3f\n", Seconds(ru.ru_utime), Seconds(ru.ru_stime));
  fprintf(out, "write_bytes %llu\ncancelled_write_bytes %llu\n", s.writeBytes, s.cancelledWriteBytes);
  if (dir) fprintf(out, "dir_peak_bytes %llu\n", s.dirPeakBytes);
  for (const auto& [tid, t] : s.threads) {
    fprintf(out, "thread %ld %s %.2f %.2f %lu %lu\n", tid, t.name.c_str(), static_cast<double>(t.utimeTicks) / tick,
            static_cast<double>(t.stimeTicks) / tick, t.voluntarySwitches, t.involuntarySwitches);
  }
  for (const Samples::Point& p : s.points) fprintf(out, "rss %lld %ld %llu\n", p.ns, p.rssKb, p.wchar);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : kPeerExitFailure;
}

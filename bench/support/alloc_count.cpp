// A counting heap for bench/run's counting run: preloaded into a program (LD_PRELOAD), it counts every
// call that hands out heap memory (malloc, calloc, realloc, the aligned forms; operator new reaches
// malloc) across all threads and, when the program ends through exit, writes "allocations N" to the
// file named by BENCH_ALLOC_REPORT. The memory itself comes from the C library's own allocator.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

// The environment variable that names the report file.
constexpr const char* kReportVariable = "BENCH_ALLOC_REPORT";

std::atomic<unsigned long long> allocations{0};

void Count() { allocations.fetch_add(1, std::memory_order_relaxed); }

// Written with write(2) alone: the heap may be torn down by now.
__attribute__((destructor)) void WriteReport() {
  const char* path = getenv(kReportVariable);
  if (path == nullptr) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "allocations %llu\n", allocations.load(std::memory_order_relaxed));
  // A failed write has no one to tell: bench/run notices the missing or short report.
  if (n > 0) {
    const ssize_t written = write(fd, line, static_cast<size_t>(n));
    (void)written;
  }
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) {
  if (size > 0) Count();
  return __libc_realloc(block, size);
}

void free(void* block) { __libc_free(block); }

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
  Count();
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(size_t size) {
  Count();
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

}  // extern "C"

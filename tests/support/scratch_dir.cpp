// Test support: scratch directories and leased ports.
#include "scratch_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Ports below the kernel's own range (read from /proc/sys/net/ipv4/ip_local_port_range) down to this one
// are leased; the kernel never hands them out by itself.
constexpr int kLowestLeasedPort = 10000;

int FirstKernelPort() {
  FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
  int low = 32768;
  if (range != nullptr) {
    if (fscanf(range, "%d", &low) != 1) low = 32768;
    fclose(range);
  }
  return low;
}

// Takes the lease of port for this process: an abstract local socket named after it, which the system
// releases when the process ends. Returns the socket, or -1 when another process holds the lease.
int LockPort(int port) {
  int lock = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un name = {};
  name.sun_family = AF_UNIX;
  int len = snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "stager-test-port-%d", port);
  socklen_t size = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + len);
  if (lock >= 0 && bind(lock, reinterpret_cast<struct sockaddr*>(&name), size) == 0) return lock;
  if (lock >= 0) close(lock);
  return -1;
}

// Whether a TCP socket can be bound to port on any address right now.
bool PortIsFree(int port) {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool free = sock >= 0 && bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  if (sock >= 0) close(sock);
  return free;
}

}  // namespace

PortLease::PortLease(int count) {
  const int high = FirstKernelPort() - 1;
  const int span = high - kLowestLeasedPort + 1;
  // Processes start their search at different ports, so that they seldom meet.
  int at = static_cast<int>((getpid() * 7919L + time(nullptr)) % span);
  for (int tried = 0; tried < span && static_cast<int>(ports.size()) < count; ++tried, at = (at + 1) % span) {
    const int port = kLowestLeasedPort + at;
    int lock = LockPort(port);
    if (lock < 0) continue;
    if (!PortIsFree(port)) {
      close(lock);
      continue;
    }
    ports.push_back(port);
    locks.push_back(lock);
  }
  while (static_cast<int>(ports.size()) < count) ports.push_back(-1);
}

PortLease::~PortLease() {
  for (int lock : locks) close(lock);
}

ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stager-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  path = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir() {
  const char* keep = getenv("STAGER_TEST_KEEP_FAILED");
  if (!path.empty() && keep != nullptr && *keep != '\0' && ::testing::Test::HasFailure()) {
    fprintf(stderr, "scratch directory of the failed test kept: %s\n", path.c_str());
    return;
  }
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string ScratchDir::File(const std::string& name) const { return path + "/" + name; }

std::string ScratchDir::MakeSubdir(const std::string& name) const {
  std::string dir = File(name);
  mkdir(dir.c_str(), 0700);
  return dir;
}

std::string ScratchDir::WriteFile(const std::string& name, const std::string& text) const {
  std::string file = File(name);
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

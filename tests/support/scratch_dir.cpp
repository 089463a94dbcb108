// Test support: scratch directories and free ports.
#include "scratch_dir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// A socket bound to a free port on 127.0.0.1, or -1.
int BindAnyPort() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock >= 0 && bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

int PortOf(int sock) {
  struct sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (sock < 0 || getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/stager-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  path_ = made != nullptr ? made : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::File(const std::string& name) const { return path_ + "/" + name; }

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

int FreeLoopbackPort() { return FreeLoopbackPorts(1)[0]; }

std::vector<int> FreeLoopbackPorts(int count) {
  std::vector<int> socks, ports;
  for (int i = 0; i < count; ++i) {
    int sock = BindAnyPort();
    socks.push_back(sock);
    ports.push_back(PortOf(sock));
  }
  for (int sock : socks) {
    if (sock >= 0) close(sock);
  }
  return ports;
}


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

int FreeLoopbackPort() {
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (sock >= 0 && bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (sock >= 0) close(sock);
  return port;
}

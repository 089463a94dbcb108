// The service manager's readiness protocol (see run_notify.h). The socket's name is a path, or, when it
// starts with '@', a name in the abstract namespace (the '@' stands for the leading zero byte).
#include "run_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "run_log.h"

namespace {

constexpr const char kSocketVariable[] = "NOTIFY_SOCKET";
constexpr char kAbstractMark = '@';

// The socket's name as NOTIFY_SOCKET gave it; empty when stager-run runs without a service manager.
// Main thread only (stager-run has no other).
std::string socketName;

}  // namespace

void RunNotifyTakeSocket() {
  const char* name = getenv(kSocketVariable);
  if (name == nullptr) return;
  socketName = name;
  unsetenv(kSocketVariable);
}

void RunNotify(const char* state) {
  if (socketName.empty()) return;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (socketName.size() >= sizeof addr.sun_path) {
    RunSay("cannot tell the service manager %s: the socket name %s is too long", state, socketName.c_str());
    return;
  }
  memcpy(addr.sun_path, socketName.data(), socketName.size());
  if (socketName[0] == kAbstractMark) addr.sun_path[0] = '\0';
  const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + socketName.size());
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const size_t size = strlen(state);
  if (sock < 0 ||
      sendto(sock, state, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) != static_cast<ssize_t>(size)) {
    RunSay("cannot tell the service manager %s through %s: %s", state, socketName.c_str(), strerror(errno));
  }
  if (sock >= 0) close(sock);
}

// The floor of the benchmark: a minimal relay that does the least work any staging server must do with
// a feed (read it from a loopback socket, append it to a file, forward it), and a sink that only counts.
// The relay accepts two feeder connections as the stager does, reads the first in 64 KiB reads, appends
// every byte to DIRECTORY/relay.log and forwards it to the sink; both report their figures on stdout.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "peer_exit.h"
#include "utl_file.h"
#include "utl_socket.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr const char* kUsage =
    "usage: bench-relay DIRECTORY SINKPORT\n"
    "       bench-relay --count-sink\n"
    "  Relay: listens on two free loopback ports and prints them (\"P1 P2\") on standard output, accepts a\n"
    "  feeder on both, reads the first in 64 KiB reads, appends the bytes to DIRECTORY/relay.log (which\n"
    "  must not exist) and forwards them to 127.0.0.1:SINKPORT. At the end it prints\n"
    "  \"relay bytes B first_ns F last_ns L\" (CLOCK_REALTIME of the first and last byte read).\n"
    "  Sink: listens on a free loopback port, prints it, counts the bytes of one connection and at its\n"
    "  end prints \"sink bytes B last_ns L\" (CLOCK_REALTIME of the last byte received).\n";

char buffer[kReadBytes];

long long NowNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

[[noreturn]] void Fail(const char* what) {
  perror(what);
  exit(kPeerExitFailure);
}

// A loopback TCP socket listening on a free port; the port is returned through port.
int ListenLoopback(unsigned short& port) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) Fail("bench-relay: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, kListenBacklog) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("bench-relay: bind/listen");
  }
  port = ntohs(a.sin_port);
  return s;
}

void SetNoDelay(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int AcceptOne(int listenSock) {
  for (;;) {
    int c = accept(listenSock, nullptr, nullptr);
    if (c >= 0) {
      SetNoDelay(c);
      return c;
    }
    if (errno != EINTR) Fail("bench-relay: accept");
  }
}

int ConnectLoopback(unsigned short port) {
  int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bench-relay: connect");
  SetNoDelay(s);
  return s;
}

// One read, retried when interrupted; returns the count (0 at the end of the stream).
ssize_t ReadSome(int sock) {
  for (;;) {
    ssize_t got = read(sock, buffer, sizeof buffer);
    if (got >= 0) return got;
    if (errno != EINTR) Fail("bench-relay: read");
  }
}

void SendAll(int sock, const char* bytes, size_t len) {
  while (len > 0) {
    ssize_t n = send(sock, bytes, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("bench-relay: send");
    }
    bytes += n;
    len -= static_cast<size_t>(n);
  }
}

int RunSink() {
  unsigned short port;
  int listenSock = ListenLoopback(port);
  printf("%u\n", port);
  fflush(stdout);
  int c = AcceptOne(listenSock);
  unsigned long long bytes = 0;
  long long lastNs = 0;
  for (ssize_t got; (got = ReadSome(c)) > 0;) {
    bytes += static_cast<unsigned long long>(got);
    lastNs = NowNs();
  }
  close(c);
  close(listenSock);
  printf("sink bytes %llu last_ns %lld\n", bytes, lastNs);
  return kPeerExitOk;
}

int RunRelay(const char* directory, unsigned short sinkPort) {
  std::string logPath = std::string(directory) + "/relay.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0600);
  if (logFd < 0) Fail(logPath.c_str());
  int sinkSock = ConnectLoopback(sinkPort);

  unsigned short port1, port2;
  int listen1 = ListenLoopback(port1);
  int listen2 = ListenLoopback(port2);
  printf("%u %u\n", port1, port2);
  fflush(stdout);
  int feed1 = AcceptOne(listen1);
  int feed2 = AcceptOne(listen2);

  unsigned long long bytes = 0;
  long long firstNs = 0;
  for (ssize_t got; (got = ReadSome(feed1)) > 0;) {
    if (bytes == 0) firstNs = NowNs();
    bytes += static_cast<unsigned long long>(got);
    if (sutl_FileWrite(logFd, buffer, static_cast<size_t>(got)) != got) exit(kPeerExitFailure);
    SendAll(sinkSock, buffer, static_cast<size_t>(got));
  }
  long long lastNs = NowNs();
  close(logFd);
  close(sinkSock);
  close(feed1);
  close(feed2);
  close(listen1);
  close(listen2);
  printf("relay bytes %llu first_ns %lld last_ns %lld\n", bytes, firstNs, lastNs);
  return kPeerExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--count-sink") == 0) return RunSink();
  if (argc == 3) return RunRelay(argv[1], static_cast<unsigned short>(strtol(argv[2], nullptr, 10)));
  bool help = argc == 2 && strcmp(argv[1], "--help") == 0;
  fputs(kUsage, help ? stdout : stderr);
  return help ? kPeerExitOk : kPeerExitError;
}

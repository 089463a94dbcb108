// Prints N TCP ports that are free on 127.0.0.1, for the benchmark script to hand to programs that take
// their ports on the command line. All N are bound at once (so they differ), read back and released.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "peer_exit.h"

int main(int argc, char** argv) {
  long count = argc == 2 ? strtol(argv[1], nullptr, 10) : 0;
  if (count <= 0) {
    fputs("usage: bench-freeports N\n  Prints N free loopback TCP ports, one per line.\n", stderr);
    return kPeerExitError;
  }
  std::vector<int> socks;
  for (long i = 0; i < count; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      perror("bench-freeports");
      return kPeerExitFailure;
    }
    printf("%u\n", ntohs(a.sin_port));
    socks.push_back(s);
  }
  for (int s : socks) close(s);
  return kPeerExitOk;
}

// Test support: curl and promtool as children, a raw HTTP exchange on a loopback socket, and sample
// lines looked up in an exposition.
#include "http_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "child_process.h"
#include "wait_clock.h"

namespace {

// CurlGet gives this limit to curl itself; PromtoolCheckMetrics uses it as the limit on waiting
// for the child.
constexpr int kClientTimeoutSeconds = 60;

}  // namespace

std::string SystemProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  // The first directory holding an executable of that name wins, as in a shell. Empty entries are
  // skipped: "/usr/bin::/bin" tries only /usr/bin and then /bin.
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

HttpReply CurlGet(const ScratchDir& dir, int port, const std::string& path, HttpMethod method) {
  std::vector<std::string> args = {
      "-sS", "--max-time", std::to_string(kClientTimeoutSeconds), "-o", dir.File("curl.body"), "-w", "%{http_code}"};
  // With --head curl writes the response headers to the -o file, so the reply's body then holds
  // headers.
  if (method == HttpMethod::kHead) args.push_back("--head");
  args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  ChildProcess curl(SystemProgram("curl"), args, dir.File("curl.out"), dir.File("curl.err"));
  // The extra 30 seconds let curl's own --max-time run out first, so a slow server normally shows
  // as curl's result.
  if (!curl.Wait(kClientTimeoutSeconds + 30)) return {0, ""};
  // The body goes to its own file, so curl.out holds just the -w status code. curl writes 000 when
  // no response came, which atoi turns into 0.
  return {atoi(ReadFileText(dir.File("curl.out")).c_str()), ReadFileText(dir.File("curl.body"))};
}

RawExchange HttpExchange(int port, const std::string& bytes, int timeoutSeconds) {
  RawExchange result{"", false};
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    close(sock);
    return result;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and end the test
    // process.
    ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before taking everything
    sent += static_cast<size_t>(n);
  }
  // The time-out covers only receiving; it starts once sending is over.
  const double deadline = MonotonicSeconds() + timeoutSeconds;
  char buffer[4096];
  for (;;) {
    const double left = deadline - MonotonicSeconds();
    if (left <= 0) break;
    pollfd waiting = {sock, POLLIN, 0};
    // The cast rounds down, so 1 ms is added: with 0.0004 s left, poll waits 1 ms and does not
    // spin on a zero time-out. Time-outs and interrupted calls go back to the deadline check
    // above.
    if (poll(&waiting, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n <= 0) {
      result.closed = true;  // an orderly close or a reset both end the exchange
      break;
    }
    result.received.append(buffer, static_cast<size_t>(n));
  }
  close(sock);
  return result;
}

int PromtoolCheckMetrics(const ScratchDir& dir, const std::string& text, std::string& output) {
  std::string input = dir.WriteFile("exposition.txt", text);
  ChildProcess promtool(SystemProgram("promtool"), {"check", "metrics"}, dir.File("promtool.out"),
                        dir.File("promtool.err"), input);
  if (!promtool.Wait(kClientTimeoutSeconds)) return -1;
  output = ReadFileText(dir.File("promtool.out")) + ReadFileText(dir.File("promtool.err"));
  // A promtool ended by a signal has no exit status and gives -1, as a time-out does, but here
  // output has been set.
  return WIFEXITED(promtool.Status()) ? WEXITSTATUS(promtool.Status()) : -1;
}

double SampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    // The length test keeps line[series.size()] inside the line. The space after the name stops
    // "up" from matching "up_total 3" or "up{job=\"a\"} 1"; for "up 1" the number is read from
    // offset 3.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ') {
      return strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return -1;
}

bool StartMeteredStager(const ScratchDir& dir, const std::string& spec, const StagerPorts& ports, int metricsPort,
                        int windowSeconds, const std::vector<std::string>& options, int timeoutSeconds,
                        MeteredStager& started) {
  // The sink comes first because the stager's arguments need its two ports.
  started.sink = std::make_unique<SinkProcess>(dir, "sink", spec, std::vector<std::string>{"--exit-on-close"});
  std::vector<std::string> all = {"--bind", "127.0.0.1", "--metrics", "127.0.0.1:" + std::to_string(metricsPort)};
  all.insert(all.end(), options.begin(), options.end());
  started.stager = StartStager(dir, "stager", spec, dir.MakeSubdir("recovery"), started.sink->Port1(),
                               started.sink->Port2(), ports, windowSeconds, "", all);
  // While nothing listens yet, CurlGet gives status 0 and the wait goes on. On false, started
  // still owns both children.
  return WaitUntil([&] { return CurlGet(dir, metricsPort, "/-/ready").status == 200; }, timeoutSeconds, 20);
}

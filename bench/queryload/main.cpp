// The benchmark's query load: range queries on random series keys against a running stager, one at a
// time, timed one by one. It first waits until a query is answered with records (the buckets are open),
// then sends the timed queries and prints their rate, median and 99th-percentile latency. Before each
// query it times one empty round trip on the same loopback (a small frame to an echo thread of its own,
// with the reply on a second connection, as a query's is), the least any reply can take.
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "peer_bytes.h"
#include "peer_exit.h"
#include "peer_frame.h"
#include "peer_query.h"
#include "peer_socket.h"
#include "peer_spec.h"
#include "utl_clock.h"

namespace {

constexpr useconds_t kProbePauseMicros = 1000;
constexpr size_t kReplyReadBytes = 64 * 1024;
constexpr const char* kUsage =
    "usage: bench-queryload SPECFILE HOST QPORT1 QPORT2 --queries N --series S [--seed X] [--wait-seconds W]\n"
    "                       [--min-records M] [--echo-cores LIST]\n"
    "  Connects to the stager's query ports and waits (up to W seconds, default 120) until a range query\n"
    "  on a random key returns at least M records (default 1), so that the buckets are open and filled.\n"
    "  Then sends N range queries over all times, each on a random key\n"
    "  of the S series of a synthetic feed (\"s0\" ... for a string key), one at a time, and prints\n"
    "  \"queries N answered A seconds T rate R median_us M p99_us P mean_records C empty E\n"
    "  rtt_median_us M rtt_p99_us P\": before each query one empty round trip on loopback (an echo\n"
    "  thread, pinned to the cores of LIST, such as 0,1, when given) is timed too.\n";

struct Options {
  const char* specPath = nullptr;
  const char* host = nullptr;
  long port1 = 0;
  long port2 = 0;
  long queries = 0;
  long series = 0;
  unsigned long seed = 1;
  long waitSeconds = 120;
  long minRecords = 1;
  const char* echoCores = nullptr;
};

bool Parse(int argc, char** argv, Options& o) {
  if (argc < 5) return false;
  o.specPath = argv[1];
  o.host = argv[2];
  o.port1 = strtol(argv[3], nullptr, 10);
  o.port2 = strtol(argv[4], nullptr, 10);
  for (int i = 5; i + 1 < argc; i += 2) {
    long v = strtol(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--echo-cores") == 0)
      o.echoCores = argv[i + 1];
    else if (strcmp(argv[i], "--queries") == 0)
      o.queries = v;
    else if (strcmp(argv[i], "--series") == 0)
      o.series = v;
    else if (strcmp(argv[i], "--seed") == 0)
      o.seed = static_cast<unsigned long>(v);
    else if (strcmp(argv[i], "--wait-seconds") == 0)
      o.waitSeconds = v;
    else if (strcmp(argv[i], "--min-records") == 0)
      o.minRecords = v;
    else
      return false;
  }
  return (argc - 5) % 2 == 0 && o.queries > 0 && o.series > 0 && o.minRecords > 0;
}

// The key text of series s in the synthetic feed.
std::string SeriesKeyText(const suts_tsspec& spec, long s) {
  return (spec.fieldTypes[0] == kTypeString64 ? "s" : "") + std::to_string(s);
}

class QueryClient {
 public:
  QueryClient(int requests, int replySock, const suts_tsspec& recordSpec)
      : requestSock(requests), spec(recordSpec), replies(replySock, kReplyReadBytes) {}

  // One range query over all times; returns the number of records in the reply, or -1 on failure.
  long Query(const std::string& keyText) {
    std::string error;
    payload.Clear();
    if (!PeerAppendQueryRequest(payload, spec, keyText, 0, INT64_MAX, error)) return Fail(error);
    frame.Clear();
    PeerAppendFrame(frame, payload.Data(), payload.Size());
    if (!PeerSendAll(requestSock, frame.Data(), frame.Size(), error)) return Fail(error);
    const unsigned char* reply;
    uint32_t len;
    if (replies.Next(reply, len, error) != 1) return Fail(error.empty() ? "the stager closed the connection" : error);
    long count = 0;
    if (!PeerDecodeQueryReply(reply, len, spec, nullptr, count, error)) return Fail(error);
    return count;
  }

 private:
  long Fail(const std::string& error) {
    fprintf(stderr, "bench-queryload: %s\n", error.c_str());
    return -1;
  }

  int requestSock;
  const suts_tsspec& spec;
  PeerFrameReader replies;
  PeerBuffer payload;
  PeerBuffer frame;
};

// The empty round trip: a thread that answers every frame read on one loopback connection with a frame
// of the same content on a second, as the stager's query thread answers on its reply connection.
class EchoPeer {
 public:
  // Returns false with error set when the loopback connections cannot be made.
  bool Start(const char* echoCores, std::string& error) {
    int port1 = 0, port2 = 0;
    if (!PeerListenPair("127.0.0.1", 0, 0, listeners, port1, port2, error)) return false;
    if (!PeerConnectPair("127.0.0.1", port1, port2, client, error)) return false;
    request = PeerAccept(listeners.first, nullptr, error);
    reply = request >= 0 ? PeerAccept(listeners.second, nullptr, error) : -1;
    if (reply < 0) return false;
    replies = std::make_unique<PeerFrameReader>(client.second, kReplyReadBytes);
    cores = echoCores;
    if (pthread_create(&thread, nullptr, Run, this) != 0) {
      error = "cannot start the echo thread";
      return false;
    }
    started = true;
    return true;
  }
  // One round trip of a small frame; returns its seconds, or -1 on failure.
  double RoundTrip(std::string& error) {
    static const unsigned char kFrame[] = {0, 0, 0, 4, 'p', 'i', 'n', 'g'};
    double before = sutl_MonotonicSeconds();
    if (!PeerSendAll(client.first, kFrame, sizeof kFrame, error)) return -1;
    const unsigned char* payload;
    uint32_t len;
    if (replies->Next(payload, len, error) != 1) return -1;
    return sutl_MonotonicSeconds() - before;
  }
  // Ends the thread: closing the request connection ends its reads.
  ~EchoPeer() {
    shutdown(client.first, SHUT_WR);
    if (started) pthread_join(thread, nullptr);
    if (request >= 0) close(request);
    if (reply >= 0) close(reply);
  }

 private:
  static void* Run(void* self) {
    EchoPeer& peer = *static_cast<EchoPeer*>(self);
    if (peer.cores != nullptr) PinToCores(peer.cores);
    PeerFrameReader requests(peer.request, kReplyReadBytes);
    PeerBuffer frame;
    std::string error;
    const unsigned char* payload;
    uint32_t len;
    while (requests.Next(payload, len, error) == 1) {
      frame.Clear();
      PeerAppendFrame(frame, payload, len);
      if (!PeerSendAll(peer.reply, frame.Data(), frame.Size(), error)) break;
    }
    return nullptr;
  }
  // Pins the calling thread to the cores of a comma-separated list of cores and ranges (0,1 or 2-5).
  static void PinToCores(const char* list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const char* p = list;
    while (*p != '\0') {
      char* end;
      long first = strtol(p, &end, 10);
      long last = first;
      if (*end == '-') last = strtol(end + 1, &end, 10);
      for (long c = first; c >= 0 && c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
      if (*end != ',') break;
      p = end + 1;
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }

  PeerSocketPair listeners;
  PeerSocketPair client;
  std::unique_ptr<PeerFrameReader> replies;
  int request = -1;
  int reply = -1;
  const char* cores = nullptr;
  pthread_t thread{};
  bool started = false;
};

std::vector<double> Sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The p-quantile of sorted seconds, in microseconds.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())))] * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    fputs(kUsage, stderr);
    return kPeerExitError;
  }
  suts_tsspec spec{};
  if (!PeerLoadSpec(spec, o.specPath, "bench-queryload")) return kPeerExitError;
  std::string error;
  int requestSock = PeerConnect(o.host, o.port1, error);
  int replySock = requestSock >= 0 ? PeerConnect(o.host, o.port2, error) : -1;
  if (replySock < 0) {
    fprintf(stderr, "bench-queryload: %s\n", error.c_str());
    return kPeerExitError;
  }
  QueryClient client(requestSock, replySock, spec);
  EchoPeer echo;
  if (!echo.Start(o.echoCores, error)) {
    fprintf(stderr, "bench-queryload: empty round trip: %s\n", error.c_str());
    return kPeerExitError;
  }
  std::mt19937_64 random(o.seed);
  auto randomKey = [&]() {
    return SeriesKeyText(spec, static_cast<long>(random() % static_cast<unsigned long>(o.series)));
  };

  const double probeEnd = sutl_MonotonicSeconds() + static_cast<double>(o.waitSeconds);
  for (;;) {
    long got = client.Query(randomKey());
    if (got < 0) return kPeerExitFailure;
    if (got >= o.minRecords) break;
    if (sutl_MonotonicSeconds() > probeEnd) {
      fprintf(stderr, "bench-queryload: no key with %ld records staged after %ld s\n", o.minRecords, o.waitSeconds);
      return kPeerExitFailure;
    }
    usleep(kProbePauseMicros);
  }

  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(o.queries));
  std::vector<double> roundTrips;
  roundTrips.reserve(static_cast<size_t>(o.queries));
  long records = 0;
  long empty = 0;
  const double start = sutl_MonotonicSeconds();
  for (long i = 0; i < o.queries; ++i) {
    std::string key = randomKey();
    double rtt = echo.RoundTrip(error);
    if (rtt < 0) {
      fprintf(stderr, "bench-queryload: empty round trip: %s\n", error.c_str());
      break;
    }
    roundTrips.push_back(rtt);
    double before = sutl_MonotonicSeconds();
    long got = client.Query(key);
    if (got < 0) break;
    latencies.push_back(sutl_MonotonicSeconds() - before);
    records += got;
    if (got == 0) ++empty;
  }
  const double seconds = sutl_MonotonicSeconds() - start;
  close(requestSock);
  close(replySock);
  spec.Clear();

  const std::vector<double> sorted = Sorted(latencies);
  const std::vector<double> sortedTrips = Sorted(roundTrips);
  size_t answered = latencies.size();
  printf(
      "queries %ld answered %zu seconds %.3f rate %.0f median_us %.1f p99_us %.1f mean_records %.1f empty %ld "
      "rtt_median_us %.1f rtt_p99_us %.1f\n",
      o.queries, answered, seconds, seconds > 0 ? static_cast<double>(answered) / seconds : 0.0,
      Percentile(sorted, 0.5), Percentile(sorted, 0.99),
      answered > 0 ? static_cast<double>(records) / static_cast<double>(answered) : 0.0, empty,
      Percentile(sortedTrips, 0.5), Percentile(sortedTrips, 0.99));
  return answered == static_cast<size_t>(o.queries) ? kPeerExitOk : kPeerExitFailure;
}

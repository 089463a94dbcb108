// Test support: a three-node NATS JetStream cluster on loopback, each node a nats-server child process
// with free client, cluster and monitoring ports chosen at run time and a fresh store directory in the
// test's scratch directory. The cluster is ready when /healthz is ok on every node and an R3 stream can
// be created; every server is ended by its pid when the object goes out of scope, and a node can be
// killed and restarted on its own ports and store for failover tests. Built when STAGER_WITH_NATS is on.
#pragma once

#if STAGER_WITH_NATS

#include <nats/nats.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_dir.h"

// A user and password the servers demand of clients (none when user is empty).
struct NatsClusterAuth {
  std::string user;
  std::string password;
};

class NatsCluster {
 public:
  static constexpr int kNodes = 3;

  // Starts the three nodes under dir and waits until the cluster is ready; Ready() says whether it is
  // (a failure is reported to the running test).
  explicit NatsCluster(const ScratchDir& dir, NatsClusterAuth auth = {});
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  bool Ready() const { return ready; }
  // Every node's client URL, comma separated.
  std::string Urls() const;
  std::string Url(int node) const;
  pid_t Pid(int node) const;
  // Kills the node with SIGKILL and reaps it.
  void Kill(int node);
  // Starts a killed node again on its ports and store; returns whether its /healthz is ok in time.
  [[nodiscard]] bool Restart(int node);

 private:
  void Start(int node);
  bool Healthy(int node) const;
  bool WaitReady();

  const ScratchDir& scratch;
  NatsClusterAuth credentials;
  PortLease ports{3 * kNodes};  // per node: client, cluster, monitoring
  std::vector<std::unique_ptr<ChildProcess>> servers;
  bool ready = false;
};

// A stream name used by no other test, in any process: the running test's name, the pid and a counter.
std::string FreshStreamName();

// A client connection to the cluster for the tests' own looks at it (connecting as auth), closed and
// destroyed with the object.
class NatsTestClient {
 public:
  explicit NatsTestClient(const std::string& urls, const NatsClusterAuth& auth = {});
  ~NatsTestClient();
  NatsTestClient(const NatsTestClient&) = delete;
  NatsTestClient& operator=(const NatsTestClient&) = delete;

  bool Connected() const { return js != nullptr; }
  natsConnection* Connection() const { return connection; }
  jsCtx* JetStream() const { return js; }
  // Creates a file-stored stream with subjects NAME.* and the given replicas, retrying within a generous
  // deadline while the cluster is still placing its first streams.
  [[nodiscard]] bool AddStream(const std::string& name, int replicas);
  // The message count of the stream, or -1 when its information cannot be read.
  int64_t StreamMessages(const std::string& name) const;
  // The node (0 to kNodes - 1) that leads the stream, or -1 when none does or it cannot be read.
  int StreamLeaderNode(const std::string& name) const;
  // Every message of the stream in order: subject and content; false when one cannot be read.
  struct StoredMessage {
    std::string subject;
    std::string data;
  };
  [[nodiscard]] bool Messages(const std::string& name, std::vector<StoredMessage>& messages) const;
  // Puts value under key in the key-value bucket.
  [[nodiscard]] bool Put(const std::string& bucket, const std::string& key, const std::string& value) const;

 private:
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
};

#endif  // STAGER_WITH_NATS

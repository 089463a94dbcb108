// Test support: a three-node NATS JetStream cluster of child processes, and a client for the tests.
#include "nats_cluster.h"

#if STAGER_WITH_NATS

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "http_peers.h"
#include "uts_natsconnect.h"
#include "wait_clock.h"

namespace {

constexpr const char* kNatsServer = "/usr/sbin/nats-server";
// Generous on a loaded machine: a cluster is ready in under a second when the machine is idle.
constexpr double kReadySeconds = 60;
constexpr long kLookMillis = 20;
constexpr int kHttpSeconds = 5;
constexpr int kStopSeconds = 30;
constexpr int64_t kTestApiWaitMillis = 10000;

// Each node has three neighbouring ports in the lease: node 1 has indexes 3 (client), 4 (cluster)
// and 5 (monitoring).
int ClientPort(const PortLease& ports, int node) { return ports.Port(3 * node); }
int ClusterPort(const PortLease& ports, int node) { return ports.Port(3 * node + 1); }
int MonitorPort(const PortLease& ports, int node) { return ports.Port(3 * node + 2); }

}  // namespace

// Only a reference to dir is kept, so the ScratchDir must outlive the cluster. The servers member
// is declared after ports and so is destroyed before it: the ports stay leased until the child
// objects are gone.
NatsCluster::NatsCluster(const ScratchDir& dir, NatsClusterAuth auth) : scratch(dir), credentials(std::move(auth)) {
  servers.resize(kNodes);
  for (int node = 0; node < kNodes; ++node) {
    std::string config =
        "server_name: n" + std::to_string(node) + "\n" +
        "listen: 127.0.0.1:" + std::to_string(ClientPort(ports, node)) + "\n" +
        "http: 127.0.0.1:" + std::to_string(MonitorPort(ports, node)) + "\n" + "jetstream { store_dir: \"" +
        scratch.MakeSubdir("nats-store-" + std::to_string(node)) + "\" }\n" +
        "cluster {\n  name: stagertest\n  listen: 127.0.0.1:" + std::to_string(ClusterPort(ports, node)) +
        "\n  routes: [";
    const char* separator = " ";
    // Each node lists routes to the other two, so node 1 names the cluster ports of nodes 0 and 2.
    for (int other = 0; other < kNodes; ++other) {
      if (other == node) continue;
      config += separator + ("nats://127.0.0.1:" + std::to_string(ClusterPort(ports, other)));
      separator = ", ";
    }
    config += " ]\n}\n";
    if (!credentials.user.empty()) {
      config += "authorization { user: \"" + credentials.user + "\", password: \"" + credentials.password + "\" }\n";
    }
    // The file stays in the scratch directory, and Start passes it again when a node is restarted;
    // that is how the node gets back its ports and store.
    scratch.WriteFile("nats-" + std::to_string(node) + ".conf", config);
  }
  for (int node = 0; node < kNodes; ++node) Start(node);
  // WaitReady also connects a client and creates a stream, so the nodes must have been started and
  // the credentials set before this call.
  ready = WaitReady();
  if (!ready) {
    std::string logs;
    for (int node = 0; node < kNodes; ++node)
      logs += ReadFileText(scratch.File("nats-" + std::to_string(node) + ".err"));
    ADD_FAILURE() << "the NATS test cluster did not become ready; its servers said:\n" << logs;
  }
}

NatsCluster::~NatsCluster() {
  for (auto& server : servers) {
    // Nodes already ended, for instance through Kill, need no signal. The others are stopped one
    // after another, each with its own time limit.
    if (server == nullptr || server->Exited()) continue;
    server->Kill(SIGTERM);
    if (!server->Wait(kStopSeconds)) ADD_FAILURE() << "a nats-server did not stop on SIGTERM and was killed";
  }
}

void NatsCluster::Start(int node) {
  const std::string n = std::to_string(node);
  // The assignment destroys the node's former ChildProcess object, so a running node should go
  // through Kill before it is started again.
  servers[static_cast<size_t>(node)] =
      std::make_unique<ChildProcess>(kNatsServer, std::vector<std::string>{"-c", scratch.File("nats-" + n + ".conf")},
                                     scratch.File("nats-" + n + ".out"), scratch.File("nats-" + n + ".err"));
}

std::string NatsCluster::Url(int node) const { return "nats://127.0.0.1:" + std::to_string(ClientPort(ports, node)); }

std::string NatsCluster::Urls() const {
  std::string urls;
  for (int node = 0; node < kNodes; ++node) urls += (node == 0 ? "" : ",") + Url(node);
  return urls;
}

pid_t NatsCluster::Pid(int node) const { return servers[static_cast<size_t>(node)]->Pid(); }

void NatsCluster::Kill(int node) {
  ChildProcess& server = *servers[static_cast<size_t>(node)];
  server.Kill(SIGKILL);
  // Waiting here means the old process has ended before Restart asks for the same ports and store.
  if (!server.Wait(kStopSeconds)) ADD_FAILURE() << "nats-server " << node << " did not end on SIGKILL";
}

bool NatsCluster::Restart(int node) {
  Start(node);
  return WaitUntil([this, node] { return Healthy(node); }, kReadySeconds, kLookMillis);
}

bool NatsCluster::Healthy(int node) const {
  // An HTTP/1.0 request without keep-alive makes the server close after its answer, so
  // HttpExchange returns then and does not sit out its time-out.
  RawExchange reply = HttpExchange(MonitorPort(ports, node), "GET /healthz HTTP/1.0\r\n\r\n", kHttpSeconds);
  // Twelve characters cover the version and the status code. An empty or shorter reply compares as
  // unequal, so a node that is not listening yet counts as unhealthy.
  return reply.received.compare(0, 12, "HTTP/1.0 200") == 0 || reply.received.compare(0, 12, "HTTP/1.1 200") == 0;
}

bool NatsCluster::WaitReady() {
  for (int node = 0; node < kNodes; ++node) {
    // A negative number means there is no usable port; giving up here saves the full wait for a
    // cluster that cannot form.
    if (ports.Port(3 * node) < 0 || ports.Port(3 * node + 1) < 0 || ports.Port(3 * node + 2) < 0) return false;
  }
  if (!WaitUntil(
          [this] {
            // All nodes must be healthy in the same pass; one that answered earlier is asked
            // again.
            for (int node = 0; node < kNodes; ++node) {
              if (!Healthy(node)) return false;
            }
            return true;
          },
          kReadySeconds, kLookMillis)) {
    return false;
  }
  // Healthy nodes may still be electing the leader that places streams: ready once an R3 stream exists.
  NatsTestClient client(Urls(), credentials);
  if (!client.Connected()) {
    ADD_FAILURE() << "cannot connect to the NATS test cluster at " << Urls();
    return false;
  }
  // With kNodes replicas the stream needs every node to take part. Its fresh name keeps it apart
  // from the tests' own streams, and it is left in place.
  return client.AddStream(FreshStreamName() + "_ready", kNodes);
}

std::string FreshStreamName() {
  static std::atomic<int> counter{0};
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, and the name starts with "T".
  std::string name = test != nullptr ? std::string(test->test_suite_name()) + "_" + test->name() : "T";
  for (char& c : name) {
    // Stream names may not hold characters such as dots or spaces, and parameterised tests have
    // slashes in theirs. Suite "A/B", test "C/0", pid 41 and the first call give "A_B_C_0_41_1".
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

NatsTestClient::NatsTestClient(const std::string& urls, const NatsClusterAuth& auth) {
  natsOptions* options = nullptr;
  if (natsOptions_Create(&options) != NATS_OK) {
    ADD_FAILURE() << "cannot make NATS connection options";
    return;
  }
  std::string error;
  // The chain stops at the first setting that fails, and no connection is then tried. The many
  // reconnect attempts, 100 ms apart, let the client live through a node being killed and
  // restarted.
  bool ok =
      suts_NatsSetServers(options, urls, error) && natsOptions_SetMaxReconnect(options, 1000) == NATS_OK &&
      natsOptions_SetReconnectWait(options, 100) == NATS_OK &&
      (auth.user.empty() || natsOptions_SetUserInfo(options, auth.user.c_str(), auth.password.c_str()) == NATS_OK);
  const natsStatus status = ok ? natsConnection_Connect(&connection, options) : NATS_ERR;
  if (status != NATS_OK) {
    ADD_FAILURE() << "cannot connect to NATS at " << urls << ": " << (ok ? suts_NatsStatusText(status) : error);
    connection = nullptr;
  }
  // The connection works on its own copy of the options, so they can go whether or not connecting
  // succeeded.
  natsOptions_Destroy(options);
  if (connection == nullptr) return;
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.Wait = kTestApiWaitMillis;
  // Connected() looks at js, so a connection without a JetStream context counts as not connected;
  // the destructor still frees the connection.
  if (natsConnection_JetStream(&js, connection, &jsOpts) != NATS_OK) js = nullptr;
}

NatsTestClient::~NatsTestClient() {
  // Both destroy functions accept null, so a client whose constructor gave up early is destroyed
  // in the same way.
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
}

bool NatsTestClient::AddStream(const std::string& name, int replicas) {
  // The configuration only points at this string, at the list and at name, so they must live until
  // the last try is over. The pattern takes one more token: NAME.a belongs to the stream, NAME.a.b
  // does not.
  const std::string subjects = name + ".*";
  const char* subjectList[] = {subjects.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  config.Subjects = subjectList;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = replicas;
  natsStatus status = NATS_ERR;
  const bool added = WaitUntil(
      [&] {
        jsStreamInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        // Trying again is harmless even if an earlier try succeeded but its answer was lost: the
        // server accepts a repeated create with the same configuration.
        status = js_AddStream(&info, js, &config, nullptr, &code);
        jsStreamInfo_Destroy(info);
        return status == NATS_OK;
      },
      kReadySeconds, kLookMillis);
  if (!added) ADD_FAILURE() << "cannot create stream " << name << ": " << natsStatus_GetText(status);
  return added;
}

int64_t NatsTestClient::StreamMessages(const std::string& name) const {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  const int64_t messages = static_cast<int64_t>(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return messages;
}

int NatsTestClient::StreamLeaderNode(const std::string& name) const {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) != NATS_OK) return -1;
  int node = -1;
  // The constructor names the servers n0, n1 and n2, so leader "n2" gives 2. During an election
  // there may be no leader, and node stays -1.
  if (info->Cluster != nullptr && info->Cluster->Leader != nullptr && info->Cluster->Leader[0] == 'n') {
    node = atoi(info->Cluster->Leader + 1);
  }
  jsStreamInfo_Destroy(info);
  // Guards callers that use the result as an index into the cluster's nodes.
  return node >= 0 && node < NatsCluster::kNodes ? node : -1;
}

bool NatsTestClient::Messages(const std::string& name, std::vector<StoredMessage>& messages) const {
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, js, name.c_str(), nullptr, nullptr) != NATS_OK) return false;
  // The range is fixed before reading starts, so messages stored later are not included. With
  // first 4 and last 6, sequences 4, 5 and 6 are read.
  const uint64_t first = info->State.FirstSeq;
  const uint64_t last = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  messages.clear();
  // JetStream sequences start at 1, so a first of 0 means the stream has held nothing. A sequence
  // deleted inside the range makes the read fail, with the messages before it already in the
  // vector.
  for (uint64_t sequence = first; sequence != 0 && sequence <= last; ++sequence) {
    natsMsg* msg = nullptr;
    const natsStatus status = js_GetMsg(&msg, js, name.c_str(), sequence, nullptr, nullptr);
    if (status != NATS_OK) {
      ADD_FAILURE() << "cannot read message " << sequence << " of " << name << ": " << suts_NatsStatusText(status);
      return false;
    }
    // Subject and data belong to msg and must be copied before it is destroyed. Passing the length
    // keeps zero bytes in the content.
    messages.push_back(
        {natsMsg_GetSubject(msg), std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)))});
    natsMsg_Destroy(msg);
  }
  return true;
}

bool NatsTestClient::Put(const std::string& bucket, const std::string& key, const std::string& value) const {
  kvStore* kv = nullptr;
  // This only looks the bucket up, so the test must have created it before.
  natsStatus status = js_KeyValue(&kv, js, bucket.c_str());
  uint64_t revision = 0;
  // The value goes over as a C string and so ends at its first zero byte.
  if (status == NATS_OK) status = kvStore_PutString(&revision, kv, key.c_str(), value.c_str());
  kvStore_Destroy(kv);
  if (status != NATS_OK)
    ADD_FAILURE() << "cannot put " << key << " in " << bucket << ": " << suts_NatsStatusText(status);
  return status == NATS_OK;
}

#endif  // STAGER_WITH_NATS

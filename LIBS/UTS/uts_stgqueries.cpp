// The query engine's listener and thread. A request is answered from copies taken under the key's bucket
// set read lock, so encoding and sending hold no lock; a request that ends before its fields is refused
// without reading past its end, and the client pair is closed at once.
#include "uts_stgqueries.h"

#include <errno.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "uts_shipfield.h"
#include "uts_stager.h"
#include "uts_stgbucket.h"
#include "uts_stgqueryrequest.h"
#include "utl_assert.h"
#include "utl_bytefield.h"
#include "utl_socket.h"
#include "utl_tcpframe.h"

namespace {

constexpr int kListenBacklog = 3;

const char kTerminationMessage[] = "Received Termination,aborting\n";
const char kExcessDataWarning[] = " WARNING: Excess data in query !\n";
const char kTruncatedQueryWarning[] = " WARNING: Truncated query, closing the client connections !\n";

// The matches of one query, copied out of their buckets under the set's read lock so that encoding and
// sending hold no lock. Every match belongs to the query's key, which lives until the reply is built, so
// a match is only its time and its value bytes, kept back to back in one buffer. Query thread only; the
// buffer is reused from query to query, so a query stops allocating once it has seen its largest reply.
class QueryResults {
 public:
  void Clear() {
    bytes.clear();
    readOffset = 0;
  }
  void Add(long time, const sutl_RawBytefield& value) {
    Append(&time, sizeof time);
    Append(&value.length, sizeof value.length);
    Append(value.Data(), static_cast<size_t>(value.length));
  }
  bool AtEnd() const { return readOffset == bytes.size(); }
  // Takes the next match. Requires: !AtEnd(). value is a view into the buffer, valid until the next
  // Clear or Add; it owns nothing and is never freed.
  void Next(long& time, sutl_RawBytefield& value) {
    Take(&time, sizeof time);
    Take(&value.length, sizeof value.length);
    if (value.length <= sutl_RawBytefield::kInlineBytes) {
      Take(value.storage, static_cast<size_t>(value.length));
    } else {
      value.SetHeapBytes(bytes.data() + readOffset);
      readOffset += static_cast<size_t>(value.length);
    }
  }

 private:
  void Append(const void* from, size_t n) {
    const unsigned char* first = static_cast<const unsigned char*>(from);
    bytes.insert(bytes.end(), first, first + n);
  }
  void Take(void* to, size_t n) {
    memcpy(to, bytes.data() + readOffset, n);
    readOffset += n;
  }

  std::vector<unsigned char> bytes;  // per match: time, value length, value bytes
  size_t readOffset = 0;             // the next match Next returns
};

// What the query thread reads from its engine, copied when the thread starts (none of it changes
// afterwards). Beyond this the thread touches only peerAddr and, under pairMutex, the pair and the flag.
struct QueryThreadContext {
  int listenSock1;
  int listenSock2;
  const suts_tsspec* spec;
  suts_StgQuerySource source;
};

// Copies every record of key in fromTime..toTime (inclusive, unsigned) out of the open buckets, newest
// bucket first and newest entry first within a bucket. Holds orgLock only for the lookup and the set's
// lock only while copying, never both.
void CollectResults(const suts_StgQuerySource& source, const sutl_RawBytefield& key, uint64_t fromTime,
                    uint64_t toTime, QueryResults& results) {
  suts_StgBucketSet* set = nullptr;
  {
    sutl_ReadLock hold(*source.orgLock);
    const suts_StgKeyNode* node = source.keyIndex->Find(key);
    if (node != nullptr) set = node->value;
  }
  if (set == nullptr) {
    return;
  }
  sutl_ReadLock hold(set->lock);
  const uint64_t newest = source.currentBucket->load(std::memory_order_acquire);
  if (newest >= kBucketsPerSet) {
    for (uint64_t bucket = newest; bucket > newest - kBucketsPerSet; --bucket) {
      for (suts_StgBucketWalk walk(set->buckets[bucket % kBucketsPerSet].head); !walk.AtEnd(); walk.Next()) {
        const suts_StgBucketEntry& entry = walk.Entry();
        const uint64_t time = static_cast<uint64_t>(entry.time);
        if (time < fromTime || time > toTime) {
          continue;
        }
        results.Add(entry.time, entry.value);
      }
    }
  }
}

// Builds the reply into field (which the request no longer needs): each match as the key, the time and
// the value fields in wire form.
void BuildReply(sutl_NetorderByteField& field, const suts_tsspec& spec, const sutl_RawBytefield& key,
                QueryResults& results) {
  field.Reset();
  while (!results.AtEnd()) {
    long time;
    sutl_RawBytefield value;
    results.Next(time, value);
    int position = 0;
    suts_ShpThrdAddBfToShpField(field, key, spec, 0, position);
    field.AddBE64(static_cast<uint64_t>(time));
    position = 0;
    for (int index = 1; index < spec.numFields; ++index) {
      suts_ShpThrdAddBfToShpField(field, value, spec, index, position);
    }
  }
  field.Flush();
}

// Serves requests from one client pair until the pair ends: the request connection closes or fails,
// a zero-length or truncated request arrives. A failed reply send leaves the pair open.
void ServeClientPair(const QueryThreadContext& context, sutl_NetorderByteField& field, QueryResults& results,
                     int requestSock, int replySock) {
  for (;;) {
    if (sutl_TCPSockRecvBF(requestSock, field) != 1) {
      return;
    }
    if (field.numBytes == 0) {
      fputs(kTerminationMessage, stderr);
      return;
    }
    field.StartRead();
    suts_StgRangeQuery query;
    switch (suts_StgDecodeQueryRequest(field, *context.spec, query)) {
      case suts_QueryRequestKind::kOtherType:
        continue;
      case suts_QueryRequestKind::kTruncated:
        fputs(kTruncatedQueryWarning, stderr);
        return;
      case suts_QueryRequestKind::kRangeQuery:
        break;
    }
    if (field.numBytes > 0) {
      fputs(kExcessDataWarning, stderr);
    }
    results.Clear();
    CollectResults(context.source, query.key, query.fromTime, query.toTime, results);
    BuildReply(field, *context.spec, query.key, results);
    query.key.Free();
    sutl_TCPSockSendBF(replySock, field);
  }
}

// Makes a connection just accepted part of the pair being served (slot is requestSock or replySock),
// unless the engine is stopping: then it is closed, and false returned.
bool AdoptConnection(suts_StgQueryEngine& engine, int& slot, int sock) {
  pthread_mutex_lock(&engine.pairMutex);
  const bool stopping = engine.stopping;
  if (stopping) {
    close(sock);
  } else {
    slot = sock;
  }
  pthread_mutex_unlock(&engine.pairMutex);
  return !stopping;
}

// Closes the connections of the pair being served and forgets them.
void EndClientPair(suts_StgQueryEngine& engine) {
  pthread_mutex_lock(&engine.pairMutex);
  for (int* slot : {&engine.requestSock, &engine.replySock}) {
    if (*slot >= 0) close(*slot);
    *slot = -1;
  }
  pthread_mutex_unlock(&engine.pairMutex);
}

// Reports a failed accept unless the engine is stopping, which is the quiet way the thread ends.
void ReportAcceptFailure(suts_StgQueryEngine& engine) {
  const int failure = errno;
  pthread_mutex_lock(&engine.pairMutex);
  const bool stopping = engine.stopping;
  pthread_mutex_unlock(&engine.pairMutex);
  if (!stopping) {
    errno = failure;
    perror(" Accept failed:");
  }
}

}  // namespace

suts_StgQueryEngine::suts_StgQueryEngine(suts_Stager* stager, const suts_tsspec* spec, int queryPort1,
                                         int queryPort2)
    : suts_StgQueryEngine(stager,
                          {&stager->organizer.orgLock, &stager->organizer.keyIndex, &stager->organizer.currentBucket},
                          spec, queryPort1, queryPort2) {}

suts_StgQueryEngine::suts_StgQueryEngine(const suts_StgQuerySource& source, const suts_tsspec* spec,
                                         int queryPort1, int queryPort2)
    : suts_StgQueryEngine(nullptr, source, spec, queryPort1, queryPort2) {}

suts_StgQueryEngine::suts_StgQueryEngine(suts_Stager* stager, const suts_StgQuerySource& source,
                                         const suts_tsspec* spec, int queryPort1, int queryPort2)
    : queryPort1(static_cast<uint16_t>(queryPort1)),
      queryPort2(static_cast<uint16_t>(queryPort2)),
      listenSock1(-1),
      listenSock2(-1),
      requestSock(-1),
      replySock(-1),
      bindAddr{},
      peerAddr{},
      stager(stager),
      spec(spec),
      queryThread{},
      threadStarted(false),
      source(source),
      pairMutex{},
      stopping(false) {
  pthread_mutex_init(&pairMutex, nullptr);
  OpenListenSockets();
  StartThread();
}

// Each failure is reported and skips the rest; the thread starts either way.
void suts_StgQueryEngine::OpenListenSockets() {
  listenSock1 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listenSock1 < 0) {
    perror("Socket open failed:");
    return;
  }
  listenSock2 = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listenSock2 < 0) {
    perror("Socket open failed:");
    return;
  }
  const int on = 1;
  setsockopt(listenSock1, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(listenSock2, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  bindAddr.sin_family = AF_INET;
  bindAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  bindAddr.sin_port = htons(queryPort1);
  if (bind(listenSock1, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr) < 0) {
    perror("Binding socket failed:");
    return;
  }
  bindAddr.sin_port = htons(queryPort2);
  if (bind(listenSock2, reinterpret_cast<const sockaddr*>(&bindAddr), sizeof bindAddr) < 0) {
    perror("Binding socket failed:");
    return;
  }
  const int listened1 = listen(listenSock1, kListenBacklog);
  const int listened2 = listen(listenSock2, kListenBacklog);
  if (listened1 < 0 || listened2 < 0) {
    perror(" Listen on socket failed:");
  }
}

void suts_StgQueryEngine::StartThread() {
  const int failed = pthread_create(&queryThread, nullptr, suts_StgRunQueries, this);
  threadStarted = failed == 0;
  if (failed != 0) {
    fprintf(stderr, "Query thread start failed: %s\n", strerror(failed));
  }
}

// A blocked accept does not return when its socket is merely closed; shutting the socket down first
// makes it fail. Under pairMutex either the thread has adopted the pair it accepted, which is shut down
// here, or it will see the flag and close the connection instead of serving it.
suts_StgQueryEngine::~suts_StgQueryEngine() {
  pthread_mutex_lock(&pairMutex);
  stopping = true;
  for (int sock : {listenSock1, listenSock2, requestSock, replySock}) {
    if (sock >= 0) shutdown(sock, SHUT_RDWR);
  }
  pthread_mutex_unlock(&pairMutex);
  if (threadStarted) pthread_join(queryThread, nullptr);
  if (listenSock1 >= 0) close(listenSock1);
  if (listenSock2 >= 0) close(listenSock2);
  pthread_mutex_destroy(&pairMutex);
}

uint16_t suts_StgQueryEngine::BoundPort1() const { return sutl_BoundPort(listenSock1); }

uint16_t suts_StgQueryEngine::BoundPort2() const { return sutl_BoundPort(listenSock2); }

void* suts_StgRunQueries(void* argument) {
  suts_StgQueryEngine* engine = static_cast<suts_StgQueryEngine*>(argument);
  const QueryThreadContext context{engine->listenSock1, engine->listenSock2, engine->spec, engine->source};
  sutl_NetorderByteField field;
  QueryResults results;
  for (;;) {
    sockaddr_in peer;
    const int requestSock = sutl_AcceptRetrying(context.listenSock1, &peer);
    if (requestSock < 0) {
      ReportAcceptFailure(*engine);
      return nullptr;
    }
    engine->peerAddr = peer;
    if (!AdoptConnection(*engine, engine->requestSock, requestSock)) {
      return nullptr;
    }
    const int replySock = sutl_AcceptRetrying(context.listenSock2, &peer);
    if (replySock < 0) {
      ReportAcceptFailure(*engine);
      EndClientPair(*engine);
      return nullptr;
    }
    engine->peerAddr = peer;
    if (!AdoptConnection(*engine, engine->replySock, replySock)) {
      EndClientPair(*engine);
      return nullptr;
    }
    ServeClientPair(context, field, results, requestSock, replySock);
    EndClientPair(*engine);
  }
}

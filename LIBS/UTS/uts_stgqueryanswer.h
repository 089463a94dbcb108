// Answering one range query: the matching records are copied out of the key's open buckets under the
// bucket set's read lock, then encoded into the reply with no lock held.
#pragma once

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "utl_bytefield.h"
#include "utl_lock.h"
#include "utl_tcpframe.h"
#include "uts_stgbucket.h"
#include "uts_stgkeyindex.h"
#include "uts_stgqueryrequest.h"
#include "uts_tsspec.h"

// The parts of the organizer's staging store that queries read. Every pointer stays valid while queries
// are answered from them; the query thread never writes through them.
struct suts_StgQuerySource {
  sutl_RwLock* orgLock;                        // held for reading around each key lookup
  const suts_StgKeyIndex* keyIndex;            // read only under orgLock
  const std::atomic<uint64_t>* currentBucket;  // written by the organizer thread only
};

// Query thread only. Holds the buffer of one query's matches, reused from query to query, so that a
// query stops allocating once it has seen its largest reply.
class suts_StgQueryAnswerer {
 public:
  // Builds the reply to query into frame (Reset first): each match as the key, the time and the value
  // fields in wire form, newest bucket first and newest entry first within a bucket. Returns the number
  // of matches.
  uint64_t Answer(const suts_StgQuerySource& source, const suts_tsspec& spec, const suts_StgRangeQuery& query,
                  sutl_FrameBuffer& frame);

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
      const size_t at = bytes.size();
      bytes.resize(at + sizeof time + sizeof value.length + static_cast<size_t>(value.length));
      unsigned char* to = bytes.data() + at;
      memcpy(to, &time, sizeof time);
      memcpy(to + sizeof time, &value.length, sizeof value.length);
      memcpy(to + sizeof time + sizeof value.length, value.Data(), static_cast<size_t>(value.length));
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
    void Take(void* to, size_t n) {
      memcpy(to, bytes.data() + readOffset, n);
      readOffset += n;
    }

    std::vector<unsigned char> bytes;  // per match: time, value length, value bytes
    size_t readOffset = 0;             // the next match Next returns
  };

 private:
  QueryResults results;
  std::vector<const suts_StgBucketEntry*> matches;  // the entries being copied, under the set's read lock
};

// The ship pass: what the organizer asks the shipper for, and the shipper thread that runs one pass per
// request. A record is confirmed once its message was sent (with acknowledged passes, once the pass is
// acknowledged); the first send that fails ends the pass, and later passes send nothing.
#pragma once

#include <stdint.h>

#include "utl_listbase.h"
#include "utl_lock.h"
#include "uts_stgkeyindex.h"

// One ship request. The pass visits bucket elements bucket .. bucket - 4 (none when bucket < 5) of
// every key and stops at the first element whose newest entry lies at or after timeBound.
struct suts_StgShipRequest {
  sutl_RwLock* orgLock;  // the organizer's orgLock: guards *keyRefs and *keysSent
  // Every key in first-seen order; never shrinks.
  suts_StgKeyRefList* keyRefs SUTL_PT_GUARDED_BY(*orgLock);
  // Last key announced; moved only by the shipper thread, under *orgLock held for reading.
  sutl_list_base_iter* keysSent;
  uint64_t timeBound;  // microseconds; elements whose newest entry is at or after it stay
  uint64_t bucket;     // newest bucket index the ring pass visits
};

// The shipper thread: waits for a request, runs one ship pass, reports done; returns null once stopped.
// The argument is the suts_StgShipper.
void* suts_RunShipper(void* shipper);

// The ship queue's time order (the stored-to-wire field encoder is in the header).
#include "uts_shipfield.h"

#include <stdint.h>

long suts_StgShipQComp::Compare(const sutl_list_base_iter& a, const sutl_list_base_iter& b) {
  const uint64_t ta = static_cast<uint64_t>(suts_StgShipQNodes::ValueOf(a).entry.time);
  const uint64_t tb = static_cast<uint64_t>(suts_StgShipQNodes::ValueOf(b).entry.time);
  if (ta < tb) return -1;
  return ta == tb ? 0 : 1;
}

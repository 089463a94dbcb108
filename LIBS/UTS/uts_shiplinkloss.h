// Whether the ship link is lost: set once, at the first send to the ship host that fails or the first
// acknowledgement that is wrong or missing, and never cleared. The shipper owns it; its pass and its
// acknowledgement reader mark it, and any thread may read it.
#pragma once

#include <atomic>

#include "utl_stopnotice.h"

class suts_ShipLinkLoss {
 public:
  // notice, when not null, is raised when the link is lost; it outlives this object.
  explicit suts_ShipLinkLoss(sutl_StopNotice* notice) : lostNotice(notice) {}
  suts_ShipLinkLoss(const suts_ShipLinkLoss&) = delete;
  suts_ShipLinkLoss& operator=(const suts_ShipLinkLoss&) = delete;

  // Any thread: whether the link is lost. Once true it stays true.
  bool IsLost() const { return lost.load(std::memory_order_acquire); }
  // The shipper thread after a failed send, or the acknowledgement reader after a wrong or missing
  // acknowledgement: marks the link lost, then raises the notice.
  void Lose();

 private:
  std::atomic<bool> lost{false};
  sutl_StopNotice* const lostNotice;  // may be null
};

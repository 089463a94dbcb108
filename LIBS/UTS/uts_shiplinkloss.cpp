// The ship link's loss: marked before the rest of the program is told, so that whoever the notice wakes
// finds the link lost.
#include "uts_shiplinkloss.h"

void suts_ShipLinkLoss::Lose() {
  lost.store(true, std::memory_order_release);
  if (lostNotice != nullptr) lostNotice->Raise();
}

// The stop notice: an atomic flag and a wake pipe woken once the flag is raised.
#include "utl_stopnotice.h"

void sutl_StopNotice::Raise() {
  if (raised.exchange(true, std::memory_order_acq_rel)) return;
  wake.Wake();
}

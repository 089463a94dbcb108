// The stager behind the fault-injecting platform seam, for tests only: STAGER_FAULTS holds a fault plan
// (utl_sys.h, sutl_ArmFaultPlan), such as "thread-start:2:EAGAIN" or "write:40:ENOSPC:from-then".
#include <stdio.h>
#include <stdlib.h>

#include "stg_main.h"
#include "utl_sys.h"

int main(int argc, char** argv) {
  static sutl_FaultySys faults;
  const char* plan = getenv("STAGER_FAULTS");
  const char* bad = nullptr;
  if (plan != nullptr && !sutl_ArmFaultPlan(faults, plan, &bad)) {
    fprintf(stderr, "stager-faulty: cannot read the fault plan at \"%s\"\n", bad);
    return 2;
  }
  sutl_InstallSys(&faults);
  return suts_StgMain(argc, argv);
}

// The stager program's entry.
#include "stg_cmdline.h"

int main(int argc, char** argv) {
  suts_tsspec spec{};
  suts_StgStartupParams params{};
  int status = suts_StgParseCommandLine(argc, argv, spec, params);
  if (status != 0) return status;
  spec.Clear();
  return 0;
}

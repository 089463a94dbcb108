// The stager program's entry.
#include <stdio.h>

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 11 && argc != 12) {
    fputs("Args: Specfile RecoveryPath ShipHost ShipPort1 ShipPort2 DataListenPort1 DataListenPort2 TW[sec] QPort1 QPort2 <RecoverFromPath>\n ", stderr);
    return 8;
  }
  return 0;
}

// The stager program.
#include "stg_main.h"

int main(int argc, char** argv) { return suts_StgMain(argc, argv); }

// The process's ship fence, open until an intake sets it.
#include "uts_shipfence.h"

suts_ShipFence suts_shipFence;

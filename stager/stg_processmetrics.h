// The standard process figures of a metrics scrape, read from the kernel at each scrape: CPU seconds,
// resident and virtual memory, start time, open and allowed file descriptors.
#pragma once

#include "utl_exposition.h"

// Appends the process_* families. A figure whose source cannot be read is left out of the scrape.
void suts_StgWriteProcessMetrics(sutl_Exposition& out);

// The CSV store of stager-sink: one line key,time,value1,... per record, to a file or standard output,
// flushed at the end of every pass (and forced to the disk first when passes are acknowledged).
#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include "sink_store.h"

// path null: standard output. sync: EndPass also forces a regular file's data to the disk.
std::unique_ptr<SinkStore> SinkOpenCsvStore(const char* path, bool sync, std::string& error);

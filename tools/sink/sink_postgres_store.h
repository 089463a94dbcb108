// The PostgreSQL store of stager-sink: the records of each ship pass copied (COPY, binary form) into
// the spec's table in one transaction, committed in EndPass. A pass that holds a record the table
// already has (a pass shipped again after a restart) fails its COPY on the unique index; it is then
// copied again, from the bytes the store keeps of the pass under way, into a temporary table of the
// session and moved from there in one statement that skips the records already present.
#pragma once

#include <memory>
#include <string>

#include "sink_store.h"

// Connects with the libpq connection string conninfo (keyword=value pairs or a URI), then creates the
// table in the session's current schema and its unique index when absent. An existing table must have
// the same columns with the same types. Messages never quote conninfo, which may hold a password; one
// that does draws a warning on standard error.
std::unique_ptr<SinkStore> SinkOpenPostgresStore(const char* conninfo, const SinkTable& table, std::string& error);

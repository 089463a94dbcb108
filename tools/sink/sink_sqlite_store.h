// The SQLite store of stager-sink: the records of each ship pass inserted into the spec's table in one
// transaction, committed in EndPass; a record already in the table is skipped.
#pragma once

#include <memory>
#include <string>

#include "sink_store.h"

// Opens (creating it when absent) the database file at path and the table, creating the table and its
// unique index when absent. An existing table must have the same columns with the same types.
std::unique_ptr<SinkStore> SinkOpenSqliteStore(const char* path, const SinkTable& table, std::string& error);

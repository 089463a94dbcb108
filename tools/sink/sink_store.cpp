// Choosing and opening the store the command line asks for.
#include "sink_store.h"

#include "sink_csv_store.h"
#include "sink_postgres_store.h"
#include "sink_sqlite_store.h"

// Turns the options into at most one store: none when only counting, CSV when no database is
// named, otherwise a database whose table layout is first derived from the spec.
bool SinkOpenStore(const SinkOptions& options, const suts_tsspec& spec, std::unique_ptr<SinkStore>& store,
                   std::string& error) {
  store.reset();
  if (options.countOnly) return true;
  if (options.sqlitePath == nullptr && options.postgresConninfo == nullptr) {
    store = SinkOpenCsvStore(options.outputPath, options.ack, error);
    return store != nullptr;
  }
  SinkTable table;
  if (!SinkTableFromSpec(spec, table, error)) {
    error = "the spec cannot name a database table: " + error;
    return false;
  }
  // SQLite takes precedence if both databases are set. A null result means failure, with the
  // opener supplying error.
  store = options.sqlitePath != nullptr ? SinkOpenSqliteStore(options.sqlitePath, table, error)
                                        : SinkOpenPostgresStore(options.postgresConninfo, table, error);
  return store != nullptr;
}

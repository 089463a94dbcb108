// SQLite: the table, its unique index and one transaction per ship pass with bound parameters. Every
// failure names the database file and the operation; whether a transaction is open is asked of SQLite,
// which ends one by itself on some failures (a full disk), so a failed pass is never rolled back twice.
#include "sink_sqlite_store.h"

#include <sqlite3.h>
#include <strings.h>

namespace {

// How long a statement waits for another connection's lock (a reader, the demo's queries) before it
// fails.
constexpr int kBusyTimeoutMillis = 60 * 1000;
// Rows one INSERT statement carries: each step of a statement costs about as much again as its rows,
// so the rows of a message go in statements of this many rows (one row per record still), the last
// few one at a time. Its parameters stay far below SQLite's limit of 32766.
constexpr size_t kBatchRows = 32;

class SqliteStore : public SinkStore {
 public:
  explicit SqliteStore(const SinkTable& layout) : table(layout) {}
  ~SqliteStore() override {
    sqlite3_finalize(insert);
    sqlite3_finalize(insertBatch);
    sqlite3_close(db);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool Open(const char* file, std::string& error);
  bool TakesRows() const override { return true; }
  bool Add(const std::string& csv, const PeerShipRows& rows, std::string& error) override;
  bool EndPass(std::string& report, std::string& error) override;
  bool AbandonPass(std::string& error) override;

 private:
  bool Exec(const std::string& sql, const char* what, std::string& error);
  // "SQLite database FILE: WHAT: REASON".
  bool Fail(const char* what, const char* reason, std::string& error) {
    error = "SQLite database " + path + ": " + what + ": " + reason;
    return false;
  }
  bool Fail(const char* what, std::string& error) { return Fail(what, sqlite3_errmsg(db), error); }
  // Whether a transaction is open on the connection.
  bool InTransaction() const { return sqlite3_get_autocommit(db) == 0; }
  bool CheckColumns(std::string& error);
  // Binds a row to the parameters of statement from slot first + 1 on.
  bool BindRow(sqlite3_stmt* statement, int first, const PeerWireValue* row, uint64_t time);
  // Runs statement with rows rows bound, counting what it inserted.
  bool Step(sqlite3_stmt* statement, size_t rows, std::string& error);

  const SinkTable table;
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;       // one row
  sqlite3_stmt* insertBatch = nullptr;  // kBatchRows rows
  long newRows = 0;                     // rows the pass under way inserted
  long presentRows = 0;                 // rows of the pass under way that the table already held
};

bool SqliteStore::Exec(const std::string& sql, const char* what, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  Fail(what, message != nullptr ? message : sqlite3_errmsg(db), error);
  sqlite3_free(message);
  return false;
}

bool SqliteStore::Open(const char* file, std::string& error) {
  path = file;
  // One thread uses the connection: no mutex around every call.
  if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = std::string("cannot open the SQLite database ") + file + ": " +
            (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  const std::string quoted = SinkQuoteIdentifier(table.name);
  // WAL lets readers query the table while passes are stored; FULL makes a commit durable before the
  // pass is acknowledged.
  if (!Exec("PRAGMA journal_mode=WAL", "setting the journal mode", error) ||
      !Exec("PRAGMA synchronous=FULL", "setting the synchronous mode", error) ||
      !Exec(SinkCreateTableSql(table, kSinkSqlite, quoted), "creating the table", error) || !CheckColumns(error) ||
      !Exec(SinkCreateIndexSql(table, quoted), "creating the unique index", error)) {
    return false;
  }
  std::string row = "(";
  for (size_t i = 0; i < table.columns.size(); ++i) row += i == 0 ? "?" : ", ?";
  row += ")";
  std::string rows = row;
  for (size_t i = 1; i < kBatchRows; ++i) rows += ", " + row;
  const std::string into = "INSERT INTO " + quoted + " (" + SinkColumnList(table) + ") VALUES ";
  if (sqlite3_prepare_v2(db, (into + row + " ON CONFLICT DO NOTHING").c_str(), -1, &insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, (into + rows + " ON CONFLICT DO NOTHING").c_str(), -1, &insertBatch, nullptr) !=
          SQLITE_OK) {
    return Fail("preparing the insert", error);
  }
  return true;
}

bool SqliteStore::CheckColumns(std::string& error) {
  sqlite3_stmt* info = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info(?1)", -1, &info, nullptr) != SQLITE_OK) {
    return Fail("reading the table's columns", error);
  }
  sqlite3_bind_text(info, 1, table.name.data(), static_cast<int>(table.name.size()), SQLITE_STATIC);
  size_t column = 0;
  bool same = true;
  int step;
  while ((step = sqlite3_step(info)) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(info, 0));
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(info, 1));
    same = same && column < table.columns.size() && name != nullptr && type != nullptr &&
           strcasecmp(name, table.columns[column].name.c_str()) == 0 &&
           strcasecmp(type, SinkColumnType(kSinkSqlite, table.columns[column].type)) == 0;
    ++column;
  }
  sqlite3_finalize(info);
  if (step != SQLITE_DONE) return Fail("reading the table's columns", error);
  if (same && column == table.columns.size()) return true;
  error = "SQLite database " + path + ": the table " + SinkQuoteIdentifier(table.name) +
          " exists with other columns than the spec's (" + SinkColumnList(table) +
          "); name another database file or drop the table";
  return false;
}

bool SqliteStore::BindRow(sqlite3_stmt* statement, int first, const PeerWireValue* row, uint64_t time) {
  bool ok = true;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const SinkColumn& column = table.columns[i];
    const int slot = first + static_cast<int>(i) + 1;
    if (column.field < 0) {
      ok = ok && sqlite3_bind_int64(statement, slot, static_cast<sqlite3_int64>(time)) == SQLITE_OK;
      continue;
    }
    const PeerWireValue& value = row[column.field];
    switch (column.type) {
      case kTypeString64:
        ok = ok && sqlite3_bind_text(statement, slot, value.text.data(), static_cast<int>(value.text.size()),
                                     SQLITE_STATIC) == SQLITE_OK;
        break;
      case kTypeFloat64: ok = ok && sqlite3_bind_double(statement, slot, value.real) == SQLITE_OK; break;
      default: ok = ok && sqlite3_bind_int64(statement, slot, value.integer) == SQLITE_OK;
    }
  }
  return ok;
}

bool SqliteStore::Step(sqlite3_stmt* statement, size_t rows, std::string& error) {
  const int step = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (step != SQLITE_DONE) return Fail("inserting a record", error);
  const long inserted = sqlite3_changes(db);
  newRows += inserted;
  presentRows += static_cast<long>(rows) - inserted;
  return true;
}

bool SqliteStore::Add(const std::string&, const PeerShipRows& rows, std::string& error) {
  if (rows.Count() == 0) return true;
  if (!InTransaction() && !Exec("BEGIN IMMEDIATE", "starting the pass's transaction", error)) return false;
  const int columns = static_cast<int>(table.columns.size());
  size_t i = 0;
  for (; i + kBatchRows <= rows.Count(); i += kBatchRows) {
    for (size_t k = 0; k < kBatchRows; ++k) {
      if (!BindRow(insertBatch, static_cast<int>(k) * columns, rows.Row(i + k), rows.times[i + k])) {
        return Fail("binding a record", error);
      }
    }
    if (!Step(insertBatch, kBatchRows, error)) return false;
  }
  for (; i < rows.Count(); ++i) {
    if (!BindRow(insert, 0, rows.Row(i), rows.times[i])) return Fail("binding a record", error);
    if (!Step(insert, 1, error)) return false;
  }
  return true;
}

bool SqliteStore::EndPass(std::string& report, std::string& error) {
  report = "stored " + std::to_string(newRows) + " new rows, " + std::to_string(presentRows) + " already present";
  newRows = 0;
  presentRows = 0;
  // A commit that fails may leave the transaction open (AbandonPass then rolls it back) or end it.
  return !InTransaction() || Exec("COMMIT", "committing the pass", error);
}

bool SqliteStore::AbandonPass(std::string& error) {
  newRows = 0;
  presentRows = 0;
  return !InTransaction() || Exec("ROLLBACK", "rolling the pass back", error);
}

}  // namespace

std::unique_ptr<SinkStore> SinkOpenSqliteStore(const char* path, const SinkTable& table, std::string& error) {
  auto store = std::make_unique<SqliteStore>(table);
  // Returning null destroys the store, which closes whatever Open had opened.
  if (!store->Open(path, error)) return nullptr;
  return store;
}

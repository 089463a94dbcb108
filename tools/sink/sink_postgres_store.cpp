// PostgreSQL through libpq: the table, its unique index and one transaction per ship pass, copied in
// COPY's binary form straight into the table; a pass that repeats a stored record is copied again into
// a session table and moved from there, skipping what the table holds.
#include "sink_postgres_store.h"

#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_bytes.h"

namespace {

// The session's own table that each pass is copied into; it lives in the session's temporary schema,
// is always named with that schema and empties itself at every commit.
constexpr const char* kLoadTable = "pg_temp.stager_sink_pass";

// Results are freed by the guard that holds them.
class Result {
 public:
  // Takes over held. Null, which libpq returns when it runs out of memory, needs no special care:
  // PQresultStatus reports it as a fatal error and PQclear ignores it, so callers only have to
  // look at Status().
  explicit Result(PGresult* held) : result(held) {}
  ~Result() { PQclear(result); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* Get() const { return result; }
  ExecStatusType Status() const { return PQresultStatus(result); }

 private:
  PGresult* result;
};

// The binary COPY form: a signature, 32-bit flags and the length of a header extension (both 0) before
// the rows; each row a 16-bit field count, then each field as a 32-bit length and its bytes (numbers
// big-endian, text as it is); a field count of -1 after the last row.
constexpr unsigned char kCopySignature[] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xff, '\r', '\n', 0};
constexpr uint16_t kCopyTrailer = 0xffff;

void AppendCopyHeader(PeerBuffer& out) {
  out.AppendBytes(kCopySignature, sizeof kCopySignature);
  out.AppendBE32(0);
  out.AppendBE32(0);
}

void AppendBE16(PeerBuffer& out, uint16_t value) {
  unsigned char* p = out.Extend(2);
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

void AppendCopyInt64(PeerBuffer& out, int64_t value) {
  out.AppendBE32(sizeof(int64_t));
  out.AppendBE64(static_cast<uint64_t>(value));
}

// Warns when the connection string holds a password. Returns false when it cannot be parsed.
bool CheckConninfo(const char* conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo, &message);
  PQfreemem(message);  // it may quote the string, password included
  if (options == nullptr) return false;
  // The array ends at an entry with a null keyword, and val is null for a parameter the string
  // does not set. URIs are parsed into the same array, so a password inside one is noticed as
  // well.
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (strcmp(option->keyword, "password") == 0 && option->val != nullptr && option->val[0] != '\0') {
      fputs(
          "stager-sink: warning: the connection string holds a password, which other users of this machine "
          "can read on the command line; keep it in a password file (~/.pgpass or PGPASSFILE) instead\n",
          stderr);
    }
  }
  PQconninfoFree(options);
  return true;
}

class PostgresStore : public SinkStore {
 public:
  explicit PostgresStore(const SinkTable& layout) : table(layout) {}
  // conn is still null when Open stopped before connecting, which PQfinish accepts. Closing the
  // connection makes the server roll back a transaction left open.
  ~PostgresStore() override { PQfinish(conn); }
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  bool Open(const char* conninfo, std::string& error);
  bool TakesRows() const override { return true; }
  bool Add(const std::string& csv, const PeerShipRows& shipped, std::string& error) override;
  bool EndPass(std::string& report, std::string& error) override;
  bool AbandonPass(std::string& error) override;

 private:
  bool Fail(const char* what, std::string& error) {
    error = std::string(what) + ": " + PQerrorMessage(conn);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return false;
  }
  // Runs a statement that returns no rows.
  bool Command(const std::string& sql, const char* what, std::string& error) {
    Result result(PQexec(conn, sql.c_str()));
    return result.Status() == PGRES_COMMAND_OK || Fail(what, error);
  }
  bool FindSchema(std::string& error);
  bool CheckColumns(const std::string& schemaName, std::string& error);
  enum class CopyEnd { kCopied, kDuplicate, kFailed };
  // Ends the COPY under way, failing it with reason unless reason is null, and reads its result:
  // kDuplicate when the rows broke the table's unique index (error holds the server's message then too).
  CopyEnd EndCopy(const char* reason, std::string& error);
  // Starts the pass's transaction and a binary COPY into target.
  bool StartCopy(const std::string& target, std::string& error);
  // Sends bytes to the COPY under way.
  bool PutCopy(const PeerBuffer& bytes, const char* what, std::string& error);
  // The pass again, after its COPY into the table met a record the table holds: into the load table,
  // and from there every record the table does not hold yet. Sets inserted.
  bool StoreSkippingPresent(long& inserted, std::string& error);
  void AppendRow(const PeerWireValue* row, uint64_t time);

  const SinkTable table;
  PGconn* conn = nullptr;
  std::string qualified;  // the table's quoted schema and name
  std::string schema;
  PeerBuffer copyData;         // the binary COPY bytes of one message
  PeerBuffer passData;         // the pass under way in binary COPY form, kept until it is committed
  bool inTransaction = false;  // BEGIN and COPY issued for the pass under way, not yet committed
  long rows = 0;               // rows the pass under way copied
};

// The steps build on each other: the schema gives the qualified name that the later statements
// use, the columns are checked before an index is put on the table, and the load table is modelled
// on the checked table. After a failure the destructor closes the connection.
bool PostgresStore::Open(const char* conninfo, std::string& error) {
  if (!CheckConninfo(conninfo)) {
    error =
        "the --postgres connection string cannot be parsed (it is not shown, as it may hold a password); "
        "give keyword=value pairs or a postgresql:// URI";
    return false;
  }
  conn = PQconnectdb(conninfo);
  if (conn == nullptr) {
    error = "cannot connect to the PostgreSQL server: out of memory";
    return false;
  }
  // A refused connection still yields a connection object, whose status and message tell what went
  // wrong.
  if (PQstatus(conn) != CONNECTION_OK) return Fail("cannot connect to the PostgreSQL server", error);
  // Without this setting libpq would print the server's notices on standard error among the sink's
  // own lines.
  if (!Command("SET client_min_messages = warning", "setting the message level", error) || !FindSchema(error)) {
    return false;
  }
  qualified = SinkQuoteIdentifier(schema) + "." + SinkQuoteIdentifier(table.name);
  // LIKE without further options copies the columns but not the unique index, so the load table
  // accepts duplicates and they are sorted out by the INSERT in EndPass.
  return Command(SinkCreateTableSql(table, kSinkPostgres, qualified), "creating the table", error) &&
         CheckColumns(schema, error) &&
         Command(SinkCreateIndexSql(table, qualified), "creating the unique index", error) &&
         Command(
             std::string("CREATE TEMPORARY TABLE ") + kLoadTable + " (LIKE " + qualified + ") ON COMMIT DELETE ROWS",
             "creating the session's load table", error);
}

bool PostgresStore::FindSchema(std::string& error) {
  Result result(PQexec(conn, "SELECT current_schema()"));
  if (result.Status() != PGRES_TUPLES_OK) return Fail("reading the current schema", error);
  // current_schema() yields null, not an error, when the search path names no existing schema.
  if (PQntuples(result.Get()) != 1 || PQgetisnull(result.Get(), 0, 0)) {
    error = "the session has no current schema to create the table in (see search_path)";
    return false;
  }
  schema = PQgetvalue(result.Get(), 0, 0);
  return true;
}

// Compares name and type position by position, so a table with the same columns in another order
// is refused too. The names travel as parameters and need no quoting.
bool PostgresStore::CheckColumns(const std::string& schemaName, std::string& error) {
  const char* params[] = {schemaName.c_str(), table.name.c_str()};
  Result result(PQexecParams(conn,
                             "SELECT column_name, data_type FROM information_schema.columns "
                             "WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position",
                             2, nullptr, params, nullptr, nullptr, 0));
  if (result.Status() != PGRES_TUPLES_OK) return Fail("reading the table's columns", error);
  // Comparing the counts first catches extra columns and keeps the loop from asking for rows the
  // result does not have.
  bool same = static_cast<size_t>(PQntuples(result.Get())) == table.columns.size();
  for (size_t i = 0; same && i < table.columns.size(); ++i) {
    const int row = static_cast<int>(i);
    // information_schema gives types in their long spelling (a float8 column reads double
    // precision), so SinkColumnType must return exactly that form.
    same = table.columns[i].name == PQgetvalue(result.Get(), row, 0) &&
           strcmp(SinkColumnType(kSinkPostgres, table.columns[i].type), PQgetvalue(result.Get(), row, 1)) == 0;
  }
  if (same) return true;
  error = "the table " + qualified + " exists with other columns than the spec's (" + SinkColumnList(table) +
          "); use another schema or drop the table";
  return false;
}

void PostgresStore::AppendRow(const PeerWireValue* row, uint64_t time) {
  AppendBE16(copyData, static_cast<uint16_t>(table.columns.size()));
  for (const SinkColumn& column : table.columns) {
    if (column.field < 0) {
      AppendCopyInt64(copyData, static_cast<int64_t>(time));
      continue;
    }
    const PeerWireValue& value = row[column.field];
    switch (column.type) {
      case kTypeString64:
        copyData.AppendBE32(static_cast<uint32_t>(value.text.size()));
        copyData.AppendBytes(value.text.data(), value.text.size());
        break;
      case kTypeFloat64: {
        uint64_t bits;
        memcpy(&bits, &value.real, sizeof bits);
        copyData.AppendBE32(sizeof bits);
        copyData.AppendBE64(bits);
        break;
      }
      case kTypeInt32:
        copyData.AppendBE32(sizeof(int32_t));
        copyData.AppendBE32(static_cast<uint32_t>(static_cast<int32_t>(value.integer)));
        break;
      default: AppendCopyInt64(copyData, value.integer);
    }
  }
}

bool PostgresStore::StartCopy(const std::string& target, std::string& error) {
  if (!Command("BEGIN", "starting the pass's transaction", error)) return false;
  inTransaction = true;
  Result copy(PQexec(conn, ("COPY " + target + " (" + SinkColumnList(table) + ") FROM STDIN (FORMAT binary)").c_str()));
  return copy.Status() == PGRES_COPY_IN || Fail("starting the pass's COPY", error);
}

bool PostgresStore::PutCopy(const PeerBuffer& bytes, const char* what, std::string& error) {
  return PQputCopyData(conn, reinterpret_cast<const char*>(bytes.Data()), static_cast<int>(bytes.Size())) == 1 ||
         Fail(what, error);
}

bool PostgresStore::Add(const std::string&, const PeerShipRows& shipped, std::string& error) {
  if (shipped.Count() == 0) return true;
  copyData.Clear();
  if (!inTransaction) {
    // Straight into the table: a pass holds new records but after a restart of the stager or the sink.
    if (!StartCopy(qualified, error)) return false;
    passData.Clear();
    AppendCopyHeader(copyData);
  }
  for (size_t i = 0; i < shipped.Count(); ++i) AppendRow(shipped.Row(i), shipped.times[i]);
  passData.AppendBytes(copyData.Data(), copyData.Size());
  if (!PutCopy(copyData, "copying a records message", error)) return false;
  rows += static_cast<long>(shipped.Count());
  return true;
}

PostgresStore::CopyEnd PostgresStore::EndCopy(const char* reason, std::string& error) {
  if (reason == nullptr) {
    copyData.Clear();
    AppendBE16(copyData, kCopyTrailer);
    if (!PutCopy(copyData, "ending the pass's COPY", error)) return CopyEnd::kFailed;
  }
  if (PQputCopyEnd(conn, reason) != 1) {
    Fail("ending the pass's COPY", error);
    return CopyEnd::kFailed;
  }
  // The SQLSTATE of a unique violation.
  static constexpr char kUniqueViolation[] = "23505";
  CopyEnd end = CopyEnd::kCopied;
  while (PGresult* next = PQgetResult(conn)) {
    Result result(next);
    if (result.Status() == PGRES_COMMAND_OK || end != CopyEnd::kCopied) continue;
    const char* state = PQresultErrorField(result.Get(), PG_DIAG_SQLSTATE);
    end = state != nullptr && strcmp(state, kUniqueViolation) == 0 ? CopyEnd::kDuplicate : CopyEnd::kFailed;
    Fail("copying the pass", error);
  }
  return reason != nullptr ? CopyEnd::kCopied : end;
}

bool PostgresStore::StoreSkippingPresent(long& inserted, std::string& error) {
  if (!Command("ROLLBACK", "rolling the pass back", error)) return false;
  inTransaction = false;
  if (!StartCopy(kLoadTable, error) || !PutCopy(passData, "copying the pass again", error) ||
      EndCopy(nullptr, error) != CopyEnd::kCopied) {
    return false;
  }
  Result insert(PQexec(conn, ("INSERT INTO " + qualified + " (" + SinkColumnList(table) + ") SELECT " +
                              SinkColumnList(table) + " FROM " + kLoadTable + " ON CONFLICT DO NOTHING")
                                 .c_str()));
  if (insert.Status() != PGRES_COMMAND_OK) return Fail("moving the pass into the table", error);
  inserted = strtol(PQcmdTuples(insert.Get()), nullptr, 10);
  return true;
}

bool PostgresStore::EndPass(std::string& report, std::string& error) {
  const long copied = rows;
  rows = 0;
  report = "stored 0 new rows, 0 already present";
  if (!inTransaction) return true;
  long inserted = copied;
  switch (EndCopy(nullptr, error)) {
    case CopyEnd::kCopied: break;
    case CopyEnd::kDuplicate:
      if (!StoreSkippingPresent(inserted, error)) return false;
      break;
    case CopyEnd::kFailed: return false;
  }
  passData.Clear();
  inTransaction = false;
  if (!Command("COMMIT", "committing the pass", error)) return false;
  report =
      "stored " + std::to_string(inserted) + " new rows, " + std::to_string(copied - inserted) + " already present";
  return true;
}

bool PostgresStore::AbandonPass(std::string& error) {
  rows = 0;
  passData.Clear();
  if (!inTransaction) return true;
  inTransaction = false;
  // A transaction that an error ended is rolled back all the same; a COPY may no longer be under way.
  if (PQtransactionStatus(conn) == PQTRANS_ACTIVE) EndCopy("the ship pass was abandoned", error);
  return Command("ROLLBACK", "rolling the pass back", error);
}

}  // namespace

// When Open fails, the store is destroyed on return, which closes its connection; the caller gets
// null and the reason in error.
std::unique_ptr<SinkStore> SinkOpenPostgresStore(const char* conninfo, const SinkTable& table, std::string& error) {
  auto store = std::make_unique<PostgresStore>(table);
  if (!store->Open(conninfo, error)) return nullptr;
  return store;
}

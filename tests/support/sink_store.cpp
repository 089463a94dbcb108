// Test support: the SQLite and PostgreSQL stores of sink_store.h.
#include "sink_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <memory>

namespace {

// The suite's server and the scratch directory it runs in; null outside a suite that started them.
std::unique_ptr<ScratchDir> serverDir;
// Declared after serverDir, so at process exit it is destroyed first, in the same order as in
// StopServer: the directory has to outlive the server that runs in it.
std::unique_ptr<PgServer> server;

// Each call opens and closes its own connection, creating the file if it is absent. A failed open
// or statement is recorded as a non-fatal test failure, and the rows collected up to then are
// still returned.
std::vector<std::vector<std::string>> SqliteRun(const std::string& path, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK) << path;
  char* message = nullptr;
  // sqlite3_exec calls this once per result row. It captures nothing, so that it converts to the
  // plain C callback, and reaches rows through the void pointer; a return value other than 0 would
  // abort the statement.
  auto collect = [](void* out, int n, char** values, char**) {
    std::vector<std::string> row;
    // SQLite hands over an SQL NULL as a null pointer, from which no string may be built, so it
    // becomes the text NULL.
    for (int i = 0; i < n; ++i) row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
    static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(row);
    return 0;
  };
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &rows, &message), SQLITE_OK)
      << (message != nullptr ? message : "") << ": " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
  return rows;
}

// Unlike SqliteRun, this gives an SQL NULL as an empty string, because PQgetvalue does. When sql
// holds several statements, PQexec returns the result of the last one only.
std::vector<std::vector<std::string>> PostgresRun(const std::string& conninfo, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQerrorMessage(conn) << ": " << sql;
  // Only a status of PGRES_TUPLES_OK carries rows; a plain command such as CREATE DATABASE
  // succeeds with an empty result.
  for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
    rows.push_back(row);
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

}  // namespace

std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == kSqlite ? "Sqlite" : "Postgres";
}

void SinkStore::StartServer() {
  serverDir = std::make_unique<ScratchDir>();
  server = std::make_unique<PgServer>(*serverDir);
}

void SinkStore::StopServer() {
  // The server goes before the directory it runs in.
  server.reset();
  serverDir.reset();
}

SinkStore::SinkStore(StoreKind storeKind, const ScratchDir& dir, const std::string& fileName)
    : kind(storeKind), sqlitePath(dir.File(fileName)) {
  // Without a ready server the constructor leaves database empty and reports nothing, so a
  // PostgreSQL test has to look at Ready before it uses the store.
  if (kind == kSqlite || !Ready()) return;
  // A database of the test's own, so that every test starts without tables.
  static int databases = 0;
  // The counter runs on for the whole process, giving t1, t2 and so on, so two stores on one
  // server never ask for the same name.
  database = "t" + std::to_string(++databases);
  PostgresRun(server->Conninfo(), "CREATE DATABASE " + database);
}

bool SinkStore::Ready() const { return kind == kSqlite || (server != nullptr && server->Ready()); }

std::string SinkStore::Error() const {
  if (Ready()) return "";
  return server == nullptr ? "no PostgreSQL server was started for the suite" : server->Error();
}

std::vector<std::string> SinkStore::SinkArgs() const {
  if (kind == kSqlite) return {"--sqlite", sqlitePath};
  // Requires Ready: server is dereferenced without a check, here and in Run.
  return {"--postgres", server->Conninfo(database)};
}

std::vector<std::vector<std::string>> SinkStore::Run(const std::string& sql) const {
  return kind == kSqlite ? SqliteRun(sqlitePath, sql) : PostgresRun(server->Conninfo(database), sql);
}

Rows SinkStore::Query(const std::string& sql) const {
  Rows rows;
  for (const std::vector<std::string>& columns : Run(sql)) {
    std::string row;
    // The columns "7" and "x" become "7|x". A '|' inside a value is not escaped.
    for (size_t c = 0; c < columns.size(); ++c) row += (c > 0 ? "|" : "") + columns[c];
    rows.push_back(row);
  }
  return rows;
}

std::string SinkStore::Value(const std::string& sql) const {
  const std::vector<std::vector<std::string>> rows = Run(sql);
  if (rows.empty() || rows[0].empty()) {
    ADD_FAILURE() << "no value: " << sql;
    return "";
  }
  return rows[0][0];
}

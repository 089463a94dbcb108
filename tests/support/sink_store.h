// Test support: the two databases stager-sink stores in, for tests that run once on each: an SQLite file
// in the test's scratch directory, or a database of the test's own on a PostgreSQL server that the test
// suite starts once. Queries give their rows as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_server.h"
#include "scratch_dir.h"

enum StoreKind { kSqlite, kPostgres };

// The name of a test instance: "Sqlite" or "Postgres".
std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info);

// Rows of a query as lines, columns separated by '|', in the order the query gives.
using Rows = std::vector<std::string>;

class SinkStore {
 public:
  // The suite's PostgreSQL server: StartServer in SetUpTestSuite, StopServer in TearDownTestSuite.
  static void StartServer();
  static void StopServer();

  // kSqlite: the file fileName in dir. kPostgres: a new, empty database on the suite's server.
  SinkStore(StoreKind storeKind, const ScratchDir& dir, const std::string& fileName);

  // Whether the store can be used; Error says why not.
  bool Ready() const;
  std::string Error() const;
  // The arguments that make stager-sink store here.
  std::vector<std::string> SinkArgs() const;
  // Every row of the query's result; a failed query is a test failure.
  Rows Query(const std::string& sql) const;
  // The first column of the query's first row; "" and a test failure when there is none.
  std::string Value(const std::string& sql) const;

 private:
  std::vector<std::vector<std::string>> Run(const std::string& sql) const;

  StoreKind kind;
  std::string sqlitePath;
  std::string database;
};

// The table a database ship host stores one record specification in: named after the spec, one column
// per field (the key first), and a time column of microseconds after the key. Every name comes from the
// spec file, so it is checked here and only ever reaches SQL quoted by SinkQuoteIdentifier.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "uts_tsspec.h"

// The time column's name; no field may take it.
constexpr const char* kSinkTimeColumn = "time";
// Type code of the time column, beside the spec's field type codes.
constexpr int32_t kSinkTimeType = 0;
// The longest name accepted, in bytes: longer names would be cut short by some databases, and the
// unique index is named after the table with kSinkIndexSuffix appended.
constexpr size_t kSinkMaxNameBytes = 56;
constexpr const char* kSinkIndexSuffix = "_record";

struct SinkColumn {
  std::string name;
  int32_t type;  // a field type code, or kSinkTimeType
  int field;     // the spec field it holds; -1 for the time column
};

// Invariants: columns[0] is the key (field 0), columns[1] the time, then fields 1 .. n-1 in spec order;
// no two names are equal when compared without case, and each passed SinkCheckName.
struct SinkTable {
  std::string name;
  std::string indexName;
  std::vector<SinkColumn> columns;
};

// Builds the table of a loaded spec. Refuses a name that is empty, longer than kSinkMaxNameBytes or
// holds a control character, and two columns whose names differ only in case (the time column
// included), with error naming the offender.
bool SinkTableFromSpec(const suts_tsspec& spec, SinkTable& table, std::string& error);

// The name as a quoted SQL identifier: in double quotes, each double quote inside doubled. This is the
// only way a name enters a statement.
std::string SinkQuoteIdentifier(const std::string& name);

// SQL column types by dialect, for a column's type code.
enum SinkDialect { kSinkSqlite, kSinkPostgres };
const char* SinkColumnType(SinkDialect dialect, int32_t type);

// CREATE TABLE IF NOT EXISTS for the table, every column NOT NULL; and CREATE UNIQUE INDEX IF NOT
// EXISTS over all columns, key and time first, which both finds a key's time range and keeps a
// record that arrives twice to one row. qualifiedName is the table's name as the statements use it.
std::string SinkCreateTableSql(const SinkTable& table, SinkDialect dialect, const std::string& qualifiedName);
std::string SinkCreateIndexSql(const SinkTable& table, const std::string& qualifiedName);
// The quoted column names, separated by commas, in column order.
std::string SinkColumnList(const SinkTable& table);

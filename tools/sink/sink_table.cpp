// The database table of a record specification: names checked, quoted and turned into statements.
#include "sink_table.h"

#include <strings.h>

namespace {

// Translates a record spec into a table layout and the SQL text that creates and addresses it.
// SinkTableFromSpec checks the names and fixes the column order; the statement builders then walk
// that order, so the table, its index and the column lists agree. Names are checked for length and
// control characters only, since quoting handles other characters, including spaces and double
// quotes.
bool CheckName(const char* what, const std::string& name, std::string& error) {
  if (name.empty() || name.size() > kSinkMaxNameBytes) {
    error = std::string(what) + " \"" + name + "\" must have 1 to " + std::to_string(kSinkMaxNameBytes) + " bytes";
    return false;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      error = std::string(what) + " \"" + name + "\" holds a control character";
      return false;
    }
  }
  return true;
}

}  // namespace

bool SinkTableFromSpec(const suts_tsspec& spec, SinkTable& table, std::string& error) {
  table = SinkTable();
  table.name = spec.specName;
  if (!CheckName("table name (the spec's name)", table.name, error)) return false;
  // A table name of the full 56 bytes gives an index name of 63, which still fits PostgreSQL's
  // identifier limit.
  table.indexName = table.name + kSinkIndexSuffix;
  table.columns.push_back({spec.fieldNames[0], spec.fieldTypes[0], 0});
  // Field -1 marks the time, which comes from outside the spec's fields. For fields k, a, b the
  // columns become k, time, a, b with field numbers 0, -1, 1, 2.
  table.columns.push_back({kSinkTimeColumn, kSinkTimeType, -1});
  for (int field = 1; field < spec.numFields; ++field) {
    table.columns.push_back({spec.fieldNames[field], spec.fieldTypes[field], field});
  }
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const std::string& name = table.columns[i].name;
    if (!CheckName("column name", name, error)) return false;
    // Comparing with the earlier columns covers each pair once. A field called "Time" is refused
    // because it matches the time column at index 1.
    for (size_t j = 0; j < i; ++j) {
      if (strcasecmp(name.c_str(), table.columns[j].name.c_str()) == 0) {
        error = "column names \"" + table.columns[j].name + "\" and \"" + name +
                "\" are the same to a database (the time column is called \"" + kSinkTimeColumn + "\")";
        return false;
      }
    }
  }
  return true;
}

std::string SinkQuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    // Doubling keeps an inner quote from ending the identifier: a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

const char* SinkColumnType(SinkDialect dialect, int32_t type) {
  const bool sqlite = dialect == kSinkSqlite;
  switch (type) {
    case kTypeString64: return sqlite ? "TEXT" : "text";
    case kTypeInt32: return sqlite ? "INTEGER" : "integer";
    case kTypeFloat64: return sqlite ? "REAL" : "double precision";
    default: return sqlite ? "INTEGER" : "bigint";  // int64 and the time column
  }
}

std::string SinkColumnList(const SinkTable& table) {
  std::string list;
  for (const SinkColumn& column : table.columns) {
    if (!list.empty()) list += ", ";
    list += SinkQuoteIdentifier(column.name);
  }
  return list;
}

std::string SinkCreateTableSql(const SinkTable& table, SinkDialect dialect, const std::string& qualifiedName) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + qualifiedName + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql +=
        SinkQuoteIdentifier(table.columns[i].name) + " " + SinkColumnType(dialect, table.columns[i].type) + " NOT NULL";
  }
  return sql + ")";
}

std::string SinkCreateIndexSql(const SinkTable& table, const std::string& qualifiedName) {
  // The index name is quoted by itself, while qualifiedName is inserted unchanged and must arrive
  // already quoted.
  return "CREATE UNIQUE INDEX IF NOT EXISTS " + SinkQuoteIdentifier(table.indexName) + " ON " + qualifiedName + " (" +
         SinkColumnList(table) + ")";
}

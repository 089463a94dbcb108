// The command line of stager-sink: the ship ports to listen on, where the records go (CSV, SQLite or
// PostgreSQL), whether passes are acknowledged, and when to stop.
#pragma once

// The program's name: the start of its lines on standard error, and their log tag.
constexpr char kSinkTool[] = "stager-sink";

constexpr const char* kDefaultSinkAddress = "127.0.0.1";

struct SinkOptions {
  const char* specPath = nullptr;
  long port1 = 0;  // 0: any free port
  long port2 = 0;
  const char* address = kDefaultSinkAddress;
  const char* outputPath = nullptr;        // CSV file; null: standard output
  bool countOnly = false;                  // check and count, store nothing
  const char* sqlitePath = nullptr;        // SQLite database file instead of CSV
  const char* postgresConninfo = nullptr;  // libpq connection string instead of CSV; never printed
  bool ack = false;                        // acknowledge each pass on ship connection 2 once stored
  long commitDelayMillis = 0;              // wait before storing each pass (a slow database)
  long passes = 0;                         // stop after this many passes; 0: no limit
  bool exitOnClose = false;                // stop when the ship connection closes
  long readDelayMillis = 0;                // wait before reading each message
  const char* portFile = nullptr;          // receives "PORT1 PORT2\n" once listening
};

enum SinkParseResult { kSinkParsed, kSinkHelpShown, kSinkBadArguments };

SinkParseResult SinkParseOptions(int argc, char** argv, SinkOptions& options);

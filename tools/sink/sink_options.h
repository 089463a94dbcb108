// The command line of stager-sink: the ship ports to listen on, where the CSV goes and when to stop.
#pragma once

constexpr const char* kDefaultSinkAddress = "127.0.0.1";

struct SinkOptions {
  const char* specPath = nullptr;
  long port1 = 0;                          // 0: any free port
  long port2 = 0;
  const char* address = kDefaultSinkAddress;
  const char* outputPath = nullptr;        // null: standard output
  bool countOnly = false;                  // check and count, write no CSV
  long passes = 0;                         // stop after this many passes; 0: no limit
  bool exitOnClose = false;                // stop when the ship connection closes
  long readDelayMillis = 0;                // wait before reading each message
  const char* portFile = nullptr;          // receives "PORT1 PORT2\n" once listening
};

enum SinkParseResult { kSinkParsed, kSinkHelpShown, kSinkBadArguments };

SinkParseResult SinkParseOptions(int argc, char** argv, SinkOptions& options);

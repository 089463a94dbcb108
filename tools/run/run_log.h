// stager-run's own lines on standard error: one line per action, each starting with "stager-run: ", so
// that they stand out among the stager's lines, which stager-run passes through unchanged.
#pragma once

// The program's name: the start of its lines on standard error, and their log tag.
constexpr char kRunTool[] = "stager-run";

// printf-style; adds the prefix and the line feed, and writes the line in one piece through sutl_Log.
void RunSay(const char* format, ...) __attribute__((format(printf, 1, 2)));

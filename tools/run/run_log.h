// stager-run's own lines on standard error: one line per action, each starting with "stager-run: ", so
// that they stand out among the stager's lines, which stager-run passes through unchanged.
#pragma once

// printf-style; adds the prefix and the line feed, and writes the line in one piece.
void RunSay(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test support: whether the README quotes a line as the program prints it. The README quotes lines in
// backticks with placeholders: words in capitals (PORT, ADDR, REASON, N), the example directory run1,
// numbers, and "..." for the rest of the line.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Succeeds when some quote of the README, its placeholders taken as wildcards, matches the start of line.
::testing::AssertionResult ReadmeQuotes(const std::string& line);

// The line of text that holds needle, without its line feed ("" when none does).
std::string LineHolding(const std::string& text, const std::string& needle);

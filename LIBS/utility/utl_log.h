// The one log function for the system's own lines: a level that can be filtered out, and two forms.
// The plain form writes the caller's text byte for byte; the JSON form writes one object per line for log
// pipelines. Each line goes to standard error in one write(2), so lines of different threads never mix.
#pragma once

// In order of importance: a message is written when its level is at or above the set one.
enum class sutl_LogLevel { kError, kWarning, kInfo, kDebug };

enum class sutl_LogFormat {
  kPlain,  // the formatted text exactly as given (callers include the thread tag text and the newline)
  kJson,   // {"time":"...Z","level":"info","thread":"TMain","message":"..."} and a newline
};

// The settings are read by every thread; set them before the threads start. Defaults: kInfo, kPlain.
void sutl_SetLogLevel(sutl_LogLevel level);
void sutl_SetLogFormat(sutl_LogFormat format);

// "error", "warning", "info" or "debug"; false (level untouched) for anything else.
[[nodiscard]] bool sutl_ParseLogLevel(const char* text, sutl_LogLevel* level);
// "plain" or "json"; false (format untouched) for anything else.
[[nodiscard]] bool sutl_ParseLogFormat(const char* text, sutl_LogFormat* format);

// Formats the line printf-style and writes it when level passes the set level. tag names the writing
// thread ("TMain", "TOrg", "TShp", "TRcv", "TQry"; "" when unknown): the JSON form's "thread", unused
// by the plain form. The JSON form drops the message's trailing newlines and escapes quotes, backslashes
// and control characters. errno is kept, so a caller may report it after the line.
void sutl_Log(sutl_LogLevel level, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The line that perror would write for what, through sutl_Log: what, ": ", the text of errno and a
// newline.
void sutl_LogErrno(sutl_LogLevel level, const char* tag, const char* what);

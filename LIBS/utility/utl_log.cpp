// The log function: the level filter, the plain and JSON forms, and the single write of each line.
#include "utl_log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// A line up to this long is built on the stack; a longer one in a heap buffer of its size.
constexpr size_t kStackLineBytes = 2048;
// "2026-12-31T13:19:39.123456Z" and its terminator.
constexpr size_t kTimeBytes = 32;
constexpr long kNanosPerMicro = 1000;

// Read by every thread; relaxed is enough, as each is one independent setting.
std::atomic<sutl_LogLevel> logLevel{sutl_LogLevel::kInfo};
std::atomic<sutl_LogFormat> logFormat{sutl_LogFormat::kPlain};

// The names, by sutl_LogLevel's value; parsed and written alike.
constexpr const char* kLevelNames[] = {"error", "warning", "info", "debug"};
constexpr int kLevelCount = static_cast<int>(sizeof kLevelNames / sizeof kLevelNames[0]);

// Writes all of it to standard error, going on after a signal or a short write. A failure has nowhere
// to be reported and is dropped.
void WriteAll(const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(STDERR_FILENO, text, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

// Appends to a buffer of a fixed capacity, counting what would not fit, as snprintf does.
class Appender {
 public:
  Appender(char* buffer, size_t bytes) : out(buffer), capacity(bytes) {}
  void Put(char c) {
    if (length < capacity) out[length] = c;
    ++length;
  }
  void Put(const char* text) {
    while (*text != '\0') Put(*text++);
  }
  // text as the inside of a JSON string.
  void PutEscaped(const char* text, size_t size) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"' || c == '\\') {
        Put('\\');
        Put(static_cast<char>(c));
      } else if (c < 0x20) {
        Put("\\u00");
        Put(kHex[c >> 4]);
        Put(kHex[c & 0xf]);
      } else {
        Put(static_cast<char>(c));
      }
    }
  }
  size_t Length() const { return length; }

 private:
  char* out;
  size_t capacity;
  size_t length = 0;
};

// The JSON line for message (size bytes, its trailing newlines already dropped) into out; returns its
// length, which is more than capacity when it did not fit.
size_t FormatJson(char* out, size_t capacity, const char* time, sutl_LogLevel level, const char* tag,
                  const char* message, size_t size) {
  Appender line(out, capacity);
  line.Put("{\"time\":\"");
  line.Put(time);
  line.Put("\",\"level\":\"");
  line.Put(kLevelNames[static_cast<int>(level)]);
  line.Put("\",\"thread\":\"");
  line.PutEscaped(tag, strlen(tag));
  line.Put("\",\"message\":\"");
  line.PutEscaped(message, size);
  line.Put("\"}\n");
  return line.Length();
}

// The wall clock now in UTC, to the microsecond.
void FormatTime(char (&out)[kTimeBytes]) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  const size_t length = strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &parts);
  snprintf(out + length, sizeof out - length, ".%06ldZ", now.tv_nsec / kNanosPerMicro);
}

void WriteJson(sutl_LogLevel level, const char* tag, const char* message, size_t size) {
  while (size > 0 && message[size - 1] == '\n') --size;
  char time[kTimeBytes];
  FormatTime(time);
  char stackLine[kStackLineBytes];
  const size_t length = FormatJson(stackLine, sizeof stackLine, time, level, tag, message, size);
  if (length <= sizeof stackLine) {
    WriteAll(stackLine, length);
    return;
  }
  std::unique_ptr<char[]> heapLine(new char[length]);
  FormatJson(heapLine.get(), length, time, level, tag, message, size);
  WriteAll(heapLine.get(), length);
}

void WriteMessage(sutl_LogLevel level, const char* tag, const char* message, size_t size) {
  if (logFormat.load(std::memory_order_relaxed) == sutl_LogFormat::kJson) {
    WriteJson(level, tag != nullptr ? tag : "", message, size);
  } else {
    WriteAll(message, size);
  }
}

}  // namespace

void sutl_SetLogLevel(sutl_LogLevel level) { logLevel.store(level, std::memory_order_relaxed); }

void sutl_SetLogFormat(sutl_LogFormat format) { logFormat.store(format, std::memory_order_relaxed); }

bool sutl_ParseLogLevel(const char* text, sutl_LogLevel* level) {
  for (int i = 0; i < kLevelCount; ++i) {
    if (strcmp(text, kLevelNames[i]) == 0) {
      *level = static_cast<sutl_LogLevel>(i);
      return true;
    }
  }
  return false;
}

bool sutl_ParseLogFormat(const char* text, sutl_LogFormat* format) {
  if (strcmp(text, "plain") == 0) {
    *format = sutl_LogFormat::kPlain;
  } else if (strcmp(text, "json") == 0) {
    *format = sutl_LogFormat::kJson;
  } else {
    return false;
  }
  return true;
}

void sutl_Log(sutl_LogLevel level, const char* tag, const char* format, ...) {
  if (static_cast<int>(level) > static_cast<int>(logLevel.load(std::memory_order_relaxed))) return;
  const int savedErrno = errno;
  char stackMessage[kStackLineBytes];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(stackMessage, sizeof stackMessage, format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < sizeof stackMessage) {
    WriteMessage(level, tag, stackMessage, static_cast<size_t>(length));
  } else if (length >= 0) {
    std::unique_ptr<char[]> heapMessage(new char[static_cast<size_t>(length) + 1]);
    vsnprintf(heapMessage.get(), static_cast<size_t>(length) + 1, format, again);
    WriteMessage(level, tag, heapMessage.get(), static_cast<size_t>(length));
  }
  va_end(again);
  errno = savedErrno;
}

void sutl_LogErrno(sutl_LogLevel level, const char* tag, const char* what) {
  sutl_Log(level, tag, "%s: %s\n", what, strerror(errno));
}

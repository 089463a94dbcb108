// Test support: a FIFO that a child process reads as its input while the test writes it, so that the
// child's input stays open, pauses and ends exactly when the test says.
#pragma once

#include <string>

class FifoWriter {
 public:
  // Makes the FIFO at path (Made() says whether that worked).
  explicit FifoWriter(const std::string& path);
  ~FifoWriter();
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  bool Made() const { return made; }
  const std::string& Path() const { return fifo; }
  // Opens the writing end once the child has opened the reading end; false when it has not within
  // timeoutSeconds.
  [[nodiscard]] bool Open(int timeoutSeconds);
  // Writes all of text, waiting while the child is behind; false when the child has gone.
  [[nodiscard]] bool Write(const std::string& text);
  // Ends the child's input.
  void Close();

 private:
  std::string fifo;
  bool made = false;
  int fd = -1;
};

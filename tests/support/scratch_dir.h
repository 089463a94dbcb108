// Test support: a fresh scratch directory under the system's temporary folder, removed with everything
// in it when the object goes out of scope, and free loopback ports for programs that need a port number
// before they start.
#pragma once

#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;
  // Creates the subdirectory name and returns its path.
  std::string MakeSubdir(const std::string& name) const;
  // Writes text to the file name and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, released).
int FreeLoopbackPort();
// count different such ports, all bound at the same time before they are released.
std::vector<int> FreeLoopbackPorts(int count);

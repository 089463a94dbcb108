// Test support: a fresh scratch directory under the system's temporary folder, removed with everything
// in it when the object goes out of scope (kept, and its path printed, when the test has failed and
// STAGER_TEST_KEEP_FAILED is set in the environment, to look at what its programs wrote), and leased ports for programs
// that need a port number before they start.
#pragma once

#include <string>
#include <vector>

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const;
  // Creates the subdirectory name and returns its path.
  std::string MakeSubdir(const std::string& name) const;
  // Writes text to the file name and returns its path.
  std::string WriteFile(const std::string& name, const std::string& text) const;

 private:
  std::string path;
};

// TCP ports leased to this test process for as long as the lease lives: free when leased, outside the
// range the kernel hands out for port 0 and for outgoing connections, and leased to no other test
// process at the same time (each lease holds an abstract local socket named after its port). A program
// can then be told such a port on its command line, and no other test takes it meanwhile; a port that
// nobody is told refuses connections.
class PortLease {
 public:
  explicit PortLease(int count = 1);
  ~PortLease();
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  int Port(int i = 0) const { return ports[static_cast<size_t>(i)]; }

 private:
  std::vector<int> ports;
  std::vector<int> locks;
};

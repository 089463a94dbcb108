// Test support: a small tmpfs mounted on a fresh folder of a scratch directory for as long as the object
// lives, for tests of what a program does when its disk is full. Mounting needs the right to mount
// (root in the test container); without it the object says why and the test skips.
#pragma once

#include <stddef.h>

#include <string>

#include "scratch_dir.h"

class TmpfsMount {
 public:
  // Mounts a tmpfs of bytes bytes on the folder name of dir.
  TmpfsMount(const ScratchDir& dir, const std::string& name, size_t bytes);
  // Unmounts it (lazily, should a file on it still be open).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool Mounted() const { return mounted; }
  // Gives the file system bytes bytes of room (more than it had: the disk is freed); whether it worked.
  bool Grow(size_t bytes);
  // Why the mount failed.
  const std::string& Error() const { return error; }
  const std::string& Path() const { return path; }

 private:
  std::string path;
  bool mounted = false;
  std::string error;
};

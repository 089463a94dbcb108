// Test support: a small tmpfs on a scratch folder.
#include "tmpfs_mount.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

// Mounts a size-limited tmpfs on a new subfolder, lets Grow raise the limit by remounting in
// place, which keeps the files, and detaches it at the end; dir must outlive the object, so that
// the unmount precedes its removal.
TmpfsMount::TmpfsMount(const ScratchDir& dir, const std::string& name, size_t bytes) : path(dir.MakeSubdir(name)) {
  const std::string options = "size=" + std::to_string(bytes);
  mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted) error = "cannot mount a tmpfs on " + path + ": " + strerror(errno);
}

bool TmpfsMount::Grow(size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
  if (mounted) umount2(path.c_str(), MNT_DETACH);
}

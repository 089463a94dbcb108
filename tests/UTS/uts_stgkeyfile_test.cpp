// Tests of the key file: the bytes written per key type, the index and references built for new keys,
// loading an earlier run's key file (round trips, repeats) and the aborts on missing or damaged files.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "int64_records.h"
#include "recovery_bytes.h"
#include "scratch_dir.h"
#include "stderr_capture.h"
#include "uts_stgkeyfile.h"

namespace {

// A spec with the given key type and one int64 value field.
class SpecFor {
 public:
  explicit SpecFor(int32_t keyType) : types{keyType, kTypeInt64} {
    spec.numFields = 2;
    spec.fieldTypes = types;
  }
  suts_tsspec spec{};

 private:
  int32_t types[2];
};

sutl_RawBytefield StringKey(const std::string& text) {
  sutl_RawBytefield key;
  key.Allocate(static_cast<int32_t>(text.size() + 1));
  memcpy(key.Data(), text.c_str(), text.size() + 1);
  return key;
}

std::string Bytes(const sutl_RawBytefield& key) {
  return std::string(reinterpret_cast<const char*>(key.Data()), static_cast<size_t>(key.length));
}

// A key-file record cut after its length.
std::string LengthOnly(int32_t length) { return HostBytes(length); }

// An organizer's key state: the index, the references and this run's key file in a scratch directory.
class KeyState {
 public:
  KeyState(const ScratchDir& dir, const std::string& name, const suts_tsspec& recordSpec)
      : path(dir.File(name)), spec(recordSpec), keyFile(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700)) {}
  ~KeyState() {
    suts_StgFreeKeyIndex(index, refs);
    close(keyFile);
  }

  // What the organizer thread does with a record's key: a known key is freed, a new one is filed.
  void See(sutl_RawBytefield key) {
    if (index.Find(key) != nullptr) {
      key.Free();
    } else {
      suts_StgAddKey(index, refs, keyFile, spec, key);
    }
  }

  std::vector<std::string> RefKeys() const {
    std::vector<std::string> keys;
    for (sutl_list_base_iter it = refs.First(); !it.AtEnd(); it.Forward()) {
      keys.push_back(Bytes(suts_StgKeyRefList::ValueOf(it).key));
    }
    return keys;
  }

  std::string path;
  const suts_tsspec& spec;
  int keyFile;
  suts_StgKeyIndex index;
  suts_StgKeyRefList refs;
};

TEST(StgKeyFileTest, StringKeysAreWrittenOnceInFirstSeenOrder) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  KeyState state(dir, "KeyFile", s.spec);
  for (const char* text : {"b", "a", "b"}) state.See(StringKey(text));
  EXPECT_EQ(ReadFileText(state.path), KeyRecord("b") + KeyRecord("a"));
  EXPECT_EQ(state.RefKeys(), (std::vector<std::string>{std::string("b\0", 2), std::string("a\0", 2)}));

  // Each reference shares its node's key bytes and leads to the set filed for it.
  for (sutl_list_base_iter it = state.refs.First(); !it.AtEnd(); it.Forward()) {
    const suts_StgKeyReference& ref = suts_StgKeyRefList::ValueOf(it);
    ASSERT_EQ(state.index.Find(ref.key), ref.node);
    EXPECT_NE(ref.node->value, nullptr);
    EXPECT_EQ(ref.node->value->pending, nullptr);
  }
}

TEST(StgKeyFileTest, HeapKeyReferenceSharesTheNodesBytes) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  KeyState state(dir, "KeyFile", s.spec);
  state.See(StringKey("a key longer than twelve"));
  const suts_StgKeyReference& ref = suts_StgKeyRefList::ValueOf(state.refs.First());
  EXPECT_EQ(ref.key.HeapBytes(), ref.node->key.HeapBytes());
  EXPECT_EQ(ReadFileText(state.path), KeyRecord("a key longer than twelve"));
}

TEST(StgKeyFileTest, FixedKeysArePlainValues) {
  ScratchDir dir;
  SpecFor s(kTypeInt64);
  KeyState state(dir, "KeyFile", s.spec);
  std::string expected;
  for (int64_t v : {7L, -1L, 7L, 1L << 40, 0L}) {
    state.See(Int64Field(v));
    if (v != 7 || expected.empty()) expected += std::string(reinterpret_cast<const char*>(&v), sizeof v);
  }
  EXPECT_EQ(ReadFileText(state.path).size(), 8u * 4);
  EXPECT_EQ(ReadFileText(state.path), expected);
}

// Loading an old key file rebuilds the references in file order and copies the records; a run that
// started from an old key file writes one that reads back the same way again.
TEST(StgKeyFileTest, LoadingRoundTripsThroughTwoRestarts) {
  struct Case {
    int32_t type;
    std::vector<std::string> keys;  // stored bytes
  };
  std::vector<Case> cases = {
      {kTypeString64,
       {std::string("zeta\0", 5), std::string("a much longer series key name\0", 30), std::string("\0", 1),
        std::string("b\0", 2)}},
      {kTypeInt32, {std::string("\1\0\0\0", 4), std::string("\xff\xff\xff\xff", 4)}},
      {kTypeFloat64, {std::string("\0\0\0\0\0\0\xf0\x3f", 8), std::string(8, '\0')}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    SpecFor s(c.type);
    std::string first = dir.MakeSubdir("first");
    std::string second = dir.MakeSubdir("second");
    std::string third = dir.MakeSubdir("third");
    {
      KeyState run(dir, "first/KeyFile", s.spec);
      for (const std::string& bytes : c.keys) {
        sutl_RawBytefield key;
        key.Allocate(static_cast<int32_t>(bytes.size()));
        memcpy(key.Data(), bytes.data(), bytes.size());
        run.See(key);
      }
    }
    std::string original = ReadFileText(first + "/KeyFile");
    KeyState restarted(dir, "second/KeyFile", s.spec);
    suts_StgLoadKeyFile(s.spec, first.c_str(), restarted.keyFile, restarted.index, restarted.refs);
    EXPECT_EQ(restarted.RefKeys(), c.keys) << "type " << c.type;
    EXPECT_EQ(ReadFileText(restarted.path), original);

    KeyState again(dir, "third/KeyFile", s.spec);
    suts_StgLoadKeyFile(s.spec, second.c_str(), again.keyFile, again.index, again.refs);
    EXPECT_EQ(again.RefKeys(), c.keys);
    EXPECT_EQ(ReadFileText(again.path), original);
  }
}

TEST(StgKeyFileTest, EmptyOldKeyFileAddsNothing) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  dir.WriteFile("old/KeyFile", "");
  KeyState state(dir, "KeyFile", s.spec);
  StderrCapture capture;
  suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs);
  EXPECT_EQ(capture.Take(), "");
  EXPECT_TRUE(state.index.IsEmpty());
  EXPECT_TRUE(state.refs.IsEmpty());
  EXPECT_EQ(ReadFileText(state.path), "");
}

TEST(StgKeyFileTest, RepeatedKeyInOldFileIsKeptOnceAndReported) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  std::string longKey = "a key longer than twelve";
  dir.WriteFile("old/KeyFile",
                KeyRecord("b") + KeyRecord(longKey) + KeyRecord("b") + KeyRecord("a") + KeyRecord(longKey));
  KeyState state(dir, "KeyFile", s.spec);
  std::string err = StderrOf([&] { suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs); });
  EXPECT_EQ(state.RefKeys(),
            (std::vector<std::string>{std::string("b\0", 2), longKey + std::string(1, '\0'), std::string("a\0", 2)}));
  EXPECT_EQ(ReadFileText(state.path), KeyRecord("b") + KeyRecord(longKey) + KeyRecord("a"));
  EXPECT_NE(err.find("2 repeated keys skipped"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(StgKeyFileTest, OldKeyFileIsClosedAfterReading) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  dir.WriteFile("old/KeyFile", KeyRecord("b"));
  KeyState state(dir, "KeyFile", s.spec);
  int before = dup(0);
  close(before);
  suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs);
  int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);  // the lowest free descriptor is free again
}

// A key file whose last record was cut (a crash or a full disk in the middle of its write): the keys
// before it are filed and copied, the cut record is dropped with one warning naming the file, the
// offset and the bytes dropped, and the load goes on.
TEST(StgKeyFileTest, CutLastRecordIsDroppedWithOneWarning) {
  struct Case {
    const char* what;
    int32_t type;
    std::string content;
    std::vector<std::string> keys;  // stored bytes of the keys filed
    std::string warning;            // the bytes dropped, and where
  };
  const std::string one = std::string("\1\0\0\0", 4);
  std::vector<Case> cases = {
      {"string cut inside the length",
       kTypeString64,
       KeyRecord("b") + std::string("\2\0", 2),
       {std::string("b\0", 2)},
       "2 bytes at offset 6 dropped"},
      {"string cut inside the bytes",
       kTypeString64,
       KeyRecord("b") + LengthOnly(6) + "abc",
       {std::string("b\0", 2)},
       "7 bytes at offset 6 dropped"},
      {"string cut before its NUL",
       kTypeString64,
       KeyRecord("b") + LengthOnly(4) + "abc",
       {std::string("b\0", 2)},
       "7 bytes at offset 6 dropped"},
      {"length only", kTypeString64, LengthOnly(9), {}, "4 bytes at offset 0 dropped"},
      {"length beyond the file", kTypeString64, LengthOnly(0x7fffffff) + "b", {}, "5 bytes at offset 0 dropped"},
      {"int32 cut", kTypeInt32, one + std::string("\2\0", 2), {one}, "2 bytes at offset 4 dropped"},
      {"int64 cut", kTypeInt64, std::string(12, '\1'), {std::string(8, '\1')}, "4 bytes at offset 8 dropped"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    SpecFor s(c.type);
    std::string old = dir.MakeSubdir("old");
    dir.WriteFile("old/KeyFile", c.content);
    KeyState state(dir, "KeyFile", s.spec);
    std::string err =
        StderrOf([&] { suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs); });
    EXPECT_EQ(state.RefKeys(), c.keys) << c.what;
    std::string copied;
    for (const std::string& key : c.keys)
      copied += c.type == kTypeString64 ? LengthOnly(static_cast<int32_t>(key.size())) + key : key;
    EXPECT_EQ(ReadFileText(state.path), copied) << c.what;
    EXPECT_EQ(err, "WARNING: Recovery keyfile " + old + "/KeyFile ends inside its last key record: " + c.warning + "\n")
        << c.what;
  }
}

// Damage before the last record (or a record no cut write can leave): the report and an abort.
TEST(StgKeyFileDeathTest, DamagedOldKeyFileAborts) {
  struct Case {
    const char* what;
    int32_t type;
    std::string content;
  };
  std::vector<Case> cases = {
      {"negative length", kTypeString64, LengthOnly(-2) + "b"},
      {"zero length", kTypeString64, LengthOnly(0)},
      {"zero length before the last record", kTypeString64, KeyRecord("a") + LengthOnly(0) + KeyRecord("b")},
      {"no NUL", kTypeString64, LengthOnly(2) + "ab"},
      {"NUL before the last byte", kTypeString64, LengthOnly(3) + std::string("a\0b", 3)},
      {"length beyond the file over a later record", kTypeString64, LengthOnly(100) + KeyRecord("b")},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    SpecFor s(c.type);
    std::string old = dir.MakeSubdir("old");
    dir.WriteFile("old/KeyFile", c.content);
    KeyState state(dir, "KeyFile", s.spec);
    EXPECT_EXIT(suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs),
                ::testing::KilledBySignal(SIGABRT), "Corrupt Recovery Keyfile!")
        << c.what;
  }
}

// An old key file that cannot be used at all is named, with the system's reason, before the abort.
TEST(StgKeyFileDeathTest, MissingOrUnreadableOldKeyFileIsNamed) {
  struct Case {
    const char* what;
    bool directory;  // KeyFile is a directory instead of a file; else it is missing
    std::string report;
  };
  std::vector<Case> cases = {
      {"missing", false, "cannot be opened: No such file or directory\n"},
      {"a directory", true, "cannot be read: Is a directory\n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    SpecFor s(kTypeString64);
    std::string old = dir.MakeSubdir("old");
    if (c.directory) dir.MakeSubdir("old/KeyFile");
    KeyState state(dir, "KeyFile", s.spec);
    EXPECT_EXIT(suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs),
                ::testing::KilledBySignal(SIGABRT),
                "Recovery keyfile " + old + "/KeyFile " + c.report + "Corrupt Recovery Keyfile!\n")
        << c.what;
  }
}

// A key record that cannot be written whole ends the process loudly, as a failed log write does.
TEST(StgKeyFileDeathTest, FailedKeyWriteEndsTheProcess) {
  SpecFor s(kTypeString64);
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  sutl_RawBytefield key = StringKey("b");
  EXPECT_EXIT(suts_StgAppendKeyRecord(full, s.spec, key), ::testing::KilledBySignal(SIGINT),
              "sutl_FileWrite error: [^\n]*No space left on device.*Keyfile write incomplete");
  close(full);
}

// Each record goes out in one write: written to a datagram socket, each record is one datagram.
TEST(StgKeyFileTest, EachRecordIsOneWrite) {
  SpecFor s(kTypeString64);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0);
  std::string longText(300, 'k');
  for (const std::string& text : {std::string("b"), longText}) {
    sutl_RawBytefield key = StringKey(text);
    suts_StgAppendKeyRecord(ends[1], s.spec, key);
    key.Free();
    std::string expected = KeyRecord(text);
    std::string got(expected.size() + 1, '\0');
    ASSERT_EQ(read(ends[0], &got[0], got.size()), static_cast<ssize_t>(expected.size())) << text.size();
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
  }
  close(ends[0]);
  close(ends[1]);
}

}  // namespace

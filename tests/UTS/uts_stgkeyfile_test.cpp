// Tests of the key file: the bytes written per key type, the index and references built for new keys,
// loading an earlier run's key file (round trips, repeats) and the aborts on missing or damaged files.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "scratch_dir.h"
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

sutl_RawBytefield Int64Key(int64_t v) {
  sutl_RawBytefield key;
  key.Allocate(sizeof v);
  memcpy(key.Data(), &v, sizeof v);
  return key;
}

std::string Bytes(const sutl_RawBytefield& key) {
  return std::string(reinterpret_cast<const char*>(key.Data()), static_cast<size_t>(key.length));
}

// The key-file record of a string64 key, built by hand: host-order length, then the bytes and the NUL.
std::string StringRecord(const std::string& text) {
  int32_t length = static_cast<int32_t>(text.size() + 1);
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + text + std::string(1, '\0');
}

std::string LengthOnly(int32_t length) { return std::string(reinterpret_cast<const char*>(&length), sizeof length); }

// An organizer's key state: the index, the references and this run's key file in a scratch directory.
class KeyState {
 public:
  KeyState(const ScratchDir& dir, const std::string& name, const suts_tsspec& spec)
      : path(dir.File(name)), spec(spec), keyFile(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700)) {}
  ~KeyState() {
    suts_StgFreeKeyIndex(index);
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
  EXPECT_EQ(ReadFileText(state.path), StringRecord("b") + StringRecord("a"));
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
  EXPECT_EQ(ReadFileText(state.path), StringRecord("a key longer than twelve"));
}

TEST(StgKeyFileTest, FixedKeysArePlainValues) {
  ScratchDir dir;
  SpecFor s(kTypeInt64);
  KeyState state(dir, "KeyFile", s.spec);
  std::string expected;
  for (int64_t v : {7L, -1L, 7L, 1L << 40, 0L}) {
    state.See(Int64Key(v));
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
    std::vector<std::string> keys;   // stored bytes
  };
  std::vector<Case> cases = {
      {kTypeString64, {std::string("zeta\0", 5), std::string("a much longer series key name\0", 30),
                       std::string("\0", 1), std::string("b\0", 2)}},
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
  ::testing::internal::CaptureStderr();
  suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(state.index.IsEmpty());
  EXPECT_TRUE(state.refs.IsEmpty());
  EXPECT_EQ(ReadFileText(state.path), "");
}

TEST(StgKeyFileTest, RepeatedKeyInOldFileIsKeptOnceAndReported) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  std::string longKey = "a key longer than twelve";
  dir.WriteFile("old/KeyFile", StringRecord("b") + StringRecord(longKey) + StringRecord("b") +
                                   StringRecord("a") + StringRecord(longKey));
  KeyState state(dir, "KeyFile", s.spec);
  ::testing::internal::CaptureStderr();
  suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state.RefKeys(), (std::vector<std::string>{std::string("b\0", 2), longKey + std::string(1, '\0'),
                                                       std::string("a\0", 2)}));
  EXPECT_EQ(ReadFileText(state.path), StringRecord("b") + StringRecord(longKey) + StringRecord("a"));
  EXPECT_NE(err.find("2 repeated keys skipped"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(StgKeyFileTest, OldKeyFileIsClosedAfterReading) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  dir.WriteFile("old/KeyFile", StringRecord("b"));
  KeyState state(dir, "KeyFile", s.spec);
  int before = dup(0);
  close(before);
  suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs);
  int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);   // the lowest free descriptor is free again
}

// Damaged old key files: the report and an abort, for every way a record can be cut or malformed.
TEST(StgKeyFileDeathTest, DamagedOldKeyFileAborts) {
  struct Case {
    const char* what;
    int32_t type;
    std::string content;
  };
  std::vector<Case> cases = {
      {"string cut inside the length", kTypeString64, StringRecord("b") + "\2\0"},
      {"string cut inside the bytes", kTypeString64, StringRecord("b") + LengthOnly(6) + "abc"},
      {"negative length", kTypeString64, LengthOnly(-2) + "b"},
      {"length beyond the file", kTypeString64, LengthOnly(0x7fffffff) + "b"},
      {"zero length", kTypeString64, LengthOnly(0)},
      {"no NUL", kTypeString64, LengthOnly(2) + "ab"},
      {"NUL before the last byte", kTypeString64, LengthOnly(3) + std::string("a\0b", 3)},
      {"int32 cut", kTypeInt32, std::string("\1\0\0\0\2\0", 6)},
      {"int64 cut", kTypeInt64, std::string(12, '\1')},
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

TEST(StgKeyFileDeathTest, MissingOldKeyFileAborts) {
  ScratchDir dir;
  SpecFor s(kTypeString64);
  std::string old = dir.MakeSubdir("old");
  KeyState state(dir, "KeyFile", s.spec);
  EXPECT_EXIT(suts_StgLoadKeyFile(s.spec, old.c_str(), state.keyFile, state.index, state.refs),
              ::testing::KilledBySignal(SIGABRT), "sutl_FileRead error: [^\n]*\nCorrupt Recovery Keyfile!\n");
}

}  // namespace

// Loading spec files: the grammar, the three results and their messages, and Clear.
#include "uts_tsspec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "stderr_capture.h"

namespace {

// Runs spec texts through suts_tsspec::Init and compares the result code, the loaded fields and
// the exact text on standard error. Load does one whole cycle on a fresh spec and hands back
// copies, so the grammar tests compare plain values and own nothing. The SpecFileLoad tests keep
// one suts_tsspec across several calls instead, because they check what a later Init or Clear does
// to contents already there.
struct LoadedSpec {
  int result;
  std::string name;  // "" when specName is null
  std::vector<int32_t> types;
  std::vector<std::string> names;
  std::string stderrText;
};

LoadedSpec Load(const std::string& path) {
  // The braces zero the struct, so Init and Clear start from null pointers and a field count of 0.
  suts_tsspec spec{};
  // Capturing has to start before Init, or the message would go to the real standard error and
  // stderrText would miss it.
  StderrCapture capture;
  LoadedSpec out;
  out.result = spec.Init(path.c_str());
  out.stderrText = capture.Take();
  // A failed load leaves specName null, and building a std::string from a null pointer is
  // undefined, so name then stays "".
  if (spec.specName != nullptr) out.name = spec.specName;
  for (int32_t i = 0; i < spec.numFields; ++i) {
    out.types.push_back(spec.fieldTypes[i]);
    out.names.push_back(spec.fieldNames[i]);
  }
  // Clear comes last because the loop above still reads the arrays it releases; out holds its own
  // copies by then.
  spec.Clear();
  return out;
}

struct GrammarCase {
  const char* label;
  std::string text;
  int result;
  std::string name;
  std::vector<int32_t> types;
  std::vector<std::string> names;
  std::string message;
};

// Each failing row expects an empty name and no fields, even where valid tokens came before the
// fault. In "s int32 a int321 b" the name and the pair int32/a are read first, then int321 fails
// and both are dropped. An unpaired type word counts as incomplete, while an unknown type word is
// a bad file.
TEST(SpecFileGrammar, TableOfFiles) {
  const std::string incomplete = "ERROR suts_tspec: Incomplete spec file!\n";
  const std::vector<GrammarCase> cases = {
      {"four lines",
       "trades\nint64 id\nfloat64 price\nstring64 venue\n",
       kSpecLoaded,
       "trades",
       {kTypeInt64, kTypeFloat64, kTypeString64},
       {"id", "price", "venue"},
       ""},
      {"mixed delimiters",
       "  trades\t\tint64\r\n  id   float64\tprice\r\rstring64 \n venue",
       kSpecLoaded,
       "trades",
       {kTypeInt64, kTypeFloat64, kTypeString64},
       {"id", "price", "venue"},
       ""},
      {"pair split over lines, pairs sharing a line",
       "s\nint32\nk int64 a float64 b\n",
       kSpecLoaded,
       "s",
       {kTypeInt32, kTypeInt64, kTypeFloat64},
       {"k", "a", "b"},
       ""},
      {"name only", "lonely\n", kSpecLoaded, "lonely", {}, {}, ""},
      {"no final line feed", "s string64 k", kSpecLoaded, "s", {kTypeString64}, {"k"}, ""},
      {"type word without its name", "s int32 k int64", kSpecIncompleteFile, "", {}, {}, incomplete},
      {"empty file", "", kSpecIncompleteFile, "", {}, {}, incomplete},
      {"only delimiters", " \t\r\n \n", kSpecIncompleteFile, "", {}, {}, incomplete},
      {"capitals", "s INT32 k", kSpecBadFile, "", {}, {}, "ERROR suts_tspec: Syntax, bad type INT32\n"},
      {"prefix of a type word", "s string k", kSpecBadFile, "", {}, {}, "ERROR suts_tspec: Syntax, bad type string\n"},
      {"extension of a type word",
       "s int32 a int321 b",
       kSpecBadFile,
       "",
       {},
       {},
       "ERROR suts_tspec: Syntax, bad type int321\n"},
  };
  ScratchDir dir;
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.label);
    LoadedSpec got = Load(dir.WriteFile("spec", c.text));
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.name, c.name);
    EXPECT_EQ(got.types, c.types);
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.stderrText, c.message);
  }
}

TEST(SpecFileGrammar, LineIsTokenizedInPiecesOf3999Characters) {
  ScratchDir dir;
  // 3999 is the longest piece the loader tokenizes at once, so this name fills the first piece
  // exactly; the two tests below add text directly after it, with no delimiter.
  const std::string longName(3999, 'n');
  // The first piece ends after 3999 characters, so "int32" starts a token of its own in the second.
  LoadedSpec got = Load(dir.WriteFile("spec", longName + "int32 k\n"));
  EXPECT_EQ(got.result, kSpecLoaded);
  EXPECT_EQ(got.name, longName);
  EXPECT_EQ(got.types, std::vector<int32_t>{kTypeInt32});
  EXPECT_EQ(got.names, std::vector<std::string>{"k"});

  // A 4000-character token is read as two: its last character lands in the type position.
  got = Load(dir.WriteFile("spec", longName + "x int32 k\n"));
  // The second piece is "x int32 k", so x is taken as a type and int32 would have been its field
  // name.
  EXPECT_EQ(got.result, kSpecBadFile);
  EXPECT_EQ(got.stderrText, "ERROR suts_tspec: Syntax, bad type x\n");
}

TEST(SpecFileLoad, MissingFileLeavesTheSpecAsItWas) {
  ScratchDir dir;
  suts_tsspec spec{};
  ASSERT_EQ(spec.Init(dir.WriteFile("spec", "s int32 k\n").c_str()), kSpecLoaded);
  // Started after the successful load, so the text compared below comes from the second Init
  // alone.
  StderrCapture capture;
  std::string missing = dir.File("missing");
  // An unopenable file gives the same code as a syntax error, but here the earlier contents
  // survive, whereas a syntax error empties the spec. The code alone doesn't tell a caller which
  // happened.
  EXPECT_EQ(spec.Init(missing.c_str()), kSpecBadFile);
  EXPECT_EQ(capture.Take(), "ERROR suts_tspec: Cannot open specfile " + missing + "\n");
  ASSERT_EQ(spec.numFields, 1);
  EXPECT_STREQ(spec.specName, "s");
  EXPECT_STREQ(spec.fieldNames[0], "k");
  spec.Clear();
}

TEST(SpecFileLoad, ReloadReplacesAndFailedLoadEmpties) {
  ScratchDir dir;
  suts_tsspec spec{};
  ASSERT_EQ(spec.Init(dir.WriteFile("a", "a string64 k int32 v\n").c_str()), kSpecLoaded);
  // No Clear in between: Init itself must drop the two fields of "a", leaving one.
  ASSERT_EQ(spec.Init(dir.WriteFile("b", "b float64 x\n").c_str()), kSpecLoaded);
  EXPECT_STREQ(spec.specName, "b");
  ASSERT_EQ(spec.numFields, 1);
  EXPECT_EQ(spec.fieldTypes[0], kTypeFloat64);

  // The load fails at bogus, after the name and one good pair. Neither those nor the contents of
  // "b" may remain. StderrOf keeps the expected message out of the test output.
  StderrOf([&] { EXPECT_EQ(spec.Init(dir.WriteFile("c", "c int32 k bogus v\n").c_str()), kSpecBadFile); });
  EXPECT_EQ(spec.specName, nullptr);
  EXPECT_EQ(spec.numFields, 0);
  EXPECT_EQ(spec.fieldTypes, nullptr);
  EXPECT_EQ(spec.fieldNames, nullptr);
}

TEST(SpecFileLoad, ClearOnEmptyAndTwiceFreesNothingTwice) {
  ScratchDir dir;
  suts_tsspec spec{};
  // Clear must accept a spec that was never loaded.
  spec.Clear();
  ASSERT_EQ(spec.Init(dir.WriteFile("spec", "s string64 k int64 a\n").c_str()), kSpecLoaded);
  spec.Clear();
  spec.Clear();  // a double free here fails under the address sanitizer
  EXPECT_EQ(spec.specName, nullptr);
  EXPECT_EQ(spec.numFields, 0);
  EXPECT_EQ(spec.fieldTypes, nullptr);
  EXPECT_EQ(spec.fieldNames, nullptr);
}

}  // namespace

// Loading a record specification from its spec file: a token stream of the spec's name followed by
// pairs of type word and field name. A load either fills the whole spec or leaves it empty.
#include "uts_tsspec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utl_assert.h"
#include "utl_listbase.h"
#include "utl_log.h"

namespace {

// fgets reads at most this many bytes minus one; a longer line arrives in pieces, each tokenized alone.
constexpr int kLinePieceBytes = 4000;
constexpr const char* kDelimiters = " \t\r\n";

// Where the token machine stands; the state carries over from one line piece to the next.
enum ParseState {
  kExpectName = 0,       // nothing read yet: the next token is the spec's own name
  kExpectTypeOrEnd = 1,  // the next token is a type word, or the file may end here
  kExpectFieldName = 2,  // a type word was read: the next token is that field's name
};

struct TypeWord {
  const char* word;
  int32_t code;
};
// Compared in this order, whole token, case-sensitive.
constexpr TypeWord kTypeWords[] = {
    {"string64", kTypeString64}, {"int32", kTypeInt32}, {"int64", kTypeInt64}, {"float64", kTypeFloat64}};

// The type code of a type word, or 0 when the token is not one.
int32_t TypeCodeOf(const char* token) {
  for (const TypeWord& t : kTypeWords) {
    if (strcmp(token, t.word) == 0) return t.code;
  }
  return 0;
}

// The fields read so far, in file order, until they move into the spec's arrays.
struct PendingFields {
  sutl_LIST<int32_t> types;
  sutl_LIST<char*> names;  // owns its strings until they move into fieldNames

  void FreeNames() {
    for (sutl_list_base_iter it = names.First(); !it.AtEnd(); it.Forward()) {
      free(sutl_LIST<char*>::ValueOf(it));
    }
  }
};

}  // namespace

void suts_tsspec::Clear() {
  if (fieldNames != nullptr) {
    for (int32_t i = 0; i < numFields; ++i) free(fieldNames[i]);
  }
  free(fieldTypes);
  free(fieldNames);
  free(specName);
  specName = nullptr;
  numFields = 0;
  fieldTypes = nullptr;
  fieldNames = nullptr;
}

int suts_tsspec::Init(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "ERROR suts_tspec: Cannot open specfile %s\n", path);
    return kSpecBadFile;
  }
  Clear();

  PendingFields pending;
  ParseState state = kExpectName;
  char piece[kLinePieceBytes];
  while (fgets(piece, sizeof piece, file) != nullptr) {
    char* cursor = piece + strspn(piece, kDelimiters);
    while (*cursor != '\0') {
      char* token = cursor;
      cursor += strcspn(cursor, kDelimiters);
      if (*cursor != '\0') {
        *cursor++ = '\0';
        cursor += strspn(cursor, kDelimiters);
      }
      switch (state) {
        case kExpectName:
          specName = strdup(token);
          state = kExpectTypeOrEnd;
          break;
        case kExpectTypeOrEnd: {
          int32_t code = TypeCodeOf(token);
          if (code == 0) {
            sutl_Log(sutl_LogLevel::kError, "TMain", "ERROR suts_tspec: Syntax, bad type %s\n", token);
            pending.FreeNames();
            fclose(file);
            Clear();
            return kSpecBadFile;
          }
          pending.types.Append(code);
          state = kExpectFieldName;
          break;
        }
        case kExpectFieldName:
          pending.names.Append(strdup(token));
          ++numFields;
          state = kExpectTypeOrEnd;
          break;
      }
    }
  }
  fclose(file);

  if (state != kExpectTypeOrEnd) {
    sutl_Log(sutl_LogLevel::kError, "TMain", "ERROR suts_tspec: Incomplete spec file!\n");
    pending.FreeNames();
    Clear();
    return kSpecIncompleteFile;
  }

  SUTL_ASSERT(pending.types.Size() == numFields && pending.names.Size() == numFields, "ERROR, bad spec file!\n");
  if (numFields > 0) {
    fieldTypes = static_cast<int32_t*>(malloc(sizeof(int32_t) * numFields));
    fieldNames = static_cast<char**>(malloc(sizeof(char*) * numFields));
    int32_t i = 0;
    for (sutl_list_base_iter it = pending.types.First(); !it.AtEnd(); it.Forward()) {
      fieldTypes[i++] = sutl_LIST<int32_t>::ValueOf(it);
    }
    i = 0;
    for (sutl_list_base_iter it = pending.names.First(); !it.AtEnd(); it.Forward()) {
      fieldNames[i++] = sutl_LIST<char*>::ValueOf(it);
    }
  }
  // The list nodes go with `pending`; the name strings now belong to fieldNames.
  return kSpecLoaded;
}

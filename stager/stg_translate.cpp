// Field translation from wire form to stored form. Every length is checked against the bytes the byte
// field still holds before anything is read, and a string is stored only when it is well formed.
#include "stg_translate.h"

#include <stdlib.h>
#include <string.h>

#include "utl_assert.h"
#include "uts_wire.h"
#include "uts_wirenumber.h"

namespace {

// Strings of fewer bytes than this are staged in a local buffer, longer ones in a temporary heap array.
constexpr int32_t kStagingBytes = 1024;

template <class Field>
suts_FieldResult TranslateString(Field& field, sutl_RawBytefield& out) {
  if (field.numBytes < kWireStringLengthBytes) return kFieldPastEnd;
  int32_t length = static_cast<int32_t>(field.GetBE32());
  if (length < 0) return kFieldNegativeLength;
  if (length > field.numBytes) return kFieldPastEnd;
  if (length == 0) return kFieldMalformedString;

  unsigned char local[kStagingBytes];
  unsigned char* staging = length < kStagingBytes ? local : static_cast<unsigned char*>(malloc(length + 1));
  field.GetBytes(staging, length);
  // Well formed: the first NUL is the last of the L bytes.
  bool wellFormed = memchr(staging, 0, length) == staging + length - 1;
  if (wellFormed) {
    out.Allocate(length);
    memcpy(out.Data(), staging, length);
  }
  if (staging != local) free(staging);
  return wellFormed ? kFieldTranslated : kFieldMalformedString;
}

}  // namespace

template <class Field>
suts_FieldResult suts_TranslateSpecFieldChecked(Field& field, const suts_tsspec& spec, int index,
                                                sutl_RawBytefield& out) {
  out.length = 0;
  switch (spec.fieldTypes[index]) {
    case kTypeString64: return TranslateString(field, out);
    case kTypeInt32:
    case kTypeInt64:
    case kTypeFloat64:
      return suts_ReadWireNumber(field, spec.fieldTypes[index], out) ? kFieldTranslated : kFieldPastEnd;
    default: SUTL_INTERNAL_ERROR("ERROR, bad specfield\n");
  }
}

template suts_FieldResult suts_TranslateSpecFieldChecked(sutl_NetorderByteField&, const suts_tsspec&, int,
                                                         sutl_RawBytefield&);
template suts_FieldResult suts_TranslateSpecFieldChecked(sutl_FrameBytes&, const suts_tsspec&, int, sutl_RawBytefield&);

sutl_RawBytefield suts_TranslateSpecField(sutl_NetorderByteField& field, const suts_tsspec& spec, int index) {
  sutl_RawBytefield out{};
  suts_TranslateSpecFieldChecked(field, spec, index, out);
  return out;
}

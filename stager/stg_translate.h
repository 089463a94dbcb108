// Field translation: one field of a received record from its wire form (big-endian, in a byte field) to
// its stored form (host order, a raw byte field); a "string64" is stored only when it ends in its one NUL.
#pragma once

#include "utl_bytefield.h"
#include "utl_tcpframe.h"
#include "uts_tsspec.h"

// Results of suts_TranslateSpecFieldChecked.
enum suts_FieldResult {
  // The field was translated into `out`; its wire bytes are consumed.
  kFieldTranslated = 0,
  // A "string64" whose L bytes are not one string and its NUL (L is 0, the L bytes hold no NUL, or a NUL
  // comes before the last of them). The length and the L bytes are consumed, so reading can go on with
  // the next field; `out` is empty.
  kFieldMalformedString = 1,
  // The field's wire form needs more bytes than the byte field still holds (fewer than 4 or 8 bytes of a
  // number or a string length, or a string length L above what remains). Nothing past numBytes is read;
  // what follows cannot be decoded. `out` is empty.
  kFieldPastEnd = 2,
  // A "string64" with a negative length L: where the next field starts is unknown, so what follows
  // cannot be decoded. The 4 length bytes are consumed; `out` is empty.
  kFieldNegativeLength = 3,
};

// Translates field `index` (0 .. numFields-1, not tested) of `spec` from `field`, which is in its read
// phase, and never reads beyond field.numBytes. On kFieldTranslated `out` holds the stored form and a
// heap array (length above 12) belongs to the caller; on every other result `out` is empty (length 0)
// and owns nothing. A type code other than the four ends the process with an internal error. Strings
// shorter than 1024 bytes are staged on the stack; the result's heap array is the only allocation for a
// well-formed field of that size.
// Field is a sutl_NetorderByteField or a received sutl_FrameBytes (the receiver's), with the same result.
template <class Field>
suts_FieldResult suts_TranslateSpecFieldChecked(Field& field, const suts_tsspec& spec, int index,
                                                sutl_RawBytefield& out);
extern template suts_FieldResult suts_TranslateSpecFieldChecked(sutl_NetorderByteField&, const suts_tsspec&, int,
                                                                sutl_RawBytefield&);
extern template suts_FieldResult suts_TranslateSpecFieldChecked(sutl_FrameBytes&, const suts_tsspec&, int,
                                                                sutl_RawBytefield&);

// The same translation for callers that only need the value: returns the stored form, or an empty
// field (length 0, which no well-formed field has) when the checked form refuses the field.
sutl_RawBytefield suts_TranslateSpecField(sutl_NetorderByteField& field, const suts_tsspec& spec, int index);

#pragma once
// The merge of the host's default PIN-complexity settings into the record stored on the card
// (CBaseToken::WritePINsComplexity2): every field of `setting` that is all ones (0xFF, 0xFFFF,
// 0xFFFFFFFF: not set) leaves the stored value; any other value replaces it within the limits
// the card accepts.
#include "services/EnvServices.h"

// A caller's complexity record of `len` bytes as a whole 152-byte record: the given bytes and,
// for a record of an older version, the defaults of the fields that version lacks (bytes 82 and
// 83 always 0). ckeArgumentsBad for a null record, one too short for its version's fields or
// without a version.
void CompletePINsComplexity(const unsigned char* caller, unsigned long len,
                            PINsComplexityStruct& record);

void MergePINsComplexity(PINsComplexityStruct& current, const PINsComplexityStruct& setting);

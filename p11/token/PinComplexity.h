#pragma once
// The merge of the host's default PIN-complexity settings into the record stored on the card
// (CBaseToken::WritePINsComplexity2): every field of `setting` that is all ones (0xFF, 0xFFFF,
// 0xFFFFFFFF: not set) leaves the stored value; any other value replaces it within the limits
// the card accepts.
#include "services/EnvServices.h"

void MergePINsComplexity(PINsComplexityStruct& current, const PINsComplexityStruct& setting);

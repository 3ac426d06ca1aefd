#pragma once
// The image of a token object's card file: a 7-byte header, the object's attribute records (the
// object hash first) and a 4-byte object cache counter. The CBaseToken operations on object files
// are built on these functions; none of them talks to the card.
//
// Attribute record (big-endian): 2-byte type (bit 15 marks a vendor type), the flag byte, the
// 2-byte value length L, the L value bytes, then 0xFF padding up to the room the attribute
// reserves (never after a CK_ULONG-valued attribute, whose value is always 4 bytes).
#include <cstddef>

#include "objects/PKCSObject.h"

namespace ObjectFileImage {

// Bytes in front of the first record and behind the last one.
constexpr unsigned long kHeaderSize = 7;
constexpr unsigned long kCounterSize = 4;
constexpr unsigned long kRecordHeaderSize = 5;
// Where the object hash's 20-byte value lies in the image.
constexpr unsigned long kHashValueOffset = kHeaderSize + kRecordHeaderSize;
constexpr unsigned long kHashLength = 20;
constexpr unsigned long kMaxFileSize = 0xFFFF;

// Byte 0 of an object file, its mark: 0 for a complete object, anything else while a writer is
// at work on it (readers of every version hide or repair a file that is not 0). The value says
// which writer: an update (1, also what a creation wrote before the values below), the creation
// of a private or secret key, or of a public key whose partner lies elsewhere (2, cleared last:
// the key is made when it is 0), a deletion (3: the object is gone), the public half of a key
// pair whose private half is the file of index (mark & 0x7F) in the private DF (the pair is made
// once that file is 0, which the generation writes before this one).
constexpr unsigned char kMarkValid = 0x00;
constexpr unsigned char kMarkChanging = 0x01;
constexpr unsigned char kMarkCreating = 0x02;
constexpr unsigned char kMarkDeleting = 0x03;
constexpr unsigned char kMarkPairLink = 0x80;

// Attributes that never get a record: the file name, CKA_ALWAYS_AUTHENTICATE and the RSA private
// components; CKA_MODULUS and CKA_PUBLIC_EXPONENT only while their store-in-file flag is set.
bool IsStored(const CAttribute& attribute);

// Appends the record of attribute at *offset (advanced past it); blankValue writes zeros in place
// of the value. A value the object does not release (sensitive) is written as 0xFF bytes.
// ckeGeneralError when the record does not fit below bufSize or a length exceeds 0xFFFF.
void StoreRecord(const IPKCSObject& obj, const CAttribute& attribute, unsigned char* buf,
                 unsigned long* offset, unsigned long bufSize, bool blankValue);

// Reads the record at *offset into the object's attribute of that type and moves *offset past the
// record and its padding. A truncated record, a type the object lacks or a CK_ULONG-valued record
// whose length is not 4 is ckeGeneralError, with nothing read past bufSize.
void RestoreRecord(IPKCSObject& obj, const unsigned char* buf, unsigned long* offset,
                   unsigned long bufSize);

// Room for all records of the object; ckeGeneralError above 0xFFFF.
unsigned long RecordsSize(const IPKCSObject& obj);

// Builds the whole file image of obj as file fileId into buf (capacity *bufLen; *bufLen = the
// image size, or 0 when the image does not fit and nothing is written). The buffer is zeroed
// first, so the unused bytes before the counter are zeros. The object must carry version data.
void Dump(unsigned short fileId, const IPKCSObject& obj, unsigned char* buf,
          unsigned short* bufLen);

// The end of the record area that an object file of `read` bytes declares (bytes 4-5), which is
// also where its counter lies; ckeFunctionFailed when the file is shorter than its header or
// declares an end inside it.
unsigned long DeclaredEnd(const unsigned char* file, unsigned long read);

// Reads the records of an object file of `read` bytes into obj (as many as byte 6 says, from
// offset 7). Nothing past the declared end or past the bytes read is parsed: a record that runs
// beyond either is ckeGeneralError, as is every record RestoreRecord refuses.
void RestoreRecords(IPKCSObject& obj, const unsigned char* file, unsigned long read);

// Reads the description file of a digital-signature key (its records in the same layout, bounded
// alike): record 0x12 sets CKA_ID, 0x03 CKA_LABEL, 0x11 holds the modulus and the public exponent
// as two TLVs; other records are skipped. A record or TLV running past its bounds is
// ckeGeneralError; an object without those attributes is ckeGeneralError.
void RestoreDSKeyDescription(IPKCSObject& obj, const unsigned char* file, unsigned long read);

// The digest of an image: 20 bytes of SHA-1 or 16 of MD5 by *hashLen; any other length computes
// nothing.
void Digest(const unsigned char* image, unsigned long size, unsigned char* hash,
            unsigned short hashLen);

} // namespace ObjectFileImage

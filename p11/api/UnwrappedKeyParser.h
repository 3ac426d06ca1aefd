#pragma once
// Takes apart the plaintext of an unwrapped RSA private key: a DER PKCS#8 PrivateKeyInfo whose
// privateKey OCTET STRING holds a PKCS#1 RSAPrivateKey. The parser reads the eight numbers of the
// key in their fixed order (modulus, public exponent, private exponent, prime 1, prime 2,
// exponent 1, exponent 2, coefficient) and skips every other element of the outer sequence by its
// length; bytes after the outer sequence (block-cipher padding) are never read.
//
// The plaintext is caller data (whoever knows a session key controls it completely), so every
// element is checked against the end of the outer sequence, and every number against the
// capacity of its buffer. Failures:
//   - empty plaintext, or a first byte that is not 0x30: ckeDeviceError;
//   - anything else that does not fit (the outer length past dataLen, an element past the end of
//     the outer sequence, the length bytes 0x80 and 0x83..0xFF, a wrong tag, a version other than
//     an INTEGER starting with 0x00, a number longer than its buffer, no OCTET STRING at all):
//     ckeDataInvalid.
// A failure leaves whatever was already copied; the caller wipes and discards all buffers.
namespace ZetApi {

// One buffer of the key and its length word: the word holds the buffer's capacity on entry and
// the number of bytes copied on return.
struct CKeyNumber {
    unsigned char* data;
    unsigned int* length;
};

// One DER length at pos, read no further than end: short form (0..0x7F), 0x81 nn or 0x82 hh ll;
// pos is moved past it.
unsigned short ReadLength(const unsigned char* data, unsigned int& pos, unsigned int end);

// One DER INTEGER at pos into out: a leading 0x00 of an INTEGER longer than one byte is dropped
// (it only keeps a positive number positive), any other INTEGER is copied whole. pos is moved past
// the whole element.
void FillData(const unsigned char* data, unsigned int& pos, unsigned int end, CKeyNumber out);

void ParseKeyData(const unsigned char* data, unsigned int dataLen, CKeyNumber modulus,
                  CKeyNumber publicExponent, CKeyNumber privateExponent, CKeyNumber prime1,
                  CKeyNumber prime2, CKeyNumber exponent1, CKeyNumber exponent2,
                  CKeyNumber coefficient);

} // namespace ZetApi

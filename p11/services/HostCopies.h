#pragma once
// Host copies of card objects: files under "$HOME/.zet/certs" that spare card reads at start-up.
// The ZET_PKCS_CACHE_CERT mask switches them on per object scope: 0x1 the maker's scope (3), 0x2
// the public scope (2). Objects of the private scope (1) are never copied to the host, whatever
// the mask says, and no other scope has copies.
//
// The folders .zet and certs are opened below HOME without following links and are used only
// when they belong to the user and neither group nor others may write them; otherwise the copies
// are off (OSServices::OpenCertsFolder).
//
// A copy's whole content is the object's bytes as the caller gave them; the caller checks them
// against the card's hash before trusting them. Nothing here ever raises: a copy that cannot be
// read reads as empty, so the caller falls back to the card.

// Size of the path buffer that callers of GetFileName hand in (zero-filled); a path that does not
// fit with its terminator turns the copies off.
constexpr unsigned int kHostCopyPathSize = 286;

// Builds the path of a copy: the copies folder, '/', "PRIVATE" for scope 1, "PUBLIC" for scopes
// 2 and 3, "DS" for any other, the 16 identifier bytes (the token's serial number text; every byte
// outside [0-9A-Za-z] becomes '_') and the number as 4 uppercase hexadecimal digits. No terminator
// is written. False (length 0) when HOME is unset or empty, the identifier is null or the path
// would not fit in kHostCopyPathSize bytes with a terminator.
bool GetFileName(unsigned char scope, unsigned char* identifier, unsigned short number, char* path,
                 unsigned int& length);

// True when the mask switches host copies on for the scope (never for the private scope).
bool FilesUsed(unsigned char scope);

namespace NSEnvServices {
// Reads at most *length bytes of the copy into buffer; *length becomes the number read, 0 when
// copies are off for the scope, the copy is missing, is not a regular file or cannot be read.
void ReadObjectFromFile(unsigned char scope, unsigned char* identifier, unsigned short number,
                        unsigned char* buffer, unsigned short* length);

// Replaces the copy with the bytes: they are written (mode 0600) to a new file in the same folder,
// which is then renamed over the copy, so a reader or a second writer never sees a partial copy.
// Every failure leaves the old copy (or none) in place and is otherwise ignored.
void WriteObjectToFile(unsigned char scope, unsigned char* identifier, unsigned short number,
                       unsigned char* data, unsigned short length);

// Removes the copy; every failure is ignored.
void DeleteObjectFile(unsigned char scope, unsigned char* identifier, unsigned short number);
} // namespace NSEnvServices

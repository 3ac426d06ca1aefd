#pragma once
// The NIMBA rules that tie token objects to card files: the key object of a key file, the names
// generated for key and certificate files, the admin file that lists the PUBLIC and PRIVATE DFs
// into the per-token block, and the container map's file ids.
#include <string>

#include "token/AdminFile.h"
#include "token/MapFile.h"

// The key object number of a key file: k = (file id & 0x1F) + 1, marked by the object type
// (public key k | 0x80, secret key k | 0xC0, private key by bits 5 and 6 of the file id); 0 for
// any other type.
unsigned short NimbaKeyObjectOfKeyFile(unsigned short fileId);

// The card file name generated for a new object file: "kss"/"kxs" and the index in hexadecimal
// for private keys, "ksc"/"kxc" and two hexadecimal digits for certificates (bit 5: signature);
// empty for other types and for files with bit 6 set.
std::string NimbaObjectFileName(unsigned short fileId);

// The working-file type of the backup file an object is rewritten through: 0xDD7E for the
// private working-file types 3 and 5, else 0xD07E.
unsigned short NimbaBackupFileId(unsigned int workingFileType);

// Lists the PRIVATE DF (scope 1) or the PUBLIC DF into the per-token block. Files that are no
// object file of this system (the backup files 0xD07E/0xDD7E, key objects, other types) are
// skipped, so that an interrupted update or a foreign file never breaks the listing.
// Key files number their key objects with NimbaKeyObjectOfKeyFile, in the DF of their area.
class CNimbaAdminFile : public CAdminFile {
public:
    using CAdminFile::CAdminFile;
    void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& table) override;
    unsigned short KeyNumberOfFile(unsigned short fileId) override;
    // A SELECT of the key object: found, or not found (6A 82); any other answer is an error.
    bool KeyObjectExists(IObjectId::ObjectScope_t scope, unsigned short number) override;
};

// Container-map entries as file ids: entry | (exchange ? 0 : 0x20) | (certificate ? 0x400 :
// 0x200) | (maker scope ? 0x8000 : 0); the path form lies in PUBLIC.
class CNimbaMapFile : public CMapFile {
public:
    using CMapFile::CMapFile;
    IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool makerScope) override;
    IFID* EntryToFID(int entry, bool exchange, bool certificate, bool makerScope) override;
};

#pragma once
// The hash file: a per-token table of the 20-byte hashes that the card keeps inside each object
// file (bytes 12 to 31), by which a copy of an object kept on the host is proved to be still the
// object on the card. A held hash is trusted only at the card cache counter at which it was read
// and while the object's slot in the shared directory of its DF is filled at that counter.
//
// Whether a table works at all is fixed at construction from the host-copy mask
// (ZET_PKCS_CACHE_CERT): the public table when bit 0 or 1 is set; the private table never, since
// no private host copies are kept. An inactive table writes nothing and answers no hash.
//
// The token owns one CHashFile (record size 22, 128 records, public scope) and calls it when it
// writes, erases or checks object hashes. It has no lock: its callers hold the token's locks.
#include <vector>

#include "token/IObjectId.h"

class BaseObjectId;
class CCacheCounter;
class CFSTokenSharedMemory;
class ICardAPI;
class IFID;

// What the hash file needs of the card token: which id is the container map file and where an
// object's file lies. The token's own operations of these names serve.
class IHashFileToken {
public:
    IHashFileToken() = default;
    IHashFileToken(const IHashFileToken&) = delete;
    IHashFileToken& operator=(const IHashFileToken&) = delete;
    virtual ~IHashFileToken() = default;

    virtual bool IsMapfile(IObjectId& id) = 0;
    // The card file of an object (keyObject false: the object file itself). New, the caller's.
    virtual IFID* GetFIDFromObjectId(const BaseObjectId& id, unsigned short number,
                                     bool keyObject) const = 0;
};

class CHashFile {
public:
    static constexpr unsigned int kHashLength = 20;
    // Where the hash sits in every object file.
    static constexpr unsigned short kHashOffset = 12;

    // recordSize must hold a record (number, length, hash: at least 22 bytes), else
    // ckeArgumentsBad. cacheCertMask is the host-copy mask (OSServices::GetPKCSRegistryValue).
    CHashFile(IHashFileToken& token, ICardAPI& card, CCacheCounter& counter,
              CFSTokenSharedMemory& block, unsigned int recordSize, unsigned int recordCount,
              IObjectId::ObjectScope_t scope, long cacheCertMask);
    CHashFile(const CHashFile&) = delete;
    CHashFile& operator=(const CHashFile&) = delete;
    virtual ~CHashFile();

    // The object's number & 0x7F; the id must be a BaseObjectId (std::bad_cast otherwise).
    virtual unsigned int RecordNumber(IObjectId& id);

    bool Active() const { return m_active; }
    // Stores a new 20-byte hash on the card and in the table; any failure (a hash of another
    // length included) leaves the record empty and is not reported.
    void WriteHashOfObject(IObjectId& id, const unsigned char* hash, unsigned int length);
    // Zeroes the hash on the card and empties the record; failures only empty the record.
    void EraseHashOfObject(IObjectId& id);
    // Reads the hash from the card into the record; an unreadable or zero hash is erased, also
    // on the card, so that no copy anywhere is trusted until the object is written anew.
    void RefreshFromCard(IObjectId& id);
    // The object's hash as the card holds it now (hash must hold 20 bytes), or *length 0. Fails
    // only when the card cache counter cannot be read.
    void ReadHashValue(IObjectId& id, unsigned char* hash, unsigned int* length);

private:
    // The record of the id: the map file's own record or record r (null when r is past the table).
    unsigned char* RecordOf(IObjectId& id, unsigned int r);
    void EmptyRecord(IObjectId& id);
    void Stamp(IObjectId& id, unsigned int r, unsigned long counter);
    // The held record is current at the counter (see the class comment).
    bool HeldRecordIsCurrent(IObjectId& id, unsigned int r, unsigned long counter);
    // Writes 20 bytes at the hash offset of the object's file.
    void WriteToObjectFile(IObjectId& id, const unsigned char* hash);

    IHashFileToken& m_token;
    ICardAPI& m_card;
    CCacheCounter& m_counter;
    CFSTokenSharedMemory& m_block;
    IObjectId::ObjectScope_t m_scope;
    bool m_active;
    unsigned int m_recordSize;
    unsigned int m_recordCount;
    std::vector<unsigned char> m_records;        // recordCount + 1 records
    std::vector<unsigned long> m_recordCounters; // recordCount + 1
    std::vector<unsigned char> m_valid;          // recordCount + 1
    std::vector<unsigned char> m_mapFileRecord;  // one record kept apart for the map file
    unsigned long m_mapFileCounter = 0;
    unsigned char m_mapFileValid = 0;
};

#pragma once
// The container map of the card's minidriver ("cmapfile"), kept by the token as the value of one
// of its data objects: up to 30 records of 90 bytes, one per key container, each holding at most
// one signature key and one exchange key. Whenever the token stores or removes a private key or a
// certificate, or changes a key's id, it keeps the map in step here, so that the minidriver sees
// the same keys. The card token says which card files belong to a container entry
// (EntryToFID, EntryToPathFID); the map itself only edits records and turns them into bytes.
//
// A map file belongs to one token object and has no lock of its own: its callers hold the token's
// locks.
#include <functional>
#include <string>
#include <vector>

#include "services/zetPkcs11.h"

class ICardAPI;
class IFID;

class CMapFile {
public:
    // Raised by the edits when an object cannot be entered into the map; the admin files catch it.
    // Deliberately not a ckExcept: it never reaches a caller of the library.
    class ckeObjectNotAddedToMapFile {};

    // One container record as the file holds it (the 2-byte fields little-endian on the card).
    struct CMapFileRecord {
        unsigned char m_containerName[80]; // the naming CKA_ID as UTF-16 units 00 xx
        unsigned char m_flags;             // bit 0 valid container, bit 1 default container
        unsigned char m_reserved;
        unsigned short m_sigKeySize;          // bits, 0 when none
        unsigned short m_exchKeySize;         // bits, 0 when none
        unsigned short m_containerNameLength; // bytes of the naming CKA_ID
        unsigned short m_dsContainer;         // 1: made for a digital-signature key
    };

    static constexpr unsigned int kRecordSize = 90;
    static constexpr unsigned int kMaxRecords = 30;
    // The longest CKA_ID a container name holds (40 UTF-16 units).
    static constexpr unsigned int kMaxIdLength = 40;
    static constexpr unsigned char kFlagValid = 0x01;
    static constexpr unsigned char kFlagDefault = 0x02;

    explicit CMapFile(ICardAPI& card);
    CMapFile(const CMapFile&) = delete;
    CMapFile& operator=(const CMapFile&) = delete;
    virtual ~CMapFile();

    // Replaces the list with the records of the file contents (ckeFunctionFailed when the length
    // is not a multiple of 90; the list is then unchanged) and clears the changed flag.
    void SetData(const unsigned char* data, unsigned int length);
    // The records back to back. *length receives the size; with no buffer the length query is
    // answered by ckeOK, with a buffer too small by ckeBufferTooSmall; ckeArgumentsBad without
    // length.
    void GetData(unsigned char* data, unsigned int* length) const;
    unsigned int GetSizeInBytes() const;
    bool Changed() const { return m_changed; }
    void ClearContents();
    unsigned int GetNumOfValidEntries() const;

    // Record i exists, is valid and holds a signature key of a container not made for the
    // signature application / an exchange key.
    bool SignatureKeyExists(unsigned long i) const;
    bool ExchangeKeyExists(unsigned long i) const;
    // Whether record i is named id. The stored name is decoded from the low byte of each UTF-16
    // unit (the byte this module writes) and compared over the stored name length.
    bool EqualToGuid(unsigned int i, const std::string& id, bool ignoreCase) const;

    // The file can be selected on the card.
    virtual bool FidExists(const IFID& fid);
    // The card file of a container entry: the private key (certificate false) or the certificate,
    // the exchange or the signature one, in the maker's area or not. New, the caller's.
    virtual IFID* EntryToPathFID(int entry, bool exchange, bool certificate, bool makerScope) = 0;
    virtual IFID* EntryToFID(int entry, bool exchange, bool certificate, bool makerScope) = 0;

    // Enters a private key given by its CKA_ID; the result (new, the caller's) is the key's file.
    // A new container is the first free record whose key file `usable` (when given) accepts: a
    // free record whose file is taken on the card (left by a creation that stopped before the map
    // was written) is passed over and stays free. A container of that name whose key file is not
    // usable refuses the key (ckeObjectNotAddedToMapFile), as a container with a key of that kind.
    IFID* InsertPrivateKey(const CK_ATTRIBUTE* id, bool exchange, unsigned short keySizeBits,
                           unsigned char dsContainer, bool ignoreCase,
                           const std::function<bool(const IFID&)>& usable = nullptr);
    // Enters a certificate given by its CKA_ID and its card file name; the result (new, the
    // caller's) is the certificate's file.
    IFID* InsertCertificate(const CK_ATTRIBUTE* id, const CK_ATTRIBUTE* fileName, bool makerScope,
                            bool ignoreCase);
    // Removes a key, given by its card file name ("kss"/"kxs" + hex), from its container.
    void DeletePrivateKey(const CK_ATTRIBUTE* fileName);
    // Removes a container that only the certificate ("ksc"/"kxc" + hex) kept.
    void DeleteCertificate(const CK_ATTRIBUTE* fileName);
    // Renames a key's container after its CKA_ID changed; ids longer than a name holds are
    // ignored.
    void ChangeToNewId(const CK_ATTRIBUTE* fileName, const CK_ATTRIBUTE* newId);

    // Record i (i below GetSizeInBytes() / 90), for inspection.
    const CMapFileRecord& Record(unsigned int i) const { return m_records.at(i); }

protected:
    ICardAPI& m_card;

private:
    // The card files of a container's four certificates that exist: exchange and signature, each
    // with and without the maker's bit.
    void CertificatesOnCard(int entry, bool& exchange, bool& signature);
    // The container named by a card file name with one of two prefixes; -1 when the name has
    // another form or names no valid record. `second` tells which prefix matched.
    int ContainerOfFileName(const CK_ATTRIBUTE* fileName, const char* first,
                            const char* secondPrefix, bool& second) const;
    // Zeroes record i, moving the default to another container first when it was the default.
    void RemoveContainer(unsigned int i);
    void MakeDefaultIfOnlyOne(unsigned int i);
    static void WriteName(CMapFileRecord& record, const unsigned char* id, unsigned int length);

    std::vector<CMapFileRecord> m_records;
    bool m_changed = false;
};

static_assert(sizeof(CMapFile::CMapFileRecord) == CMapFile::kRecordSize,
              "a container record is 90 bytes");

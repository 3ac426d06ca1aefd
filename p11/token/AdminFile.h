#pragma once
// The admin files: the directory of one object type for one token. An admin file knows which file
// ids of its type exist in the card's private and public DFs, hands out the id of a new object's
// file, forgets the id of a removed one, and keeps the digital-signature (DS) key slots that the
// card's DS existence map describes.
//
// Its knowledge lives in two places, both checked against the card cache counter, which every
// change raises: the directories of the two DFs in the per-token shared block (shared by every
// process of the machine) and this process's lists of object ids built from them. A process that
// finds the shared listing stamped with the card's counter rebuilds its lists without reading the
// card; a listing stamped otherwise makes the whole DF be listed again.
//
// Object files take directory indexes 0 to 127 only: the card's listing and the staleness checks
// address an entry by the low seven bits of the file id, so a larger index would alias another
// object's entry. Container-map objects use indexes below 64; every other object gets the first
// free index from 64 to 127, and none is handed out beyond. A key file also needs its card key
// number free: the card numbers the key objects of a type with fewer numbers than indexes (the
// 33rd secret key's number is the first one's), so an index whose number is taken is passed over,
// and a type whose numbers are all taken has no room. No room is found before the card changes.
//
// The token owns six admin files (one per object type; the card token's subclass lists a DF on the
// card) and calls the NoLocks operations with its locks held.
#include <memory>
#include <string>
#include <vector>

#include "services/zetPkcs11.h"
#include "token/BaseObjectId.h"
#include "token/IObjectId.h"

class CAdminFile;
class CCacheCounter;
class CFSTokenSharedMemory;
class CHashFile;
class CMapFile;
class ICardAPI;
class IFID;
struct CAdminSharedMemory;
struct CSharedMemoryForDF;
struct ObjectInfo;

// What the admin files need of their token besides the card, the counter and the block. The
// token's own operations serve.
class IAdminFileToken {
public:
    IAdminFileToken() = default;
    IAdminFileToken(const IAdminFileToken&) = delete;
    IAdminFileToken& operator=(const IAdminFileToken&) = delete;
    virtual ~IAdminFileToken() = default;

    // ckeDeviceRemoved when the reader saw another card since the token's slot last looked.
    virtual void CheckCardUnchanged() = 0;
    // The token's container map and hash file (null when the token has none).
    virtual CMapFile* GetMapFile() = 0;
    virtual CHashFile* GetHashFile() = 0;
    // The DS existence map file (path form), null when the card has none. Not the caller's.
    virtual IFID* GetDSExistenceMapFile() = 0;
    // The card serial number as the token holds it (names the host copies).
    virtual std::string GetSerialNumber(bool fromCard) = 0;
};

// One DS key slot of the DS existence map.
class CDsData {
public:
    static constexpr unsigned char kNoContainer = 0xFF;

    CDsData() = default;
    CDsData(const CDsData&) = delete;
    CDsData& operator=(const CDsData&) = delete;

    void SetParent(CAdminFile* parent) { m_parent = parent; }
    bool IsValid() const { return m_valid; }
    BaseObjectId* GetId() const { return m_id.get(); }
    unsigned char GetContainerId() const { return m_containerId; }
    // No container, not valid; the id stays.
    void Reset()
    {
        m_containerId = kNoContainer;
        m_valid = false;
    }
    void Set(unsigned char containerId, bool valid)
    {
        m_containerId = containerId;
        m_valid = valid;
    }
    // Takes the id (replacing the former one).
    void Set(BaseObjectId* id, unsigned char containerId, bool valid)
    {
        m_id.reset(id);
        Set(containerId, valid);
    }

private:
    std::unique_ptr<BaseObjectId> m_id;
    unsigned char m_containerId = kNoContainer;
    bool m_valid = false;
    CAdminFile* m_parent = nullptr;
};

class CAdminFile {
public:
    typedef TokenObjectType_t ObjectType_t;
    static constexpr unsigned int kListSize = 256;
    static constexpr unsigned int kDSSlots = 60;
    // Directory indexes that object files may take (the low seven bits of a file id).
    static constexpr unsigned int kMaxIndex = 127;

    CAdminFile(IAdminFileToken& token, ICardAPI& card, CCacheCounter& counter,
               CFSTokenSharedMemory& block, ObjectType_t type);
    CAdminFile(const CAdminFile&) = delete;
    CAdminFile& operator=(const CAdminFile&) = delete;
    virtual ~CAdminFile();

    // Back to the constructed state: lists, counters and the DS map forgotten.
    virtual void Reset();
    // The certificates whose card file name is `name` ("ksc"/"kxc" names only), as new ids.
    virtual std::vector<IObjectId*> GetCertIdListNoLocks(const std::string& name);
    // Reserves the id of a new object's file and raises the card cache counter; null when no id
    // is free (nothing raised; the caller reports the lack of room). `counter` receives the
    // raised counter. The id stays the directory's. The last flag has no effect.
    virtual IObjectId* BeginCreateNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                          const CK_ATTRIBUTE* templ2, bool exchange,
                                          unsigned short keyBits, unsigned long& counter,
                                          bool flag);
    // Raises the card cache counter and forgets the object's file id.
    virtual void BeginRemoveNoLocks(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                                    IObjectId& id, unsigned long& counter);
    virtual void SetHPKCSIdAsOccupied(IObjectId::ObjectScope_t, IFID&) {}
    virtual void RemoveHPKCSId(IObjectId::ObjectScope_t, IFID&) {}
    // Makes the scope's list current (see the file comment).
    virtual void ReadFileContentsNoLocks(IObjectId::ObjectScope_t scope);
    virtual void ReadDSExistanceMapNoLocks(bool force);
    virtual IObjectId* ObjectIdClone(IObjectId& id);
    virtual IObjectId* ObjectIdFromIndex(unsigned int index, IObjectId::ObjectScope_t scope);
    virtual unsigned int ReservedForMapFileObjects() { return 64; }
    // Lists the DF of the scope on the card into the directory (card-specific).
    virtual void GetAdminIdsInDir(IObjectId::ObjectScope_t scope, CSharedMemoryForDF& table) = 0;
    virtual IObjectId* CreateDS(unsigned int slot, const CK_ATTRIBUTE* templ, bool exchange,
                                unsigned short keyBits, bool withContainer);
    virtual void DeleteDS(IObjectId& id);
    virtual unsigned short GetDSFromCard();
    virtual IObjectId* ObjectIdFromObjectInfo(const ObjectInfo& entry,
                                              IObjectId::ObjectScope_t scope);
    virtual IObjectId* ObjectIdFromFID(IFID& fid, IObjectId::ObjectScope_t scope,
                                       const char* prefix, const char* format);
    virtual unsigned int ObjectIdToIndex(IObjectId& id);
    // The card key object number of an object file of this type; 0 when the file has none
    // (card-specific: several files of a type may share one number).
    virtual unsigned short KeyNumberOfFile(unsigned short /*fileId*/) { return 0; }
    // Whether the card holds a key object of this number in the DF of the scope (card-specific).
    virtual bool KeyObjectExists(IObjectId::ObjectScope_t /*scope*/, unsigned short /*number*/)
    {
        return false;
    }

    // Whether another listed object of the scope's DF has the card key number of this file.
    bool KeyNumberShared(IObjectId::ObjectScope_t scope, unsigned short fileId);
    // The ids of this type in an area (4: public and private), as new ids the caller owns.
    std::vector<IObjectId*> GetIdListNoLocks(IObjectId::ObjectScope_t scope, bool withDS);
    // The list of the private DF (scope 1) or of the public DF (2 and 3); null for other scopes.
    const std::vector<std::unique_ptr<IObjectId>>* GetFileContents(IObjectId::ObjectScope_t scope);
    // The shared listing of this type: in the private DF's directory for scope 1, else the
    // public DF's.
    CAdminSharedMemory* GetSMAdmin(IObjectId::ObjectScope_t scope);
    // Dumps a shared listing (its counter, its flag, then its slots 16 bytes a line) or the
    // scope's listing to the debug logger, which stores nothing; for a debugger's session.
    static void PrintAdmin(CAdminSharedMemory* admin, char* title);
    void PrintFileContents(IObjectId::ObjectScope_t scope);

    ObjectType_t GetType() const { return m_type; }
    unsigned long GetPublicCacheCounter() const { return m_publicCounter; }
    bool IsPublicCacheCounterInited() const { return m_publicRead; }
    unsigned long GetPrivateCacheCounter() const { return m_privateCounter; }
    bool IsPrivateCacheCounterInited() const { return m_privateRead; }
    unsigned long GetDSCacheCounter() const { return m_dsCounter; }
    bool IsDSCacheCounterInited() const { return m_dsRead; }
    CDsData* GetDSExistMapContents() { return m_ds; }
    unsigned short GetDSExistMapSize() const { return m_dsCount; }

    // Enters one listed card file into a DF's directory: the block of its type (file id & 0x7F00),
    // the slot of its index (file id & 0x7F), its name cut to the slot. Files that are no object
    // file of this system (another type, such as the backup files 0xD07E and 0xDD7E, or an index
    // beyond 127) are skipped rather than failing the listing; false then.
    static bool EnterListedFile(CSharedMemoryForDF& table, unsigned short fid,
                                const unsigned char* name, unsigned int nameLength);

protected:
    IAdminFileToken& m_token;
    ICardAPI& m_card;
    CCacheCounter& m_counter;
    CFSTokenSharedMemory& m_block;

private:
    std::vector<std::unique_ptr<IObjectId>>& List(IObjectId::ObjectScope_t scope);
    unsigned long& CounterOf(IObjectId::ObjectScope_t scope);
    // Refreshes the scope's knowledge (the directory or the DS map as the card has them).
    void Refresh(IObjectId::ObjectScope_t scope);
    // Raises the scope's counter and writes it to the card.
    void Raise(IObjectId::ObjectScope_t scope);
    void RefreshAndRaise(IObjectId::ObjectScope_t scope);
    // Whether a new object file of this number may take its card key: no listed object of the
    // scope's DF has that key number, and the card holds no key object of it (one there belongs
    // to no listed object, so a creation that stopped half-way left it: its number is passed
    // over, the key itself is never touched).
    bool KeyNumberFree(IObjectId::ObjectScope_t scope, unsigned short fileId);
    // Stamps this type's shared listing with the scope's (raised) counter.
    void StampListing(IObjectId::ObjectScope_t scope);
    // The id of a new object in a map-file container or a DS slot (steps that may fail).
    IObjectId* IdFromMapFile(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                             const CK_ATTRIBUTE* templ2, bool exchange, unsigned short keyBits,
                             bool& tryFreeIndex);
    IObjectId* IdFromFreeIndex(IObjectId::ObjectScope_t scope, const CK_ATTRIBUTE* templ,
                               bool exchange, unsigned short keyBits);
    void ClearSharedEntry(IObjectId::ObjectScope_t scope, unsigned int index);

    ObjectType_t m_type;
    bool m_publicRead = false;
    unsigned long m_publicCounter = 0;
    std::vector<std::unique_ptr<IObjectId>> m_publicList;
    bool m_privateRead = false;
    unsigned long m_privateCounter = 0;
    std::vector<std::unique_ptr<IObjectId>> m_privateList;
    bool m_dsRead = false;
    unsigned long m_dsCounter = 0;
    CDsData m_ds[kDSSlots];
    unsigned short m_dsCount = 0;
};

// The two admin files of a key pair: the first the private keys', the second the public keys'.
// It owns neither.
class CKeyPairAdminFiles {
public:
    CKeyPairAdminFiles(CAdminFile& privateKeys, CAdminFile& publicKeys)
        : m_first(privateKeys), m_second(publicKeys)
    {}
    CKeyPairAdminFiles(const CKeyPairAdminFiles&) = delete;
    CKeyPairAdminFiles& operator=(const CKeyPairAdminFiles&) = delete;
    virtual ~CKeyPairAdminFiles() = default;

    // The public key's id in scope1 (without templates), then the private key's in scope2; each id
    // found is copied into id1 and id2, whose numbers stay as they were when none is free.
    virtual void BeginCreateNoLocks(IObjectId::ObjectScope_t scope1, BaseObjectId& id1,
                                    IObjectId::ObjectScope_t scope2, BaseObjectId& id2,
                                    const CK_ATTRIBUTE* templ, const CK_ATTRIBUTE* templ2,
                                    bool exchange, unsigned short keyBits, unsigned long& counter);
    virtual void ReadDSExistanceMapNoLocks(bool force);

    CDsData* GetDSExistMapContents() { return m_first.GetDSExistMapContents(); }
    unsigned short GetDSExistMapSize() const { return m_first.GetDSExistMapSize(); }

private:
    CAdminFile& m_first;
    CAdminFile& m_second;
};

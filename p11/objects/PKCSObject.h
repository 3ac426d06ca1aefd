#pragma once
// PKCS#11 objects in memory: the interface every object answers and the common implementation.
#include <atomic>
#include <map>

#include "objects/Attribute.h"
#include "objects/AttributeValueSet.h"
#include "objects/HandleObject.h"
#include "objects/ObjectCollection.h"
#include "objects/ObjectLocks.h"
#include "objects/TokenObjectTypes.h"

class IToken;
class IObjectFactory;

typedef std::map<unsigned long, CAttribute*> CAttributeMap;

class IPKCSObject : public CHandleObject, public CLockable {
public:
    IPKCSObject();
    ~IPKCSObject() override;

    virtual CAttribute* GetAttribute(unsigned long type) const = 0;
    // Sets the value in memory; with writeToToken a token object's record on the card is
    // rewritten too (the token's UpdateAttribute), under secure messaging when secureMessaging is
    // true, and in the object's backup file instead of its object file when toBackup is true.
    virtual void SetAttributeValue(CAttribute* attribute, IToken* token, const void* value,
                                   unsigned long length, bool writeToToken, bool secureMessaging,
                                   bool toBackup) = 0;
    virtual CAttributeMap::const_iterator begin() const = 0;
    virtual CAttributeMap::const_iterator end() const = 0;
    virtual unsigned int GetSize() = 0;
    virtual unsigned int GetTokenSize() = 0;
    virtual bool CheckForInconsistency(const CK_ATTRIBUTE* templ, unsigned long count) = 0;
    virtual bool CanExtract(CAttribute* attribute) const = 0;
    virtual bool CanModify(CAttribute* attribute, const void* value, unsigned long length,
                           bool isSO) const = 0;
    virtual bool IsToken() const = 0;
    virtual void SetIsToken(bool isToken) = 0;
    virtual void SetIsPublic(bool isPublic) = 0;
    virtual bool IsSession() { return !IsToken(); }
    virtual bool IsPublic() const = 0;
    virtual bool IsKorvelProtected() const = 0;
    virtual bool IsPrivate() const { return !IsPublic(); }
    virtual bool IsDS() const = 0;
    virtual TokenObjectType_t TokenType() const = 0;
    virtual void SetTokenType(TokenObjectType_t type) = 0;
    virtual IObjectId* TokenId() const = 0;
    virtual void SetTokenId(IObjectId& id) = 0;
    virtual IObjectVersionData* GetVersionData() const = 0;
    virtual void SetVersionData(IObjectVersionData* data) = 0;
    virtual bool IsAESKeyObject() = 0;
    virtual void SetAESKeyObjectValueLen(unsigned long length) = 0;
    virtual unsigned long GetAESKeyObjectValueLen() = 0;

    // Valid flag: cleared while a token update runs and when the card copy changed or vanished.
    // Lookups that hold the object only shared read it while another one clears it.
    bool IsValid() const { return m_valid.load(); }
    void SetValid(bool valid) { m_valid.store(valid); }
    // Whether the object was made with extra key data (answered as the creation-data attribute).
    bool HasCreationData() const { return m_creationData; }
    void SetCreationData(bool used) { m_creationData = used; }
    bool AttribInited() const { return m_attribInited; }
    void SetAttribInited(bool inited) { m_attribInited = inited; }

    // The allowed-values table; exists while the library is initialised.
    static CAttributeValueSet* ms_valueSet;
    static bool CheckAttributeValue(const CK_ATTRIBUTE* attribute);

private:
    std::atomic<bool> m_valid{true};
    bool m_creationData = false;
    bool m_attribInited = true;
};

// Owns the version data of an object's cached token copy.
class ObjectVersion {
public:
    ObjectVersion() = default;
    ObjectVersion(const ObjectVersion&) = delete;
    ObjectVersion& operator=(const ObjectVersion&) = delete;
    ~ObjectVersion() { delete m_data; }

    IObjectVersionData* GetVersionData() const { return m_data; }
    void SetVersionData(IObjectVersionData* data)
    {
        if (data == m_data)
            return;
        delete m_data;
        m_data = data;
    }

private:
    IObjectVersionData* m_data = nullptr;
};

class CPKCSObject : public IPKCSObject {
public:
    CPKCSObject(bool isToken, IToken* token);
    ~CPKCSObject() override;

    CAttribute* GetAttribute(unsigned long type) const override;
    void SetAttributeValue(CAttribute* attribute, IToken* token, const void* value,
                           unsigned long length, bool writeToToken, bool secureMessaging,
                           bool toBackup) override;
    CAttributeMap::const_iterator begin() const override { return m_attributes.begin(); }
    CAttributeMap::const_iterator end() const override { return m_attributes.end(); }
    unsigned int GetSize() override;
    unsigned int GetTokenSize() override;
    bool CheckForInconsistency(const CK_ATTRIBUTE* templ, unsigned long count) override;
    bool CanExtract(CAttribute* attribute) const override;
    bool CanModify(CAttribute* attribute, const void* value, unsigned long length,
                   bool isSO) const override;
    bool IsToken() const override { return m_isToken; }
    void SetIsToken(bool isToken) override { m_isToken = isToken; }
    void SetIsPublic(bool isPublic) override { m_isPublic = isPublic; }
    bool IsPublic() const override;
    bool IsKorvelProtected() const override;
    bool IsDS() const override;
    TokenObjectType_t TokenType() const override { return m_tokenType; }
    void SetTokenType(TokenObjectType_t type) override { m_tokenType = type; }
    IObjectId* TokenId() const override { return m_tokenId; }
    void SetTokenId(IObjectId& id) override;
    IObjectVersionData* GetVersionData() const override { return m_version.GetVersionData(); }
    void SetVersionData(IObjectVersionData* data) override { m_version.SetVersionData(data); }
    bool IsAESKeyObject() override { return false; }
    void SetAESKeyObjectValueLen(unsigned long) override {}
    unsigned long GetAESKeyObjectValueLen() override { return 0; }

    IToken* Token() const { return m_pToken; }
    size_t AttributeCount() const { return m_attributes.Size(); }

    // ---- the object's lifecycle (defined in p11/operations) ----
    // Which kind of entry point makes an object: the template checks and the derived flags
    // differ, and only a created token object is written to the card by the making call.
    enum FunctionType_t : int { Create = 0, Generate = 1 };
    // No class or key type imposed by the caller.
    static constexpr unsigned long kNoRequirement = 0x80000000UL;

    // Makes an object from a template (C_CreateObject, C_UnwrapKey, the generators). A token
    // object made with Create is written to the card at once. *out is null on failure.
    static void CreateObject(IToken* token, unsigned long mapFileHandle, CPKCSObject** out,
                             const CK_ATTRIBUTE* templ, unsigned long count,
                             FunctionType_t function, unsigned long mechanism,
                             unsigned long requiredClass, unsigned long requiredKeyType,
                             unsigned char* data, unsigned long dataLen);
    static void GenerateSecretKeyObject(IToken* token, CPKCSObject** out, const CK_ATTRIBUTE* templ,
                                        unsigned long count, unsigned long mechanism);
    static void GenerateKeyPairObjects(IToken* token, unsigned long mapFileHandle,
                                       CPKCSObject** publicOut, CPKCSObject** privateOut,
                                       const CK_ATTRIBUTE* publicTempl, unsigned long publicCount,
                                       const CK_ATTRIBUTE* privateTempl, unsigned long privateCount,
                                       unsigned long mechanism, unsigned char* data,
                                       unsigned long dataLen);
    // The object for one already on the card, added to the token's object collection (which
    // the caller holds exclusively).
    static void CreateExistingObject(IToken* token, CPKCSObject** out, TokenObjectType_t type,
                                     IObjectId& id, unsigned long keyKind, bool loadNow);

    static const CK_ATTRIBUTE* FindAttributeInTemplate(const CK_ATTRIBUTE* templ,
                                                       unsigned long count, unsigned long type);
    // Whether an object of the token type can satisfy the template.
    static bool TemplateMatchType(TokenObjectType_t type, const CK_ATTRIBUTE* templ,
                                  unsigned long count);
    // Fills a new object from a template.
    void Initialize(const CK_ATTRIBUTE* templ, unsigned long count, int function,
                    unsigned long mechanism);

    // Lookups by handle: each leaves a shared hold on the object's collection and the object's
    // lock (shared for reading, exclusive otherwise); update and operation also leave a token
    // object's card transaction open. Every lookup is paired with its release. Failures are
    // ckeObjectHandleInvalid, or ckePinExpired / ckeZetPinHasChanged when the refresh met an
    // expired PIN or one another process changed.
    static CPKCSObject* GetObjectForRead(unsigned long handle, bool refresh);
    static CPKCSObject* GetObjectForUpdate(unsigned long handle);
    static CPKCSObject* GetObjectForOperation(unsigned long handle);
    // The container map object held exclusively ahead of a C_SetAttributeValue that may rewrite
    // it (a private key's new CKA_ID): its lock only, no refresh and no card transaction, released
    // by ReleaseObject. The lock order is map object, then the object to change, then the token
    // lock; the token takes the map object held this way without locking it again.
    // A caller that holds the object collection itself (a destroy walking it) takes the lock
    // without a hold on the collection (holdCollection false).
    static CPKCSObject* LockMapObjectFirst(unsigned long mapHandle, bool holdCollection = true);
    static void ReleaseMapObjectLock(CPKCSObject* map, bool holdCollection = true);
    static void ReleaseObject(CPKCSObject* obj);
    static void ReleaseObjectAfterUpdate(CPKCSObject* obj);
    static void ReleaseObjectAfterOperation(CPKCSObject* obj);

    // The last step of C_SetAttributeValue, after its checks: a session object in memory (the
    // whole template or nothing), a token object on the card and in memory through its token.
    // A map handle other than 0 names the container map object, which the caller locked first
    // (LockMapObjectFirst) when the template holds CKA_ID.
    void SetAttributes(unsigned long mapFileHandle, const CK_ATTRIBUTE* templ, unsigned long count);

    // Sets the template's values in memory, all of them or none: every entry is checked (the
    // holder exists, the length suits it) and every buffer prepared before the first value
    // changes. Throws ckeAttributeTypeInvalid for a type the object lacks.
    void SetAttributesInMemory(const CK_ATTRIBUTE* templ, unsigned long count);

    // Checks and copies a creation (mode 0) or generation (mode 1) template into the holders;
    // returns the number of template entries consumed. Nothing changes when a check fails.
    unsigned long ValidateAndInitialize(const CK_ATTRIBUTE* templ, unsigned long count, int mode);

protected:
    // Registers a holder; a type registered twice is ckeHostMemory.
    void AddAttribute(CAttribute* attribute);
    void AddOpen(CK_ULONG type, CK_ULONG flags, CK_ULONG maximum);
    void AddFixed(CK_ULONG type, CK_ULONG flags, CK_ULONG maximum);
    void AddBool(CK_ULONG type, CK_ULONG flags, bool value);

    // CPKCSObject::CanModify without the subclass checks.
    bool BaseCanModify(CAttribute* attribute, const void* value, unsigned long length) const;
    bool BoolIs(CK_ULONG type, unsigned char value) const;

private:
    TokenObjectType_t m_tokenType = TOKEN_OBJECT_NONE;
    IObjectId* m_tokenId = nullptr;
    ObjectVersion m_version;
    CObjectCollection<CAttribute, CAttribute*, unsigned long, CAttributeMap> m_attributes;
    bool m_isToken;
    IToken* m_pToken;
    bool m_isPublic = false;
};

// The container map object locked first (CPKCSObject::LockMapObjectFirst) for as long as the
// scope lasts, for a token change that may rewrite it; a handle of 0, or one that names no
// object, holds nothing. Handle() is what the change hands on to the token, which takes the
// object without locking it again (and refuses a handle whose object is not held so).
class CMapObjectFirst {
public:
    explicit CMapObjectFirst(unsigned long mapHandle, bool holdCollection = true);
    ~CMapObjectFirst();
    CMapObjectFirst(const CMapObjectFirst&) = delete;
    CMapObjectFirst& operator=(const CMapObjectFirst&) = delete;

    unsigned long Handle() const { return m_handle; }

private:
    CPKCSObject* m_map = nullptr;
    unsigned long m_handle;
    bool m_holdCollection;
};

// Predicates over collection elements: a private object that is not protected by the maker's
// attribute (logout drops these), and an object whose valid flag is cleared. An element that is
// no object is ckeGeneralError.
bool IsPrivateObject(CHandleObject* element);
bool IsInvalidObject(CHandleObject* element);

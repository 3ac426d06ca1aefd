#pragma once
// The object search of one session (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal): every
// handle that matches the template is collected once, at Init, and handed out afterwards. Token
// objects are listed through the token (the card's object directory); a card object without an
// object in memory gets one, so a search is also what first brings token objects into memory.
#include <atomic>
#include <vector>

#include "objects/HandleCollection.h"
#include "objects/TokenObjectTypes.h"
#include "services/zetPkcs11.h"

class ISession;

class IMatcher {
public:
    IMatcher() = default;
    IMatcher(const IMatcher&) = default;
    virtual ~IMatcher() = default;
    virtual bool operator()(CHandleObject* obj) = 0;
};

class CFinder {
public:
    // The search scopes a token lists its object ids for.
    enum : int {
        SCOPE_PRIVATE = 1,
        SCOPE_PUBLIC = 2,
        SCOPE_PROTECTED = 3,
        SCOPE_ALL = 4,
        SCOPE_DS = 6,
    };

    // Whether an object satisfies a template: every entry equal to the object's attribute, or
    // satisfied by one of the rules for stored identifiers, labels, key lengths and (with the
    // vendor flag) application names. A matching object's handle is appended to the results.
    class CMatcher : public IMatcher {
    public:
        CMatcher(std::vector<unsigned long>& results, const CK_ATTRIBUTE* templ,
                 unsigned long count, bool vendorFlag)
            : m_results(results), m_template(templ), m_count(templ != nullptr ? count : 0),
              m_vendorFlag(vendorFlag)
        {}
        bool operator()(CHandleObject* obj) override;

    private:
        std::vector<unsigned long>& m_results;
        const CK_ATTRIBUTE* m_template;
        unsigned long m_count;
        bool m_vendorFlag;
    };

    explicit CFinder(ISession& session) : m_session(session) {}
    CFinder(const CFinder&) = delete;
    CFinder& operator=(const CFinder&) = delete;

    // Starts a search and runs it completely. mapData: the value of the token's container map
    // object (null when there is none), which a search by file name needs. A second Init while a
    // search is open is ckeOperationActive and leaves that search as it was.
    void Init(unsigned char* mapData, unsigned long mapDataLen, const CK_ATTRIBUTE* templ,
              unsigned long count, bool vendorFlag);
    // The next handle found, 0 once every one was handed out.
    unsigned long GetNextObjectHandle();
    void Finish();
    bool Active() const { return m_active.load() != 0; }

    void Find(unsigned char* mapData, unsigned long mapDataLen, const CK_ATTRIBUTE* templ,
              unsigned long count, bool vendorFlag);
    void TokenFind(TokenObjectType_t type, const CK_ATTRIBUTE* templ, unsigned long count,
                   int scope, bool vendorFlag);
    void TokenFindByFilename(unsigned char* mapData, unsigned long mapDataLen,
                             const CK_ATTRIBUTE* templ, unsigned long count);

    // Applies m to every element of coll in key order under coll's base lock.
    static void ForEach(CHandleCollection& coll, CMatcher m);

private:
    ISession& m_session;
    std::atomic<long> m_active{0};
    std::vector<unsigned long> m_results;
    size_t m_cursor = 0;
};

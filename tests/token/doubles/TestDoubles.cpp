#include "token/doubles/TestDoubles.h"

#include <algorithm>

std::atomic<int> CLiveCount::ids{0};
std::atomic<int> CLiveCount::versions{0};

CTestSharedMemory::CTestSharedMemory() { Init(nullptr, 0xFFFFFFFF); }

CTestSlot::CTestSlot(CK_SLOT_ID id) : m_id(id)
{
    std::memset(m_description, ' ', sizeof m_description);
    std::memcpy(m_description, "Test Reader 0", 13);
}

bool CTestToken::Called(const std::string& name) const
{
    return std::find(m_callLog.begin(), m_callLog.end(), name) != m_callLog.end();
}

void CTestToken::DestroyInvalidObjects()
{
    Record("DestroyInvalidObjects");
    CExclusiveLocker hold(m_objects);
    DeleteAndClearCondNoLock(m_objects, [](CHandleObject* e) {
        IPKCSObject* o = dynamic_cast<IPKCSObject*>(e);
        return o != nullptr && !o->IsValid();
    });
}

unsigned long CTestToken::InvalidateAllHandles()
{
    Record("InvalidateAllHandles");
    const unsigned long before = m_loginState;
    m_sessions.DeleteAndClear();
    m_objects.DeleteAndClear();
    m_loginState = TOKEN_LOGIN_NOBODY;
    return before;
}

void CTestToken::BeginTransaction(IPKCSObject*, bool, bool)
{
    Lock();
    ++m_transactionDepth;
    ++m_transactions;
    Record("BeginTransaction");
}

void CTestToken::EndTransaction(IPKCSObject*, bool)
{
    Record("EndTransaction");
    --m_transactionDepth;
    Free();
}

void CTestToken::AddSession(ISession* session, unsigned long)
{
    Record("AddSession");
    m_sessions.AddHandleElement(session);
}

void CTestToken::CloseSession(ISession*, unsigned long handle)
{
    Record("CloseSession");
    CExclusiveLocker hold(m_sessions);
    m_sessions.RemoveAndDeleteElementNoLock(handle);
}

void CTestToken::DeleteObject(unsigned long, IObjectFactory&, IPKCSObject* obj)
{
    Record("DeleteObject");
    if (m_failDelete)
        throw ckeDeviceError();
    m_deleted.push_back(obj);
}

void CTestToken::UpdateAttribute(const IPKCSObject*, const CAttribute* attribute, unsigned long, bool, bool)
{
    Record("UpdateAttribute");
    m_updatedTypes.push_back(attribute->type);
}

CTestSession::CTestSession(IToken* token, bool readOnly, bool userLogin, bool soLogin)
    : m_readOnly(readOnly), m_userLogin(userLogin), m_soLogin(soLogin), m_token(token)
{
    CSuperCollection::ms_pCollections->AddHandleCollection(&m_objects);
}

CTestSession::~CTestSession()
{
    try {
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
    } catch (const ckExcept&) {
    }
}

CObjectModelGlobals::CObjectModelGlobals()
{
    CSuperCollection::ms_pCollections = new CSuperCollection;
    IPKCSObject::ms_valueSet = new CAttributeValueSet;
}

CObjectModelGlobals::~CObjectModelGlobals()
{
    delete IPKCSObject::ms_valueSet;
    IPKCSObject::ms_valueSet = nullptr;
    delete CSuperCollection::ms_pCollections;
    CSuperCollection::ms_pCollections = nullptr;
}

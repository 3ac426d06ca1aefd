/*
 * Holds the doubles' operations that change state: filling in the slot, the transaction frame,
 * removal of sessions and objects, and a session's entry into and exit from the handle space.
 * Token operations here log their name as well as acting, so a test can check both the call and
 * its effect.
 */
#include "token/doubles/TestDoubles.h"

#include <algorithm>

std::atomic<int> CLiveCount::ids{0};
std::atomic<int> CLiveCount::versions{0};

CTestSharedMemory::CTestSharedMemory()
{
    Init(nullptr, 0xFFFFFFFF);
}

CTestSlot::CTestSlot(CK_SLOT_ID id)
{
    CLockable::Init(nullptr, 0xFFFFFFFF);
    Init(id, "Test Reader 0");
}

bool CTestSlot::Init(CK_SLOT_ID id, const char* readerName)
{
    m_slotId = id;
    // The field is padded with blanks and has no closing zero: the 13 characters of "Test Reader
    // 0" are followed by 51 spaces, and a name over 64 is cut.
    std::memset(m_slotInfo.slotDescription, ' ', sizeof m_slotInfo.slotDescription);
    std::memcpy(m_slotInfo.slotDescription, readerName,
                std::min(std::strlen(readerName), sizeof m_slotInfo.slotDescription));
    m_slotInfo.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_pSharedMemory = &m_shared;
    return true;
}

bool CTestToken::Called(const std::string& name) const
{
    return std::find(m_callLog.begin(), m_callLog.end(), name) != m_callLog.end();
}

void CTestToken::DestroyInvalidObjects()
{
    Record("DestroyInvalidObjects");
    // Held over the whole sweep, as the NoLock call relies on its caller for the lock.
    CExclusiveLocker hold(m_objects);
    DeleteAndClearCondNoLock(m_objects, [](CHandleObject* e) {
        IPKCSObject* o = dynamic_cast<IPKCSObject*>(e);
        return o != nullptr && !o->IsValid();
    });
}

unsigned long CTestToken::InvalidateAllHandles()
{
    Record("InvalidateAllHandles");
    // Saved before the reset, so the caller learns who was logged in.
    const unsigned long before = m_loginState;
    m_sessions.DeleteAndClear();
    m_objects.DeleteAndClear();
    m_loginState = TOKEN_LOGIN_NOBODY;
    return before;
}

void CTestToken::BeginTransaction(IPKCSObject*, bool, bool)
{
    // Taken before the counters change and kept until EndTransaction frees it, so each begin needs
    // its end.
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
    // The call is already logged when this throws, but m_deleted stays unchanged. On success obj
    // is only noted, not freed.
    if (m_failDelete)
        throw ckeDeviceError();
    m_deleted.push_back(obj);
}

void CTestToken::UpdateAttribute(const IPKCSObject*, const CAttribute* attribute,
                                 unsigned long oldLength, bool secureMessaging, bool toBackup)
{
    Record("UpdateAttribute");
    m_updatedTypes.push_back(attribute->type);
    m_updateOptions.push_back(CUpdateOptions{oldLength, secureMessaging, toBackup});
}

CTestSession::CTestSession(IToken* token, bool readOnly, bool userLogin, bool soLogin)
{
    m_pToken = token;
    m_info.flags = CKF_SERIAL_SESSION | (readOnly ? 0 : CKF_RW_SESSION);
    // soLogin wins over the other two: even with readOnly the state is the read-write SO one,
    // while the flags still say read-only.
    m_info.state = soLogin     ? CKS_RW_SO_FUNCTIONS
                   : userLogin ? (readOnly ? CKS_RO_USER_FUNCTIONS : CKS_RW_USER_FUNCTIONS)
                               : (readOnly ? CKS_RO_PUBLIC_SESSION : CKS_RW_PUBLIC_SESSION);
    CSuperCollection::ms_pCollections->AddHandleCollection(&m_objects);
}

void CTestSession::Init(CK_SLOT_ID slotId, CK_FLAGS flags)
{
    m_info.slotID = slotId;
    m_info.flags = flags;
}

CTestSession::~CTestSession()
{
    // An exception leaving a destructor would end the process, so a failed removal is swallowed.
    try {
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&m_objects);
    } catch (const ckExcept&) {
    }
}

/*
 * Keeps an object's attribute holders in a map keyed by attribute type, and answers permission,
 * state and size questions from them. The constructor registers the base holders, and questions
 * such as public or protected are read from holder values through GetAttribute. CanExtract and
 * CanModify only judge: the setters here do not call them, so a caller asks first. The card is
 * reached only through IObjectTokenLink::ms_pLink, which has to be installed before a token object
 * is written or measured there.
 */
#include "objects/PKCSObject.h"

#include <vector>

#include "objects/ObjectTokenLink.h"
#include "objects/ObjectTrace.h"
#include "objects/ValidatorAndInitiator.h"
#include "services/ckExcept.h"

CAttributeValueSet* IPKCSObject::ms_valueSet = nullptr;
std::atomic<IObjectTokenLink*> IObjectTokenLink::ms_pLink{nullptr};

IPKCSObject::IPKCSObject() : CHandleObject(0)
{
    Init(nullptr, 0xFFFFFFFF);
}

IPKCSObject::~IPKCSObject() = default;

bool IPKCSObject::CheckAttributeValue(const CK_ATTRIBUTE* attribute)
{
    // Without the allowed-values table the answer is false for every attribute.
    return attribute != nullptr && ms_valueSet != nullptr && ms_valueSet->Admits(*attribute);
}

CPKCSObject::CPKCSObject(bool isToken, IToken* token) : m_isToken(isToken), m_pToken(token)
{
    // CKA_CLASS and CKA_ZET_FILE_NAME start without a value, while the two flags start as
    // CK_FALSE.
    AddFixed(CKA_CLASS, ATTR_REQUIRED_CREATE, 8);
    AddBool(CKA_ZET_PROTECTED, 0, false);
    AddOpen(CKA_ZET_FILE_NAME, ATTR_MODIFIABLE, 16);
    AddBool(CKA_ALWAYS_AUTHENTICATE, 0, false);
}

CPKCSObject::~CPKCSObject()
{
    // The collection stores plain pointers and deletes nothing, so the holders are freed here. The
    // version data is freed by m_version.
    for (const auto& entry : m_attributes)
        delete entry.second;
    delete m_tokenId;
}

void CPKCSObject::AddAttribute(CAttribute* attribute)
{
    // Ownership passes to the object at the call, even when it fails: a holder refused as a
    // duplicate is deleted before the error goes on, so callers can pass a fresh new expression.
    try {
        m_attributes.AddElementByKey(attribute->type, attribute);
    } catch (...) {
        delete attribute;
        throw;
    }
}

void CPKCSObject::AddOpen(CK_ULONG type, CK_ULONG flags, CK_ULONG maximum)
{
    AddAttribute(new CAttribute(type, flags, nullptr, 0, maximum));
}

void CPKCSObject::AddFixed(CK_ULONG type, CK_ULONG flags, CK_ULONG maximum)
{
    AddAttribute(new CFixedAttribute(type, flags, nullptr, 0, maximum));
}

void CPKCSObject::AddBool(CK_ULONG type, CK_ULONG flags, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    AddAttribute(new CFixedAttribute(type, flags, &b, 1, 1));
}

CAttribute* CPKCSObject::GetAttribute(unsigned long type) const
{
    return m_attributes.GetElement(type);
}

bool CPKCSObject::BoolIs(CK_ULONG type, unsigned char value) const
{
    const CAttribute* a = GetAttribute(type);
    // A missing holder matches neither CK_TRUE nor CK_FALSE, so the value a caller asks for
    // decides how absence counts.
    return a != nullptr && ValueEqual<unsigned char>(&a->ckAttrib(), value);
}

bool CPKCSObject::IsPublic() const
{
    // An object without CKA_PRIVATE therefore counts as private.
    return BoolIs(CKA_PRIVATE, CK_FALSE);
}

bool CPKCSObject::IsKorvelProtected() const
{
    return BoolIs(CKA_ZET_PROTECTED, CK_TRUE);
}

bool CPKCSObject::IsDS() const
{
    // Unlike BoolIs with CK_TRUE, this takes any value of a present holder other than CK_FALSE as
    // yes; only a missing holder or CK_FALSE gives no.
    const CAttribute* a = GetAttribute(CKA_ALWAYS_AUTHENTICATE);
    return a != nullptr && !ValueEqual<unsigned char>(&a->ckAttrib(), CK_FALSE);
}

void CPKCSObject::SetTokenId(IObjectId& id)
{
    // The object owns its id and deletes the one it replaces. Setting the same id again has to
    // stop here, or the object would keep a pointer to deleted memory.
    if (&id == m_tokenId)
        return;
    delete m_tokenId;
    m_tokenId = &id;
}

bool CPKCSObject::CheckForInconsistency(const CK_ATTRIBUTE*, unsigned long)
{
    return true;
}

bool CPKCSObject::CanExtract(CAttribute* attribute) const
{
    if (attribute == nullptr)
        throw ckeAttributeTypeInvalid();
    // Only holders flagged sensitive are restricted. They need CKA_SENSITIVE present and CK_FALSE;
    // a missing one refuses just as CK_TRUE does. A missing CKA_EXTRACTABLE does not refuse.
    if (attribute->HasFlag(ATTR_SENSITIVE)) {
        if (!BoolIs(CKA_SENSITIVE, CK_FALSE))
            throw ckeAttributeSensitive();
        if (BoolIs(CKA_EXTRACTABLE, CK_FALSE))
            throw ckeAttributeSensitive();
    }
    return true;
}

bool CPKCSObject::BaseCanModify(CAttribute* attribute, const void* value,
                                unsigned long length) const
{
    ObjectTrace("CPKCSObject::CanModify");
    if (attribute == nullptr)
        throw ckeAttributeTypeInvalid();
    ObjectTrace("CPKCSObject::CanModify 1");
    // Only an explicit CK_FALSE locks the whole object; without the attribute, the holder's own
    // flags decide.
    if (BoolIs(CKA_MODIFIABLE, CK_FALSE))
        throw ckeAttributeReadOnly();
    ObjectTrace("CPKCSObject::CanModify 2");
    if (attribute->HasFlag(ATTR_READ_ONLY))
        throw ckeAttributeReadOnly();
    ObjectTrace("CPKCSObject::CanModify 3");
    if (!attribute->HasFlag(ATTR_MODIFIABLE))
        throw ckeAttributeReadOnly();
    ObjectTrace("CPKCSObject::CanModify 4");
    ObjectTrace("CPKCSObject::CanModify 5");
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    // One-way flags look at the new value alone, not the current one. With ATTR_ONLY_TO_TRUE,
    // writing CK_TRUE over CK_TRUE passes, while CK_FALSE, a null pointer or a length other than 1
    // is read-only.
    if (attribute->HasFlag(ATTR_ONLY_TO_TRUE)) {
        ObjectTrace("CPKCSObject::CanModify 6");
        if (bytes == nullptr || length != 1)
            throw ckeAttributeReadOnly();
        ObjectTrace("CPKCSObject::CanModify 7");
        if (bytes[0] != CK_TRUE)
            throw ckeAttributeReadOnly();
        ObjectTrace("CPKCSObject::CanModify 8");
    } else if (attribute->HasFlag(ATTR_ONLY_TO_FALSE)) {
        ObjectTrace("CPKCSObject::CanModify 9");
        if (bytes == nullptr || length != 1)
            throw ckeAttributeReadOnly();
        ObjectTrace("CPKCSObject::CanModify 10");
        if (bytes[0] != CK_FALSE)
            throw ckeAttributeReadOnly();
        ObjectTrace("CPKCSObject::CanModify 11");
    }
    return true;
}

bool CPKCSObject::CanModify(CAttribute* attribute, const void* value, unsigned long length,
                            bool) const
{
    return BaseCanModify(attribute, value, length);
}

void CPKCSObject::SetAttributeValue(CAttribute* attribute, IToken* token, const void* value,
                                    unsigned long length, bool writeToToken, bool secureMessaging,
                                    bool toBackup)
{
    if (attribute == nullptr)
        throw ckeAttributeTypeInvalid();
    // A session object, or a call without writeToToken, changes memory only and needs neither
    // token nor link. For a card write both are checked before anything changes.
    const bool toToken = IsToken() && writeToToken;
    IObjectTokenLink* link = IObjectTokenLink::ms_pLink.load();
    if (toToken && (token == nullptr || link == nullptr))
        throw ckeGeneralError();
    // Taken before SetValue, because the link is told the length that the value had before this
    // change.
    const unsigned long oldLength = attribute->ulValueLen;
    if (!toToken) {
        attribute->SetValue(value, length);
        return;
    }
    // The card keeps the old value when its update fails; so does memory.
    const CAttribute old(*attribute);
    attribute->SetValue(value, length);
    try {
        link->UpdateAttribute(*token, *this, *attribute, oldLength, secureMessaging, toBackup);
    } catch (...) {
        attribute->SetValue(old.pValue, old.ulValueLen);
        // The maximum length is put back along with the value, so a failed update leaves neither
        // altered.
        attribute->SetMaximumLength(old.MaximumLength());
        throw;
    }
}

unsigned int CPKCSObject::GetSize()
{
    unsigned long size = 0;
    for (const auto& entry : m_attributes) {
        const CAttribute* a = entry.second;
        // Each attribute counts with the larger of its value and its maximum, plus 5. A 3-byte
        // value with a maximum of 16 adds 21. Anything above 0xFFFF is an error, not a truncated
        // size.
        const unsigned long larger =
            a->ulValueLen > a->MaximumLength() ? a->ulValueLen : a->MaximumLength();
        if (larger > 0xFFFF)
            throw ckeGeneralError();
        size += larger + 5;
    }
    return static_cast<unsigned int>(size);
}

unsigned int CPKCSObject::GetTokenSize()
{
    // A session object has no file on the card, which is a different error from a token object
    // that lacks its token or link.
    if (!IsToken())
        throw ckeFunctionFailed();
    IObjectTokenLink* link = IObjectTokenLink::ms_pLink.load();
    if (m_pToken == nullptr || link == nullptr)
        throw ckeGeneralError();
    return link->GetObjectSizeOnToken(*m_pToken, *this);
}

void CPKCSObject::SetAttributesInMemory(const CK_ATTRIBUTE* templ, unsigned long count)
{
    if (templ == nullptr && count != 0)
        throw ckeArgumentsBad();
    struct Change {
        CAttribute* holder;
        CAttribute::CPrepared prepared;
    };
    std::vector<Change> changes;
    // Room for all entries is reserved up front, so push_back does not have to allocate while a
    // freshly prepared value is not yet in the list that the catch block discards.
    changes.reserve(count);
    try {
        for (unsigned long i = 0; i < count; ++i) {
            CAttribute* holder = GetAttribute(templ[i].type);
            if (holder == nullptr)
                throw ckeAttributeTypeInvalid();
            holder->CheckNewValue(templ[i].pValue, templ[i].ulValueLen);
        }
        // Only the last entry of a type counts; the earlier ones are checked but superseded.
        for (unsigned long i = 0; i < count; ++i) {
            // For types A, B, A the first A is skipped, leaving two changes, B and the last A. No
            // holder is then committed twice.
            bool superseded = false;
            for (unsigned long j = i + 1; j < count && !superseded; ++j)
                superseded = templ[j].type == templ[i].type;
            if (superseded)
                continue;
            CAttribute* holder = GetAttribute(templ[i].type);
            changes.push_back(
                Change{holder, holder->PrepareValue(templ[i].pValue, templ[i].ulValueLen)});
        }
    } catch (...) {
        for (Change& c : changes)
            CAttribute::DiscardPrepared(c.prepared);
        throw;
    }
    // Values change only from here on, once every entry has been checked and prepared.
    for (Change& c : changes)
        c.holder->CommitValue(c.prepared);
}

unsigned long CPKCSObject::ValidateAndInitialize(const CK_ATTRIBUTE* templ, unsigned long count,
                                                 int mode)
{
    if (templ == nullptr && count != 0)
        throw ckeArgumentsBad();
    return CValidatorAndInitiator::Run(begin(), end(), templ, count, mode);
}

namespace {
IPKCSObject& AsObject(CHandleObject* element)
{
    // A null element also fails the cast and ends as ckeGeneralError.
    IPKCSObject* obj = dynamic_cast<IPKCSObject*>(element);
    if (obj == nullptr)
        throw ckeGeneralError();
    return *obj;
}
} // namespace

bool IsPrivateObject(CHandleObject* element)
{
    IPKCSObject& obj = AsObject(element);
    return !obj.IsKorvelProtected() && obj.IsPrivate();
}

bool IsInvalidObject(CHandleObject* element)
{
    return !AsObject(element).IsValid();
}

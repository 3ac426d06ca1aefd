/*
 * Matches a creation or generation template against an object's attribute holders, one holder per
 * call of the functor. Run makes a checking pass over all holders before the applying pass, so a
 * bad entry is found before any holder changes. Both passes go through the same tests and differ
 * only in whether the value is stored.
 */
#include "objects/ValidatorAndInitiator.h"

#include "objects/PKCSObject.h"
#include "services/ckExcept.h"

CValidatorAndInitiator::CValidatorAndInitiator(const CK_ATTRIBUTE* templ, unsigned long count,
                                               int mode, bool apply)
    : m_mode(mode), m_template(templ), m_count(templ ? count : 0), m_apply(apply)
{}

namespace {

// Two empty values are equal whatever their pointers; with a non-zero length, a null pointer
// equals only another null.
bool SameValue(const CK_ATTRIBUTE& a, const CK_ATTRIBUTE& b)
{
    if (a.ulValueLen != b.ulValueLen)
        return false;
    if (a.pValue == nullptr || b.pValue == nullptr)
        return a.pValue == b.pValue || a.ulValueLen == 0;
    return a.ulValueLen == 0 || std::memcmp(a.pValue, b.pValue, a.ulValueLen) == 0;
}

} // namespace

void CValidatorAndInitiator::operator()(const std::pair<const unsigned long, CAttribute*>& entry)
{
    CAttribute* holder = entry.second;
    const CK_ATTRIBUTE_TYPE type = entry.first;

    unsigned long n = 0;
    const CK_ATTRIBUTE* first = nullptr;
    const CK_ATTRIBUTE* last = nullptr;
    // Repeated entries are accepted if they agree. Two identical CKA_ID entries give n = 2, and
    // two different ones throw.
    for (unsigned long i = 0; i < m_count; ++i) {
        if (m_template[i].type != type)
            continue;
        if (first == nullptr)
            first = &m_template[i];
        else if (!SameValue(*first, m_template[i]))
            throw ckeTemplateInconsistent();
        last = &m_template[i];
        ++n;
    }

    if (m_mode == 1) {
        if (holder->HasFlag(ATTR_REQUIRED_GENERATE) && n == 0)
            throw ckeTemplateIncomplete();
        if (holder->HasFlag(ATTR_FORBIDDEN_GENERATE) && n >= 1)
            throw ckeTemplateInconsistent();
    } else {
        if (holder->HasFlag(ATTR_REQUIRED_CREATE) && n == 0)
            throw ckeTemplateIncomplete();
        if (holder->HasFlag(ATTR_FORBIDDEN_CREATE) && n >= 1)
            throw ckeTemplateInconsistent();
    }
    if (holder->HasFlag(ATTR_READ_ONLY) && n >= 1)
        throw ckeAttributeReadOnly();
    // A template names a CK_ULONG-valued type only with its 4 or 8 bytes: an entry without them
    // would leave the class (or key type) empty and still count as given.
    CK_ULONG number;
    if (n >= 1 && IsULongAttributeType(type) && !ReadULongValue(*last, number))
        throw ckeAttributeValueInvalid();

    // With no entry in the template, the value the holder already has is tested. Otherwise the
    // probe is the stored value when applying, or the template's own bytes when checking, since
    // the holder is still unchanged then.
    CK_ATTRIBUTE probe = holder->ckAttrib();
    if (n >= 1) {
        if (m_apply) {
            holder->SetValue(last->pValue, last->ulValueLen);
            probe = holder->ckAttrib();
        } else {
            holder->CheckNewValue(last->pValue, last->ulValueLen);
            probe = CK_ATTRIBUTE{type, last->pValue, last->ulValueLen};
        }
    }
    if (!IPKCSObject::CheckAttributeValue(&probe))
        throw ckeAttributeValueInvalid();
    // Duplicates count too, so the total can be compared with the template's length; an entry
    // whose type has no holder is never counted.
    m_consumed += n;
}

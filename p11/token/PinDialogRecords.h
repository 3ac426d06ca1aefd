#pragma once
// The dialog records as the token library builds them: every field zero when built (status 0
// too; the dialog steps preset their own non-accepted status before a call), the verification
// record with the public template buffers it carries, and every byte wiped when the record goes,
// since the records hold PINs, challenge answers and tickets.
#include "pindialog/pkcsPinDialog.h"
#include "services/WipedBytes.h"

#include <string.h>

class CVerifyDialogRecord {
public:
    CVerifyDialogRecord()
        : m_templates(static_cast<std::size_t>(MAX_FINGERS) * PUBLIC_TEMPL_SIZE, 0)
    {
        explicit_bzero(&m_data, sizeof m_data);
        for (int i = 0; i < MAX_FINGERS; ++i)
            m_templatePointers[i] =
                m_templates.data() + static_cast<std::size_t>(i) * PUBLIC_TEMPL_SIZE;
        m_data.public_template = m_templatePointers;
    }
    ~CVerifyDialogRecord() { explicit_bzero(&m_data, sizeof m_data); }
    CVerifyDialogRecord(const CVerifyDialogRecord&) = delete;
    CVerifyDialogRecord& operator=(const CVerifyDialogRecord&) = delete;

    zetVerifyData& Data() { return m_data; }
    const zetVerifyData& Data() const { return m_data; }

private:
    zetVerifyData m_data;
    OSServices::WipedBytes m_templates;
    unsigned char* m_templatePointers[MAX_FINGERS] = {};
};

class CInitPINDialogRecord {
public:
    CInitPINDialogRecord() { explicit_bzero(&m_data, sizeof m_data); }
    ~CInitPINDialogRecord() { explicit_bzero(&m_data, sizeof m_data); }
    CInitPINDialogRecord(const CInitPINDialogRecord&) = delete;
    CInitPINDialogRecord& operator=(const CInitPINDialogRecord&) = delete;

    zetInitPINData& Data() { return m_data; }
    const zetInitPINData& Data() const { return m_data; }

private:
    zetInitPINData m_data;
};

/*
 * Keeps one selection dialog, made on first use, and refills it with the current slots before each
 * run.
 */
#include "ZOLV/ZOLVSelectCardLinux.h"

#include "AdminDialogs.h"
#include "ZOLV/PkcsLayer.h"

ZOLVSelectCardLinux::ZOLVSelectCardLinux() = default;
ZOLVSelectCardLinux::~ZOLVSelectCardLinux() = default;

long ZOLVSelectCardLinux::SelectCard(std::vector<unsigned char>& readerName,
                                     const CK_SLOT_ID* slotList, unsigned long count)
{
    try {
        // The library path is read only here, so it must be set before the first call.
        if (!m_dialog)
            m_dialog.reset(new CSelectCard(nullptr, m_libraryPath));
        m_dialog->zetslots = slotList;
        m_dialog->slot_count = count;
        m_dialog->SetGUI();
        m_dialog->exec();
        const long status = m_dialog->m_Status;
        if (status == 0) {
            const QByteArray& name = m_dialog->baUserReaderName;
            // One extra zero byte ends the name: "AB" becomes 3 bytes. Other statuses leave
            // readerName as it was.
            readerName.assign(name.size() + 1, 0);
            std::copy(name.begin(), name.end(), readerName.begin());
        }
        return status;
    } catch (...) {
        return 27;
    }
}

void ZOLVSelectCardLinux::Close()
{
    if (m_dialog)
        m_dialog->close();
}

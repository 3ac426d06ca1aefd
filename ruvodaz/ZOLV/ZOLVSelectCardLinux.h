#pragma once
// The card-selection step of the layer: runs the selection dialog over the slotList with a card.
#include "zetControlCodes.h"

#include <memory>
#include <string>
#include <vector>

class CSelectCard;

class ZOLVSelectCardLinux {
public:
    ZOLVSelectCardLinux();
    ~ZOLVSelectCardLinux();
    ZOLVSelectCardLinux(const ZOLVSelectCardLinux&) = delete;
    ZOLVSelectCardLinux& operator=(const ZOLVSelectCardLinux&) = delete;

    // The token library that the dialog's own layer loads.
    void SetLibraryPath(const std::string& path) { m_libraryPath = path; }
    // Runs the dialog over count slotList; its status (0 chosen, 23 cancelled). On 0 readerName holds
    // the chosen name and a zero byte. An exception gives 27.
    long SelectCard(std::vector<unsigned char>& readerName, const CK_SLOT_ID* slotList,
                    unsigned long count);
    // Closes the dialog if it is open.
    void Close();

private:
    std::unique_ptr<CSelectCard> m_dialog;
    std::string m_libraryPath;
};

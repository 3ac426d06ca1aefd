#pragma once
// The bench side of the PIN tool's runs against the real token library: the library and the
// dialog library put where the tool and the token library look for them (folders private to
// the bench), a second client of the token library for setting up and checking card states,
// and the simulated card taken out and put back.
#include "zetControlCodes.h"

#include <string>
#include <vector>

namespace bench {

// Copies the token library to the tool's load path and the dialog library to the token
// library's dialog path, both folders private to the bench run. 0 when done; 77 outside a bench
// (nothing is touched); 1 on the bench when the folders are not its own or a copy failed.
int InstallLibraries(std::string* why);

// Whether the folder is one the bench covered with a folder of its own (a mount point of this
// process's namespace).
bool PrivateFolder(const std::string& folder);

// A client of the token library of its own: initialised in the constructor, finalised in the
// destructor. Used only while no window of the tool is open (both share one library).
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Ok() const { return m_list != nullptr && m_init == CKR_OK; }
    // The slot whose description is the reader name; (CK_SLOT_ID)-1 when none.
    CK_SLOT_ID Slot(const std::string& reader);
    // A user (or SO) login in a session of its own, logged out again on success.
    CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE user, const std::string& pin);
    CK_RV Control(CK_SLOT_ID slot, CK_ULONG command, std::vector<unsigned char>* data);
    // Wrong user PINs until the card says the PIN is locked; the number of tries it took.
    int BlockUserPin(CK_SLOT_ID slot);
    // A read/write session with the SO logged in (0 when the login failed).
    CK_SESSION_HANDLE SoSession(CK_SLOT_ID slot);
    CK_FUNCTION_LIST* List() { return m_list; }

private:
    CK_FUNCTION_LIST* m_list = nullptr;
    CK_RV m_init = CKR_GENERAL_ERROR;
};

// A vendor call of the token library by name (null when it does not export it).
void* Symbol(const char* name);

// Whether the token library is finalised (as the tool leaves it): C_GetSlotList answers
// CKR_CRYPTOKI_NOT_INITIALIZED.
bool LibraryFinalised();

// A card out, and back in once the removal was seen: 0 the first card (reader
// "Virtual PCD 00 00"), 1 the second ("Virtual PCD 00 01").
void RemoveCard(int card = 0);
// Whether pcscd sees this many cards within the time (the bench's reader tool asks it).
bool WaitForCards(int cards, int milliseconds = 10000);
void InsertCard(int card = 0);

} // namespace bench

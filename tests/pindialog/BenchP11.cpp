/*
 * Drives the PKCS#11 library inside the test process through one handle that P11() opens and
 * initialises on first use and then shares. The token helpers call through the function list in
 * it, so they need P11().f to be set. The path, install and trace helpers work on files below
 * ZET_BENCH_ROOT without calling the library, which lets RunDialogBench prepare the folder and the
 * trace before the tests run. Most token helpers record a gtest failure themselves, while
 * CreatePrivateData and Login return the CK_RV for the test to judge.
 */
#include "BenchP11.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "zetControlCodes.h"

namespace benchp11 {

namespace {

// The separator stands between bytes only: "12" gives "3132" with "" and "31 32" with " ".
std::string Hex(const std::string& bytes, bool upper, const char* between)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0)
            out += between;
        // Without the cast a byte such as 0xC3 would be sign-extended where char is signed, print
        // as FFFFFFC3 and be cut to "FF" by the three-byte buffer.
        std::snprintf(two, sizeof two, upper ? "%02X" : "%02x",
                      static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out;
}

} // namespace

// The static's initialiser runs once, so a failed load is kept and not tried again; f is then
// null, which RunDialogBench checks before it finalises.
Library& P11()
{
    static Library lib = [] {
        Library l;
        l.handle = dlopen(ZET_TEST_LIBZETP11, RTLD_NOW | RTLD_LOCAL);
        if (l.handle == nullptr) {
            ADD_FAILURE() << dlerror();
            return l;
        }
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(l.handle, "C_GetFunctionList"));
        l.control = reinterpret_cast<CK_C_Control>(dlsym(l.handle, "C_Control"));
        if (getList == nullptr || getList(&l.f) != CKR_OK || l.f == nullptr) {
            ADD_FAILURE() << "no function list";
            l.f = nullptr;
            return l;
        }
        // A failed C_Initialize is recorded but leaves f set, so later calls still reach the
        // library and report its own codes.
        const CK_RV rv = l.f->C_Initialize(nullptr);
        if (rv != CKR_OK)
            ADD_FAILURE() << "C_Initialize " << rv;
        return l;
    }();
    return lib;
}

std::string DialogLibraryPath()
{
    return std::string(ZET_BENCH_ROOT) + "/usr/local/lib/libZetPinDialog.so";
}

void InstallDialogLibrary()
{
    const std::string dir = std::string(ZET_BENCH_ROOT) + "/usr/local/lib";
    chmod(dir.c_str(), 0755);
    const std::string target = DialogLibraryPath();
    {
        // The inner block closes both streams, so the copy is flushed to disk before its mode is
        // set.
        std::ifstream in(ZET_PINDIALOG_BUILT, std::ios::binary);
        ASSERT_TRUE(in.good()) << ZET_PINDIALOG_BUILT;
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        ASSERT_TRUE(out.good()) << target;
    }
    ASSERT_EQ(0, chmod(target.c_str(), 0755));
}

bool DialogLibraryInstalled()
{
    struct stat st;
    return stat(DialogLibraryPath().c_str(), &st) == 0;
}

// The handle returned holds no reference of its own and is good only while another holder keeps
// the library loaded.
void* LoadedDialogLibrary()
{
    void* handle = dlopen(DialogLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle); // only the reference just taken; libZETP11 keeps its own
    return handle;
}

std::string TracePath()
{
    return std::string(ZET_BENCH_ROOT) + "/tmp/log.txt";
}

void StartTrace()
{
    const int fd = open(TracePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << TracePath();
    // The mode given to open is cut by the umask and ignored for a file that already exists; this
    // sets 0600 in both cases.
    fchmod(fd, 0600);
    close(fd);
}

std::string ReadTrace()
{
    std::ifstream in(TracePath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pin must not be empty, as an empty string is found in every text.
void ExpectNoPinIn(const std::string& text, const std::string& pin, bool asText)
{
    if (asText) {
        EXPECT_EQ(std::string::npos, text.find(pin)) << "PIN " << pin << " in the trace";
    }
    for (bool upper : {false, true}) {
        for (const char* between : {"", " "}) {
            const std::string hex = Hex(pin, upper, between);
            EXPECT_EQ(std::string::npos, text.find(hex)) << "PIN " << pin << " as " << hex;
        }
    }
}

bool QtMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libQt") != std::string::npos)
            return true;
    }
    return false;
}

CK_SLOT_ID TokenSlot()
{
    // Room for four slots: with more tokens the call answers CKR_BUFFER_TOO_SMALL and the
    // expectation fails.
    CK_SLOT_ID slots[4];
    CK_ULONG count = 4;
    EXPECT_EQ(CKR_OK, P11().f->C_GetSlotList(CK_TRUE, slots, &count));
    EXPECT_GE(count, 1u);
    return count >= 1 ? slots[0] : 0;
}

CK_SESSION_HANDLE OpenRw(CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(CKR_OK, P11().f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &h));
    return h;
}

CK_STATE State(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info{};
    EXPECT_EQ(CKR_OK, P11().f->C_GetSessionInfo(h, &info));
    return info.state;
}

int UserTries(CK_SLOT_ID slot)
{
    // The filler makes a reply that was never written stand out as 238 tries; -1 means that
    // C_Control was not found.
    unsigned char info[3] = {0xEE, 0xEE, 0xEE};
    CK_ULONG length = sizeof info;
    if (P11().control == nullptr)
        return -1;
    EXPECT_EQ(CKR_OK, P11().control(slot, CONTROL_GET_USER_PIN_INFO, info, &length));
    return info[1];
}

std::vector<CK_OBJECT_HANDLE> FindByLabel(CK_SESSION_HANDLE h, const std::string& label)
{
    std::string text = label;
    CK_ATTRIBUTE templ[] = {{CKA_LABEL, &text[0], text.size()}};
    std::vector<CK_OBJECT_HANDLE> found;
    EXPECT_EQ(CKR_OK, P11().f->C_FindObjectsInit(h, templ, 1));
    CK_OBJECT_HANDLE batch[8];
    CK_ULONG n = 0;
    // Handles come in batches of up to eight and a count of zero ends the search: ten matches take
    // three calls, returning 8, 2 and 0.
    while (P11().f->C_FindObjects(h, batch, 8, &n) == CKR_OK && n != 0)
        found.insert(found.end(), batch, batch + n);
    EXPECT_EQ(CKR_OK, P11().f->C_FindObjectsFinal(h));
    return found;
}

CK_RV CreatePrivateData(CK_SESSION_HANDLE h, const std::string& label)
{
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string text = label;
    unsigned char value[] = {0x5A, 0xA5, 0x01};
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_PRIVATE, &yes, sizeof yes},
                            {CKA_LABEL, &text[0], text.size()},
                            {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE obj = 0;
    // The new handle is dropped; FindByLabel gets the object back by its label.
    return P11().f->C_CreateObject(h, templ, 5, &obj);
}

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin)
{
    std::string text = pin;
    return P11().f->C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]), text.size());
}

} // namespace benchp11

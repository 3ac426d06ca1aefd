// A host program for the cases where no dialog can be shown: no display at all, a display that
// answers nobody, or a host that made only a QCoreApplication ("--core"). It opens the library
// as the token library does, calls every showing entry with records whose status is preset to
// PB_STATUS_FAIL, and exits 0 when every entry returned its failure at once with the record
// untouched. An abort inside Qt would end it with a signal instead.
#include "pkcsPinDialog.h"

#include <QCoreApplication>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

int g_failures = 0;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++g_failures;
    }
}

template <class T>
T Find(void* handle, const char* name)
{
    T f = reinterpret_cast<T>(dlsym(handle, name));
    Check(f != nullptr, name);
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<QCoreApplication> core;
    if (argc > 1 && std::strcmp(argv[1], "--core") == 0)
        core.reset(new QCoreApplication(argc, argv));
    void* lib = dlopen(ZET_PINDIALOG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::printf("FAILED: dlopen: %s\n", dlerror());
        return 1;
    }
    auto login = Find<bool (*)(zetVerifyData&)>(lib, "zetLogin");
    auto init = Find<bool (*)(zetInitPINData&)>(lib, "zetInitPIN");
    auto set = Find<bool (*)(zetInitPINData&)>(lib, "zetSetPIN");
    auto puk = Find<bool (*)(zetInitPINData&)>(lib, "zetSetPukPIN");
    auto pinError = Find<bool (*)(int)>(lib, "zetSetPinError");
    auto showGen = Find<bool (*)()>(lib, "zetShowGen");
    auto admin = Find<bool (*)(zetAdminData&, bool)>(lib, "zetGetAdminUsage");
    auto genGlobal = Find<void**>(lib, "m_pGenDialog");
    if (g_failures != 0)
        return 1;

    for (int pinType : {1, 2, 5}) {
        zetVerifyData v;
        std::memset(static_cast<void*>(&v), 0, sizeof v);
        v.pinType = pinType;
        v.status = PB_STATUS_FAIL;
        zetVerifyData before = v;
        Check(!login(v), "zetLogin answers false");
        Check(std::memcmp(&v, &before, sizeof v) == 0, "zetLogin leaves the record as preset");
    }
    for (auto entry : {init, set, puk}) {
        zetInitPINData d;
        std::memset(static_cast<void*>(&d), 0, sizeof d);
        d.pinType = 4;
        d.status = PB_STATUS_FAIL;
        zetInitPINData before = d;
        Check(!entry(d), "a PIN entry answers false");
        Check(std::memcmp(&d, &before, sizeof d) == 0, "a PIN entry leaves the record as preset");
    }
    Check(!pinError(0x80000016), "zetSetPinError answers false");
    Check(!showGen(), "zetShowGen answers false");
    Check(*genGlobal == nullptr, "no progress window");
    zetAdminData a{};
    a.needAdmin = true;
    Check(!admin(a, true), "zetGetAdminUsage answers false");
    Check(a.needAdmin && !a.needDiv, "zetGetAdminUsage leaves the record");
    Check((QCoreApplication::instance() != nullptr) == (core != nullptr),
          "no application object was made");
    std::printf("%s\n", g_failures == 0 ? "every entry refused" : "some entry did not refuse");
    return g_failures == 0 ? 0 : 1;
}

#pragma once
// The main of a dialog bench: refuses to run over a dialog library it did not put there, installs
// the built one where libZETP11 looks for it, starts the library's trace, runs the tests inside a
// QApplication and finalises the library if a test loaded it.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdio>

#include "BenchP11.h"

namespace benchp11 {

inline int RunDialogBench(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (DialogLibraryInstalled()) {
        std::fprintf(stderr, "a dialog library is already at %s: not the bench's own folder\n",
                     DialogLibraryPath().c_str());
        return 1;
    }
    InstallDialogLibrary();
    StartTrace();
    QApplication app(argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (P11().f != nullptr)
        P11().f->C_Finalize(nullptr);
    return rc;
}

} // namespace benchp11

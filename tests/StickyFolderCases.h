#pragma once
// The loaders' rule for a sticky folder above the library's own folder, shared by the token
// library's and the PIN tool's loader tests (both compile services/TrustedFile.h): only a sticky
// folder of root's passes, where others may add names but never rename or remove root's or the
// user's entries. The owner of a sticky folder may rename or remove anything in it, so one of any
// other owner is refused, whether others may write it or not, and so is one of the user's own that
// others may write. The cases that turn on the user run in a child process that has become an
// ordinary user (nobody); root is needed to hand the folder to other owners.
#include "ChildGuard.h"
#include "StackDump.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace stickytest {

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 4242;

struct Case {
    const char* what;
    uid_t owner; // of the sticky folder above the library's folder
    mode_t mode;
    bool asNobody; // the check runs as nobody instead of root
    bool loads;
};

// What is checked: the rule alone, and the loading through it (a handle, or null when refused).
using Check = std::function<bool(const std::string& path)>;

// Lays a copy of the built library at <tmp>/top/above/lib/<name> (every folder root's and closed
// to others but "above") and checks each case; root only.
inline void ExpectOnlyAStickyFolderOfRootsPasses(const std::string& built, const std::string& name,
                                                 const Check& trusted, const Check& loads)
{
    const std::vector<Case> cases = {
        {"a sticky folder of root's", 0, 01777, false, true},
        {"a sticky folder of another user's", kOtherUser, 01777, false, false},
        {"a sticky folder of another user's that only its owner may write", kOtherUser, 01755,
         false, false},
        {"a sticky folder of root's, for an ordinary user", 0, 01777, true, true},
        {"the user's own sticky folder that others may write", kNobody, 01777, true, false},
        {"the user's own folder that nobody else may write", kNobody, 0755, true, true},
        {"a sticky folder of another user's, for an ordinary user", kOtherUser, 01777, true, false},
    };
    char made[] = "/tmp/zet-sticky-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string top = made, above = top + "/above", lib = above + "/lib";
    struct Remove {
        std::string folder;
        ~Remove() { std::system(("rm -rf '" + folder + "'").c_str()); }
    } remove{top};
    const std::string file = lib + "/" + name;
    ASSERT_EQ(0, chmod(made, 0755));
    ASSERT_EQ(0, mkdir(above.c_str(), 0755));
    ASSERT_EQ(0, mkdir(lib.c_str(), 0755));
    {
        std::ifstream in(built, std::ios::binary);
        std::ofstream out(file, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(in.good() && out.good()) << built;
    }
    ASSERT_EQ(0, chmod(file.c_str(), 0755));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The owner first: a change of owner may clear mode bits.
        ASSERT_EQ(0, chown(above.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, chmod(above.c_str(), c.mode));
        if (!c.asNobody) {
            EXPECT_EQ(c.loads, trusted(file));
            EXPECT_EQ(c.loads, loads(file));
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                _exit(8);
            int faults = 0;
            if (trusted(file) != c.loads)
                faults |= 1;
            if (loads(file) != c.loads)
                faults |= 2;
            _exit(faults);
        }
        ASSERT_GT(child, 0);
        testkit::ChildGuard guard(child);
        int status = 0;
        ASSERT_TRUE(stackdump::WaitOrKillWithStacks(child, 60.0, &status));
        guard.Reaped();
        ASSERT_TRUE(WIFEXITED(status)) << "the child died: " << status;
        EXPECT_NE(8, WEXITSTATUS(status)) << "the child could not become nobody";
        EXPECT_EQ(0, WEXITSTATUS(status) & 1) << "the rule answers " << !c.loads;
        EXPECT_EQ(0, WEXITSTATUS(status) & 2) << "the loading answers " << !c.loads;
    }
}

} // namespace stickytest

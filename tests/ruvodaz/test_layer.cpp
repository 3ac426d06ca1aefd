// The tool's PKCS#11 layer over the fake token library: loading, card choice, reader names, the
// PIN state, the PIN change, the three unlock flows, the administrator logon and the card watch.
#include "MainWindow.h"
#include "StickyFolderCases.h"
#include "ToolDriver.h"
#include "ZOLV/PkcsLayer.h"
#include "checkCardThread.h"
#include "zetControlCodes.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>

namespace {

// OneCard uses the first name by default, and the tests choose the card by that exact text, so a
// changed constant must still equal the reader names written out in the C_Control2 lines expected
// further down.
const char kUserReader[] = "Virtual PCD 00 00";
const char kAdminReader[] = "Virtual PCD 00 01";

// The tests steer the layer from below: they fill the script of the fake library, run a PkcsLayer
// on that library's path, and compare the returned status with the calls the script logged. The
// script can be changed while a layer lives, and several tests rely on that to let the card be
// found first and a later step fail.
class LayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script belongs to the library path and not to the fixture, so it is reset before
        // each test; otherwise readers, queued results and counters of an earlier test would still
        // be there. The flag hideMessage is no member of the fixture either and is put back for
        // the same reason.
        path = FakeLibraryPath();
        s = &ScriptOf(path);
        s->Reset();
        hideMessage = false;
    }
    // One NIMBA-like card: user PIN with 3 tries, administrator PIN with 10, no DS application.
    void OneCard(CK_SLOT_ID id = 1, const char* reader = kUserReader)
    {
        // Each call appends a reader, so the index in s->readers follows the order of the calls,
        // while the control answers are stored under the slot ID. A test may call AnswerPinInfo
        // again for the same slot and command afterwards to replace an answer given here.
        s->readers.push_back(Reader(id, reader, "Holder card"));
        AnswerPinInfo(*s, id, CONTROL_GET_USER_PIN_INFO, 1, 3);
        AnswerPinInfo(*s, id, CONTROL_GET_SO_PIN_INFO, 1, 10);
        AnswerByte(*s, id, CONTROL_CHECK_IF_DS_IS_SUPPORTED, 0);
        AnswerByte(*s, id, CONTROL_GET_DS_SYNCH_OPTION, 0);
    }
    void ClearLog()
    {
        // The lock is needed because the card watch may call the library from its own thread while
        // the test works on the log. Only the log is emptied: queued results, readers and the
        // counters waitCalls and finalizeCalls keep their values.
        std::lock_guard<std::mutex> lock(s->mutex);
        s->log.clear();
    }
    // The calls of the log that start with one of prefixes, session handles shown as "h=#".
    std::vector<std::string> Flow(const std::vector<std::string>& prefixes)
    {
        // The match is on the start of the line, so "C_InitPIN" also takes C_InitPIN3 and
        // C_InitPIN4, and "C_SetPIN" also takes C_SetPIN2. Handles depend on how many sessions
        // were opened before, so "h=2" and "h=7" both become "h=#".
        std::lock_guard<std::mutex> lock(s->mutex);
        std::vector<std::string> out;
        for (const std::string& line : s->log)
            for (const std::string& p : prefixes)
                if (line.compare(0, p.size(), p) == 0) {
                    // The break after this keeps a line single when two of the prefixes fit it;
                    // without it the order and number of calls would no longer be comparable.
                    out.push_back(std::regex_replace(line, std::regex("h=[0-9]+"), "h=#"));
                    break;
                }
        return out;
    }
    std::string path;
    // Points at the script that ScriptOf hands out by reference; the fixture does not own it and
    // must not delete it.
    FakeScript* s = nullptr;
};

// ---- Loading ----

TEST_F(LayerTest, ALibraryWithoutOneOfTheNamesTheToolNeedsIsRefused)
{
    for (const char* missing : {"C_GetFunctionList", "C_InitPIN4", "C_SetPIN2", "C_InitPIN3",
                                "C_InitPIN2", "C_Control", "C_GetSupportedCards", "C_Control2"}) {
        SCOPED_TRACE(missing);
        // Each left-out name gives a library of its own with its own path, and so a script of its
        // own. That is why the calls are looked up in the local script here and not in s, which
        // belongs to the complete library.
        const std::string variant = FakeLibraryPath(missing);
        FakeScript& script = ScriptOf(variant);
        script.Reset();
        script.readers.push_back(Reader(1, kUserReader));
        PkcsLayer layer(variant);
        EXPECT_FALSE(layer.InitializePKCS());
        // A library that cannot be used gives 10 here, and the next test gets the same 10 when
        // C_Initialize itself fails, so both failures reach the caller as one status.
        EXPECT_EQ(layer.ReturnNumOfUsers(), 10);
        // Nothing is initialised in a library that lacks a name.
        EXPECT_TRUE(script.Calls("C_Initialize").empty());
    }
}

TEST_F(LayerTest, InitialisationFailsOnlyForARealFailure)
{
    OneCard();
    s->initializeRv = CKR_GENERAL_ERROR;
    {
        PkcsLayer layer(path);
        EXPECT_FALSE(layer.InitializePKCS());
        EXPECT_EQ(layer.ReturnNumOfUsers(), 10);
    }
    s->initializeRv = CKR_OK;
    // The failed attempts above also logged C_Initialize. With the log emptied here, the count of
    // 2 at the end stands for one call by each of the two layers, which are both alive at that
    // point.
    ClearLog();
    PkcsLayer first(path);
    ASSERT_TRUE(first.InitializePKCS());
    // A second load in the same process meets an initialised library (0x191): success.
    PkcsLayer second(path);
    EXPECT_TRUE(second.InitializePKCS());
    EXPECT_EQ(s->Calls("C_Initialize").size(), 2u);
}

// The file the tool loads may be reached through links, as `cmake --install` leaves it
// (x64-korvel/libZETP11.so -> libZETP11.so.3 -> libZETP11.so.3.1); what the links resolve to must
// be a file nobody else can change, in folders nobody else can change, and the folder holding the
// link likewise. The layer (and so the whole loading) and the check itself agree on every case.
TEST_F(LayerTest, OnlyAFileNobodyElseCanChangeIsLoadedDirectlyOrThroughLinks)
{
    // mkdtemp writes the final name into this array, so it has to be a writable array and not a
    // pointer to a literal. The whole tree is built from copies below it, because the cases loosen
    // modes that the real library and its folders must keep.
    char made[] = "/tmp/ruvodaz-load-XXXXXX";
    ASSERT_NE(mkdtemp(made), nullptr);
    const std::string top = made;
    chmod(made, 0700);
    const std::string lib = top + "/lib", copy = lib + "/libZETP11.so.3.1";
    const std::string links = top + "/x64-korvel", open = top + "/open";
    const std::string deep = open + "/inner", deepCopy = deep + "/libZETP11.so.3.1";
    for (const std::string& folder : {lib, links, open, deep})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    // The copies are real libraries, since the cases marked as loading go through the whole of
    // InitializePKCS. The mode is set with chmod after writing, because a file made by ofstream
    // gets its mode from the umask and has no execute bits.
    for (const std::string& to : {copy, deepCopy}) {
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(out.good()) << to;
        chmod(to.c_str(), 0755);
    }
    // This target is relative and is resolved from the folder that holds the link, here lib, while
    // the next link is absolute. The chain x64-korvel/libZETP11.so, lib/libZETP11.so.3,
    // lib/libZETP11.so.3.1 therefore covers both kinds of target in one path.
    ASSERT_EQ(symlink("libZETP11.so.3.1", (lib + "/libZETP11.so.3").c_str()), 0);
    ASSERT_EQ(symlink((lib + "/libZETP11.so.3").c_str(), (links + "/libZETP11.so").c_str()), 0);
    ASSERT_EQ(symlink(copy.c_str(), (links + "/direct.so").c_str()), 0);
    ASSERT_EQ(symlink(deepCopy.c_str(), (links + "/deep.so").c_str()), 0);
    ASSERT_EQ(symlink((top + "/none.so").c_str(), (links + "/dangling.so").c_str()), 0);
    ASSERT_EQ(symlink(copy.c_str(), (open + "/link.so").c_str()), 0);

    struct Case {
        const char* what;
        std::string path;
        // An empty function means there is nothing to do and is skipped in the loop. A case that
        // loosens a mode must put it back, because the tree is shared: "the same link once that
        // folder is closed" loads only because the case before it set the folder back to 0755.
        std::function<void()> arrange, restore;
        bool loads;
    };
    // Gives back a function that sets the mode later, when the case runs. Path and mode are
    // captured by value because the list of cases outlives the arguments of this call.
    auto mode = [](const std::string& p, mode_t m) { return [p, m] { chmod(p.c_str(), m); }; };
    const std::vector<Case> cases = {
        {"the file itself", copy, {}, {}, true},
        {"the installed chain of two links", links + "/libZETP11.so", {}, {}, true},
        {"one link to the file", links + "/direct.so", {}, {}, true},
        {"a group-writable file", copy, mode(copy, 0775), mode(copy, 0755), false},
        {"a group-writable file through the links", links + "/libZETP11.so", mode(copy, 0775),
         mode(copy, 0755), false},
        {"a file in a folder others may write", copy, mode(lib, 0777), mode(lib, 0755), false},
        {"a link in a folder others may write", open + "/link.so", mode(open, 0777),
         mode(open, 0755), false},
        {"a link to a file below a folder others may write", links + "/deep.so", mode(open, 0777),
         mode(open, 0755), false},
        {"the same link once that folder is closed", links + "/deep.so", {}, {}, true},
        {"a dangling link", links + "/dangling.so", {}, {}, false},
        {"a missing file", top + "/missing.so", {}, {}, false},
        {"a relative path", "x64-korvel/libZETP11.so", {}, {}, false},
    };
    char cwd[4096];
    // The old working folder is kept so that it can be restored before the tree is removed. The
    // change of folder makes the relative path name an existing file, so its refusal shows that
    // relative paths are turned down as such and not merely for want of a file.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From the test folder the relative path would name the installed chain.
    ASSERT_EQ(chdir(made), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.arrange)
            c.arrange();
        // The check alone and the full load are both compared with the same expectation, so
        // neither can drift from the other unnoticed. The layer is a temporary and is gone at the
        // end of its statement, before the next case changes any mode.
        EXPECT_EQ(ZOLVLoad::TrustedLibraryFile(c.path), c.loads);
        EXPECT_EQ(PkcsLayer(c.path).InitializePKCS(), c.loads);
        if (c.restore)
            c.restore();
    }
    ASSERT_EQ(chdir(cwd), 0);
    std::system(("rm -rf '" + top + "'").c_str());
}

// A sticky folder above the library's folder passes only when it is root's (the same rule as the
// token library's, tested there too): the owner of any other could rename or remove the files.
TEST_F(LayerTest, OnlyAStickyFolderOfRootsMayLieAboveTheLibrary)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "handing folders to other owners needs root";
    // The shared cases get two ways to ask: the check by itself, and an actual opening of the
    // file. The second closes its handle at once, so no case leaves a reference to a library in a
    // folder that the next step may change or remove.
    stickytest::ExpectOnlyAStickyFolderOfRootsPasses(
        path, "libZETP11.so.3.1",
        [](const std::string& file) { return ZOLVLoad::TrustedLibraryFile(file); },
        [](const std::string& file) {
            void* handle = ZOLVLoad::OpenTrustedLibrary(file);
            if (handle != nullptr)
                dlclose(handle);
            return handle != nullptr;
        });
}

// ---- Card choice ----

TEST_F(LayerTest, OneCardIsTakenAtOnceAndAnAdministratorCardIsNamed)
{
    // The slot ID 4 differs from the card's position 0 in the reader list, so a layer that mixed
    // up index and slot ID would be caught by the UserSlot check below.
    OneCard(4);
    {
        // The Responder gets no steps because a single card has to be taken without any selection
        // dialog.
        Responder none({});
        PkcsLayer layer(path);
        layer.InitializePKCS(); // as the window does before it looks for the card
        EXPECT_EQ(layer.ReturnNumOfUsers(), 0);
        EXPECT_EQ(layer.UserSlot(), 4u);
    }
    // The supported cards are counted from a preset 0, then read into room for that count.
    const auto cards = s->Calls("C_GetSupportedCards");
    ASSERT_GE(cards.size(), 2u);
    EXPECT_EQ(cards[0], "C_GetSupportedCards(cards=NULL,count=0)");
    EXPECT_EQ(cards[1], "C_GetSupportedCards(cards=set,count=2)");

    // The length 21 is one more than the 20 characters of the text, so the label keeps its closing
    // zero byte; built from the literal alone the string would lose it. With this object on the
    // card the same reader no longer counts as a user card and the result changes from 0 to 7.
    s->readers[0].objects.push_back({7, CKO_DATA, 0, std::string("ZET Master Card v5.0", 21), {}});
    PkcsLayer layer(path);
    EXPECT_EQ(layer.ReturnNumOfUsers(), 7);
}

TEST_F(LayerTest, SeveralCardsBringTheSelectionAndItsChoiceIsTaken)
{
    OneCard(1, "Reader A");
    OneCard(2, "Reader B");
    OneCard(3, "Reader C");
    s->readers.push_back(Reader(9, "Empty reader"));
    s->readers.back().token = false;
    // The card in reader A cannot be named: the dialog lists the other two.
    s->readers[0].slotInfoRv = CKR_DEVICE_ERROR;
    QStringList offered;
    Responder responder({{QStringLiteral("CSelectCard"), [&offered](QWidget* w) {
                              auto* combo = w->findChild<QComboBox*>("comboBox");
                              for (int i = 0; i < combo->count(); ++i)
                                  offered << combo->itemText(i);
                              // The index counts the entries shown and not the slots. Reader A is
                              // missing from the list, so index 1 is Reader C and slot 3; applied
                              // to the list of all cards, the same index would pick Reader B and
                              // slot 2.
                              combo->setCurrentIndex(1);
                              w->findChild<QPushButton*>("pushButton_OK")->click();
                          }}});
    {
        PkcsLayer layer(path);
        EXPECT_EQ(layer.ReturnNumOfUsers(), 0);
        EXPECT_EQ(offered, QStringList({"Reader B", "Reader C"}));
        EXPECT_EQ(layer.UserSlot(), 3u);
        // One poll after the choice consumes an event pending for the chosen slot.
        EXPECT_EQ(s->waitCalls, 1);
    }
    // The dialog's own layer goes with the window's layer; the library was finalised once
    // already, so its C_Finalize finds nothing left to do.
    EXPECT_EQ(s->finalizeCalls, 2);
    EXPECT_FALSE(s->initialized);
}

TEST_F(LayerTest, CancellingTheSelectionEndsQuietlyAndNoReaderIsNamedAsSuch)
{
    OneCard(1, "Reader A");
    OneCard(2, "Reader B");
    {
        Responder responder({{QStringLiteral("CSelectCard"), [](QWidget* w) {
                                  w->findChild<QPushButton*>("pushButton_Cancel")->click();
                              }}});
        PkcsLayer layer(path);
        EXPECT_EQ(layer.ReturnNumOfUsers(), 23);
    }
    // Both readers go with the reset, so the new layer meets a library without any reader. It
    // answers 33, which keeps this state apart from the 23 of a cancelled dialog. The first layer
    // is already destroyed here, so the reset does not pull the script from under it.
    s->Reset();
    PkcsLayer layer(path);
    EXPECT_EQ(layer.ReturnNumOfUsers(), 33);
}

TEST_F(LayerTest, MoreThanAHundredSlotsNeverOverrunTheSlotArray)
{
    for (CK_SLOT_ID id = 1; id <= 150; ++id) {
        s->readers.push_back(Reader(id, "Reader " + std::to_string(id)));
        // Only reader 120 holds a card, and it lies beyond the 100 entries the layer has room for.
        // It is still found because the second C_GetSlotList asks for slots with a token present
        // (present=1), and that list has a single entry.
        s->readers.back().token = id == 120;
    }
    AnswerPinInfo(*s, 120, CONTROL_GET_USER_PIN_INFO, 1, 3);
    {
        PkcsLayer layer(path);
        EXPECT_EQ(layer.ReturnNumOfUsers(), 0);
        EXPECT_EQ(layer.UserSlot(), 120u);
    }
    const auto lists = s->Calls("C_GetSlotList");
    ASSERT_GE(lists.size(), 2u);
    EXPECT_EQ(lists[0], "C_GetSlotList(present=0,room=100)");
    EXPECT_EQ(lists[1], "C_GetSlotList(present=1,room=100)");

    // With 150 cards the second list does not fit in its 100 entries: a failed card list.
    for (FakeReader& r : s->readers)
        r.token = true;
    PkcsLayer layer(path);
    EXPECT_EQ(layer.ReturnNumOfUsers(), 27);
}

TEST_F(LayerTest, AReaderNameMatchesOnlyTheExactDescriptionWithoutItsTrailingBlanks)
{
    // The three descriptions cover a plain name, one with double blanks inside and an empty one.
    // Only blanks at the end of the description are dropped: "Reader  with  blanks" matches slot 2
    // while "Reader with blanks" gives 17, and the empty name matches slot 3. The name asked for
    // is not trimmed, so "Virtual PCD 00 00 " with a blank at its end gives 17.
    OneCard(1, kUserReader);
    OneCard(2, "Reader  with  blanks");
    OneCard(3, "");
    struct Case {
        const char* name;
        long status;
        CK_SLOT_ID slot;
    } cases[] = {
        {"Virtual PCD 00 00", 0, 1},  {"Reader  with  blanks", 0, 2}, {"", 0, 3},
        {"virtual pcd 00 00", 17, 0}, {"Virtual PCD 00 00 ", 17, 0},  {"Reader with blanks", 17, 0},
        {"Virtual PCD 00", 17, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PkcsLayer layer(path);
        EXPECT_EQ(layer.SetSlotIDFromReaderName(c.name), c.status);
        if (c.status == 0) {
            EXPECT_EQ(layer.UserSlot(), c.slot);
        }
    }
    char name[100];
    PkcsLayer layer(path);
    // No slot was chosen on this layer, so the library is initialised explicitly before the
    // conversion. The conversion takes the slot ID as given: 2 finds its reader, and 77, which no
    // reader has, gives 13, the same status the PIN state test expects when a reader's name cannot
    // be read.
    ASSERT_TRUE(layer.InitializePKCS());
    ASSERT_EQ(layer.ConvertSlotidToReaderName(2, name), 0);
    EXPECT_STREQ(name, "Reader  with  blanks");
    EXPECT_EQ(layer.ConvertSlotidToReaderName(77, name), 13);
}

// ---- PIN state ----

struct PinState {
    // Holds the flags that CheckUserPinInfo fills through pointers. All start as false, so a flag
    // the layer sets without reason shows up in the comparison. A new flag has to be added to both
    // sides of the comparison, to the printed form and to ReadState.
    bool div = false, sigExist = false, sigLocked = false, sigPukLocked = false, bioExist = false,
         bioBlocked = false, pinExist = false, pinBlocked = false, soCR = false, soBlocked = false,
         expired = false, synched = false;
    bool operator==(const PinState& o) const
    {
        return std::tie(div, sigExist, sigLocked, sigPukLocked, bioExist, bioBlocked, pinExist,
                        pinBlocked, soCR, soBlocked, expired, synched) ==
               std::tie(o.div, o.sigExist, o.sigLocked, o.sigPukLocked, o.bioExist, o.bioBlocked,
                        o.pinExist, o.pinBlocked, o.soCR, o.soBlocked, o.expired, o.synched);
    }
};

std::ostream& operator<<(std::ostream& out, const PinState& p)
{
    // Lets a failed comparison print readable states instead of raw bytes. The flags of a group
    // are printed side by side as 0 or 1 in the order of their declaration, so a plain PIN card
    // reads "div=0 sig=000 bio=00 pin=10 so=00 expired=0 synched=0".
    return out << "div=" << p.div << " sig=" << p.sigExist << p.sigLocked << p.sigPukLocked
               << " bio=" << p.bioExist << p.bioBlocked << " pin=" << p.pinExist << p.pinBlocked
               << " so=" << p.soCR << p.soBlocked << " expired=" << p.expired
               << " synched=" << p.synched;
}

long ReadState(PkcsLayer& layer, PinState& p, char* label)
{
    // The arguments go by position and nearly all are bool pointers, so two swapped addresses
    // would still compile; the order has to follow CheckUserPinInfo exactly, with the label
    // between expired and synched. The label needs room for 32 bytes.
    return layer.CheckUserPinInfo(&p.div, &p.sigExist, &p.sigLocked, &p.sigPukLocked, &p.bioExist,
                                  &p.bioBlocked, &p.pinExist, &p.pinBlocked, &p.soCR, &p.soBlocked,
                                  &p.expired, label, &p.synched);
}

TEST_F(LayerTest, ThePinStateFollowsTheControlAnswers)
{
    using Setup = std::function<void(FakeScript&)>;
    // The helpers info, fails and ds give back functions that are run later on the script, so they
    // capture their arguments by value. They store under slot 1 and the command, and a later one
    // replaces an earlier one: in "DS answer other than 1" the order matters, since ds first
    // stores the answer 1 and info then overwrites it with 2.
    auto info = [](CK_ULONG cmd, std::vector<uint8_t> bytes) {
        return [cmd, bytes](FakeScript& f) { f.controls[{1, cmd}] = FakeAnswer{CKR_OK, bytes}; };
    };
    auto fails = [](CK_ULONG cmd) {
        return [cmd](FakeScript& f) { f.controls[{1, cmd}] = FakeAnswer{CKR_DEVICE_ERROR, {}}; };
    };
    auto ds = [](uint8_t pinTries, uint8_t pukTries, uint8_t synch) {
        // The tries sit in the second byte of the PIN and PUK answers. So ds(0, 3, 1) means a DS
        // PIN without tries, a PUK with 3 and the synchronisation on, and the expected state has
        // sigLocked and synched but not sigPukLocked.
        return [=](FakeScript& f) {
            f.controls[{1, CONTROL_CHECK_IF_DS_IS_SUPPORTED}] = FakeAnswer{CKR_OK, {1, 0, 0}};
            f.controls[{1, CONTROL_GET_DS_PIN_INFO}] = FakeAnswer{CKR_OK, {0, pinTries}};
            f.controls[{1, CONTROL_GET_DS_PUK_INFO}] = FakeAnswer{CKR_OK, {0, pukTries}};
            f.controls[{1, CONTROL_GET_DS_SYNCH_OPTION}] = FakeAnswer{CKR_OK, {synch}};
        };
    };
    PinState plain;
    plain.pinExist = true;
    // Copies the plain state and changes the copy, so each case names only what differs from a
    // card with a usable user PIN.
    auto with = [plain](std::function<void(PinState&)> change) {
        PinState p = plain;
        change(p);
        return p;
    };
    struct Case {
        const char* what;
        std::vector<Setup> setup;
        long status;
        PinState expected;
    } cases[] = {
        {"plain PIN card", {}, 0, plain},
        {"user PIN blocked", {info(CONTROL_GET_USER_PIN_INFO, {1, 0, 0})}, 0, with([](PinState& p) {
             p.pinBlocked = true;
         })},
        {"administrator key", {info(CONTROL_GET_SO_PIN_INFO, {2, 5, 0})}, 0, with([](PinState& p) {
             p.soCR = true;
         })},
        {"administrator PIN blocked",
         {info(CONTROL_GET_SO_PIN_INFO, {1, 0, 0})},
         0,
         with([](PinState& p) { p.soBlocked = true; })},
        {"DS PIN locked, synchronised", {ds(0, 3, 1)}, 0, with([](PinState& p) {
             p.sigExist = p.sigLocked = p.synched = true;
         })},
        {"DS PUK locked", {ds(3, 0, 0)}, 0, with([](PinState& p) {
             p.sigExist = p.sigPukLocked = true;
         })},
        {"DS answer other than 1",
         {ds(3, 3, 0), info(CONTROL_CHECK_IF_DS_IS_SUPPORTED, {2})},
         0,
         plain},
        {"PIN with biometric data blocked",
         {info(CONTROL_GET_USER_PIN_INFO, {4, 3, 0})},
         0,
         with([](PinState& p) { p.bioExist = p.bioBlocked = true; })},
        {"biometric only", {info(CONTROL_GET_USER_PIN_INFO, {3, 0, 2})}, 0, with([](PinState& p) {
             // The answer {3, 0, 2} has 0 in its second byte and 2 in its third, and gives a
             // blocked PIN beside usable biometric data. The case {4, 3, 0} above is the reverse:
             // 3 tries for the PIN and none for the biometric data, so only bioBlocked is set.
             p.pinExist = false;
             p.pinBlocked = true;
             p.bioExist = true;
         })},
        {"diversification data on the card",
         {info(CONTROL_GET_DIVERSIFY_DATA, {1, 2, 3, 4, 5, 6, 7, 8})},
         0,
         with([](PinState& p) { p.div = true; })},
        {"diversification object",
         {[](FakeScript& f) {
             // Same result as the control answer of the case above, but from an object on the
             // card; both sources have to set div. The length 18 takes in the closing zero byte
             // after the 17 characters of the label.
             f.readers[0].objects.push_back(
                 {5, CKO_DATA, 0, std::string("ZET User Card Div", 18), {1, 2, 3, 4, 5, 6, 7, 8}});
         }},
         0,
         with([](PinState& p) { p.div = true; })},
        {"PIN to be changed",
         {[](FakeScript& f) { f.readers[0].tokenFlags = CKF_USER_PIN_TO_BE_CHANGED; }},
         0,
         with([](PinState& p) { p.expired = true; })},
        {"user PIN information unreadable", {fails(CONTROL_GET_USER_PIN_INFO)}, 12, {}},
        // An answer said to be longer than the room it was given is no answer: trusted, its
        // length would be the room of the next call, and the 4-byte administrator answer would
        // overrun the 3-byte buffer.
        {"user PIN information longer than its room",
         {info(CONTROL_GET_USER_PIN_INFO, {1, 3, 0, 0}),
          info(CONTROL_GET_SO_PIN_INFO, {1, 10, 0, 0})},
         12,
         {}},
        {"administrator information longer than its room",
         {info(CONTROL_GET_SO_PIN_INFO, {1, 10, 0, 0})},
         12,
         {}},
        {"administrator information unreadable", {fails(CONTROL_GET_SO_PIN_INFO)}, 12, {}},
        {"no session on the card",
         {[](FakeScript& f) {
             f.results["C_OpenSession"] = {CKR_OK, CKR_TOKEN_NOT_RECOGNIZED};
         }},
         32,
         {}},
        {"no reader name",
         {[](FakeScript& f) { f.readers[0].slotInfoRv = CKR_DEVICE_ERROR; }},
         13,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->Reset();
        OneCard();
        PkcsLayer layer(path);
        ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
        // The setup runs only after the slot was found by its name. Put before it, a case such as
        // "no reader name" would already fail in SetSlotIDFromReaderName and never reach the PIN
        // state.
        for (const Setup& setup : c.setup)
            setup(*s);
        PinState state;
        char label[32];
        // The filler shows any byte the layer leaves unwritten. The label is expected as 32 bytes
        // padded with blanks, 11 for "Holder card" and 21 blanks, without a closing zero, which is
        // why it is compared with an explicit length.
        std::memset(label, 'x', sizeof label);
        EXPECT_EQ(ReadState(layer, state, label), c.status);
        if (c.status == 0) {
            EXPECT_EQ(state, c.expected);
            EXPECT_EQ(std::string(label, 32), "Holder card                     ");
        }
    }
}

// ---- PIN change ----

TEST_F(LayerTest, AChangeAsksTheLibraryWithNullPinsAndMapsItsResult)
{
    struct Case {
        const char* what;
        curPin cur;
        bool synched, pinExist, sigExist, ds;
        CK_RV rv;
        std::string call; // the one change call, "" when none is made
        long status;
        unsigned tries;
    };
    // The chosen PIN and the card's state select the call. The administrator PIN goes to C_SetPIN2
    // with type 0 and the DS PIN with type 3. The user PIN needs C_SetPIN2 with type 1 only when
    // an unsynchronised DS PIN lies beside it; alone, or as half of a synchronised pair, it goes
    // through C_SetPIN. With nothing chosen no call is made and the status is 24.
    const curPin user{true, false, false}, sig{false, true, false}, admin{false, false, true};
    const Case cases[] = {
        {"administrator PIN", admin, false, true, false, false, CKR_OK,
         "C_SetPIN2(h=#,old=NULL,new=NULL,type=0)", 0, 0},
        {"synchronised pair", user, true, true, true, true, CKR_OK,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 0, 0},
        {"user PIN beside DS", user, false, true, true, true, CKR_OK,
         "C_SetPIN2(h=#,old=NULL,new=NULL,type=1)", 0, 0},
        {"user PIN alone", user, false, true, false, false, CKR_OK,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 0, 0},
        {"DS PIN", sig, false, true, true, true, CKR_OK, "C_SetPIN2(h=#,old=NULL,new=NULL,type=3)",
         0, 0},
        {"biometric data", curPin{}, false, true, false, false, CKR_OK, "", 24, 0},
        {"synchronisation failed", user, true, true, true, true, 0x80000016UL,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 36, 0},
        {"cancelled", user, false, true, false, false, CKR_FUNCTION_CANCELED,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 23, 0},
        {"card removed", user, false, true, false, false, CKR_DEVICE_REMOVED,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 23, 0},
        {"refused new PIN", user, false, true, false, false, CKR_PIN_INVALID,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 28, 0},
        {"locked", user, false, true, false, false, CKR_PIN_LOCKED,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 29, 0},
        {"length", user, false, true, false, false, CKR_PIN_LEN_RANGE,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 34, 0},
        {"wrong user PIN", user, false, true, false, false, CKR_PIN_INCORRECT,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 30, 2},
        {"wrong DS PIN", sig, false, true, true, true, CKR_PIN_INCORRECT,
         "C_SetPIN2(h=#,old=NULL,new=NULL,type=3)", 30, 4},
        {"wrong administrator PIN", admin, false, true, false, false, CKR_PIN_INCORRECT,
         "C_SetPIN2(h=#,old=NULL,new=NULL,type=0)", 30, 9},
        {"other failure", user, false, true, false, false, CKR_GENERAL_ERROR,
         "C_SetPIN(h=#,old=NULL,new=NULL)", 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->Reset();
        OneCard();
        AnswerByte(*s, 1, CONTROL_CHECK_IF_DS_IS_SUPPORTED, c.ds ? 1 : 0);
        // The three counters differ (2, 4 and 9), so the tries reported after a wrong PIN show
        // which counter was read. A wrong DS PIN must report 4, not the 2 of the user PIN.
        AnswerPinInfo(*s, 1, CONTROL_GET_USER_PIN_INFO, 1, 2);
        AnswerPinInfo(*s, 1, CONTROL_GET_DS_PIN_INFO, 0, 4);
        AnswerPinInfo(*s, 1, CONTROL_GET_SO_PIN_INFO, 1, 9);
        PkcsLayer layer(path);
        ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
        PinState state;
        char label[32];
        ASSERT_EQ(ReadState(layer, state, label), 0);
        ClearLog();
        // The session handle of the change is 2: the state read opened and closed one.
        s->results["C_SetPIN"] = {c.rv};
        // Both functions get the case's result, so the mapping is tested whichever of them is
        // called; the log below then shows that it was the right one.
        s->results["C_SetPIN2"] = {c.rv};
        // The preset 99 shows that ChangePIN writes the tries itself: in all cases but the wrong
        // PINs it must come back as 0.
        unsigned tries = 99;
        EXPECT_EQ(layer.ChangePIN(c.cur, &tries, c.synched, c.pinExist, c.sigExist), c.status);
        EXPECT_EQ(tries, c.tries);
        // The flags value 6 is CKF_RW_SESSION (2) plus CKF_SERIAL_SESSION (4); a PIN cannot be
        // changed in a read-only session. The expected order is then built up step by step: a
        // logout before the change unless the administrator PIN is changed, the change itself, and
        // on failure the close, followed by a logout if a change was tried. After a success
        // neither is logged.
        std::vector<std::string> expected = {"C_OpenSession(slot=1,flags=6)"};
        if (!c.cur.Admin)
            expected.push_back("C_Logout(h=#)");
        if (!c.call.empty())
            expected.push_back(c.call);
        if (c.status != 0)
            expected.insert(expected.end(), {"C_CloseSession(h=#)"});
        if (c.status != 0 && !c.call.empty())
            expected.push_back("C_Logout(h=#)");
        EXPECT_EQ(Flow({"C_OpenSession", "C_Logout", "C_SetPIN", "C_CloseSession"}), expected);
    }
}

TEST_F(LayerTest, AWrongPinWhoseTriesCannotBeReadGivesNoTries)
{
    OneCard();
    PkcsLayer layer(path);
    ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
    // The answer is taken away only now, so the choice of the slot still sees a normal card and
    // only the reading of the tries after the wrong PIN fails. The preset 7 must not survive, or
    // the caller would show a number that was never read.
    s->controls.erase({1, CONTROL_GET_USER_PIN_INFO});
    s->results["C_SetPIN"] = {CKR_PIN_INCORRECT};
    unsigned tries = 7;
    EXPECT_EQ(layer.ChangePIN(curPin{true, false, false}, &tries, false, true, false), 30);
    EXPECT_EQ(tries, 0u);
}

// ---- Unlock with the PUK typed in the tool ----

class PukUnlockTest : public LayerTest {
protected:
    void SetUp() override
    {
        LayerTest::SetUp();
        OneCard();
        // Replaces the answers of OneCard: the user PIN has no tries left, and the administrator
        // PIN has 2, the number the message boxes below must show. The log is emptied at the end
        // of this method, so the expected calls begin with the session of the unlock and not with
        // the search for the reader.
        AnswerPinInfo(*s, 1, CONTROL_GET_USER_PIN_INFO, 1, 0);
        AnswerPinInfo(*s, 1, CONTROL_GET_SO_PIN_INFO, 1, 2);
        layer.reset(new PkcsLayer(path));
        ASSERT_EQ(layer->SetSlotIDFromReaderName(kUserReader), 0);
        ClearLog();
    }
    long UnlockUserPin(bool synch = false, bool sigExist = false)
    {
        // The last argument, 11, is the length of the label "Holder card". Only synch and sigExist
        // vary between the tests, because they decide how the new PIN is set.
        return layer->UnlockPINnoAdmin(curPin{true, false, false}, true, false, false, synch, true,
                                       sigExist, "Holder card", 11);
    }
    std::vector<std::string> Calls()
    {
        return Flow({"C_OpenSession", "C_Login", "C_InitPIN", "C_CloseSession", "C_Logout"});
    }
    std::unique_ptr<PkcsLayer> layer;
};

TEST_F(PukUnlockTest, AWrongPukShowsTheTriesAndAsksAgain)
{
    // The queued results are used one per call, so the first login fails and the second succeeds.
    // Both logins run in the one session opened at the start, as user 0 (CKU_SO), and the new PIN
    // is sent only after the PUK was accepted. The box shows 2 as scripted; the fake does not
    // count down.
    s->results["C_Login"] = {CKR_PIN_INCORRECT, CKR_OK};
    Responder responder({Puk("11111111", "5678"), Box(), Puk("22222222", "5678")});
    EXPECT_EQ(UnlockUserPin(), 0);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].informative, "Incorrect PIN was entered. Number of retries:  2");
    EXPECT_TRUE(responder.boxes[0].warning);
    const std::vector<std::string> expected = {
        "C_OpenSession(slot=1,flags=6)", "C_Login(h=#,user=0,pin=11111111)",
        "C_Login(h=#,user=0,pin=22222222)", "C_InitPIN3(h=#,pin=5678,type=1,flag=0)",
        "C_CloseSession(h=#)"};
    EXPECT_EQ(Calls(), expected);
}

TEST_F(PukUnlockTest, TheLoginResultsEndTheFlowAsTheyShould)
{
    struct Case {
        const char* what;
        // The results C_Login gives in turn. It is empty where the dialog is cancelled before any
        // login. In "PUK length" the first result only brings a box and a new question, and it
        // takes the locked PUK of the second login to end the flow with 37.
        std::deque<CK_RV> logins;
        std::vector<ToolStep> steps;
        long status;
    };
    std::vector<Case> cases;
    cases.push_back({"PUK locked", {CKR_PIN_LOCKED}, {Puk("1", "5678")}, 37});
    cases.push_back({"cancel at first", {}, {PukCancel()}, 23});
    cases.push_back({"cancel after a wrong PUK",
                     {CKR_PIN_INCORRECT},
                     {Puk("1", "5678"), Box(), PukCancel()},
                     23});
    cases.push_back(
        {"dialog of the library cancelled", {CKR_FUNCTION_CANCELED}, {Puk("1", "5")}, 23});
    cases.push_back({"function failed", {CKR_FUNCTION_FAILED}, {Puk("1", "5")}, 23});
    cases.push_back({"PUK length",
                     {CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED},
                     {Puk("1", "5"), Box(), Puk("1", "5")},
                     37});
    cases.push_back({"other failure", {CKR_GENERAL_ERROR}, {Puk("1", "5")}, 9});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        // One layer serves all the cases here, so the whole queue is replaced each time and no
        // unused result of one case can reach the next.
        s->results["C_Login"] = c.logins;
        {
            Responder responder(c.steps);
            EXPECT_EQ(UnlockUserPin(), c.status);
            if (std::string(c.what) == "PUK length") {
                ASSERT_EQ(responder.boxes.size(), 1u);
                EXPECT_EQ(responder.boxes[0].informative, "New PIN Length is out of range 2");
            }
        }
        // None of these cases gets past the login, so the step that sets the new PIN must not be
        // reached.
        EXPECT_TRUE(s->Calls("C_InitPIN").empty());
        // However the flow ends, the session it opened is closed.
        EXPECT_EQ(s->Calls("C_CloseSession").size(), s->Calls("C_OpenSession").size());
    }
}

TEST_F(PukUnlockTest, ASynchronisedPairIsSetWithOneInitPin)
{
    {
        // With a synchronised pair the layer uses C_InitPIN, which has no type argument, and one
        // call stands for both PINs. The single user PIN in the tests above goes through
        // C_InitPIN3 with type 1 instead.
        Responder responder({Puk("87654321", "2468")});
        EXPECT_EQ(UnlockUserPin(true, true), 0);
    }
    const std::vector<std::string> expected = {"C_OpenSession(slot=1,flags=6)",
                                               "C_Login(h=#,user=0,pin=87654321)",
                                               "C_InitPIN(h=#,pin=2468)", "C_CloseSession(h=#)"};
    EXPECT_EQ(Calls(), expected);

    // The card took the unlock but not the synchronised partner: the text says so.
    ClearLog();
    s->results["C_InitPIN"] = {0x80000016UL};
    Responder responder({Puk("87654321", "2468")});
    EXPECT_EQ(UnlockUserPin(true, true), 36);
}

TEST_F(PukUnlockTest, TheSignaturePinIsUnlockedWithItsPukInOneCall)
{
    // The DS PUK gets 4 tries while the administrator PIN keeps the 2 of the fixture, so the 4 in
    // the box shows that the counter of the PUK was read.
    AnswerPinInfo(*s, 1, CONTROL_GET_DS_PUK_INFO, 0, 4);
    s->results["C_InitPIN4"] = {CKR_PIN_INCORRECT, CKR_OK};
    Responder responder({Puk("99999999", "1357"), Box(), Puk("99990000", "1357")});
    EXPECT_EQ(layer->UnlockPINnoAdmin(curPin{false, true, false}, false, true, false, false, true,
                                      true, "Holder card", 11),
              0);
    ASSERT_EQ(responder.boxes.size(), 1u);
    EXPECT_EQ(responder.boxes[0].informative, "Incorrect PIN was entered. Number of retries:  4");
    // No administrator login: the PUK goes only to C_InitPIN4.
    const std::vector<std::string> expected = {
        "C_OpenSession(slot=1,flags=6)", "C_InitPIN4(h=#,puk=99999999,pin=1357,type=3,flag=0)",
        "C_InitPIN4(h=#,puk=99990000,pin=1357,type=3,flag=0)", "C_CloseSession(h=#)"};
    EXPECT_EQ(Calls(), expected);
}

// ---- Unlock with the card's challenge/response key, no administrator card ----

TEST_F(LayerTest, AChallengeResponseUnlockLeavesThePinsToTheLibrary)
{
    OneCard();
    // The first value, 2, marks the administrator entry as a key, as in the PIN state test, and 3
    // is the number of tries the box must show.
    AnswerPinInfo(*s, 1, CONTROL_GET_SO_PIN_INFO, 2, 3);
    struct Case {
        const char* what;
        std::deque<CK_RV> logins;
        std::deque<CK_RV> inits;
        bool synch;
        long status;
        int boxes;
    } cases[] = {
        {"unlocked", {CKR_OK}, {CKR_OK}, false, 0, 0},
        {"synchronised partner not set", {CKR_OK}, {CKR_OK}, true, 36, 0},
        {"library reports the pair", {CKR_OK}, {0x80000016UL}, true, 36, 0},
        {"wrong answer, then right", {CKR_PIN_INCORRECT, CKR_OK}, {CKR_OK}, false, 0, 1},
        {"administrator key locked", {CKR_PIN_LOCKED}, {}, false, 20, 0},
        {"cancelled", {CKR_FUNCTION_CANCELED}, {}, false, 23, 0},
        {"new PIN cancelled", {CKR_OK}, {CKR_DEVICE_REMOVED}, false, 23, 0},
        {"new PIN refused", {CKR_OK}, {CKR_PIN_INVALID}, false, 28, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PkcsLayer layer(path);
        ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
        ClearLog();
        s->results["C_Login"] = c.logins;
        s->results["C_InitPIN3"] = c.inits;
        // Round brackets are needed: they make a list of c.boxes equal steps, so no box is
        // answered where none is expected.
        std::vector<ToolStep> steps(c.boxes, Box());
        Responder responder(steps);
        // With synch set the result is 36 even when C_InitPIN3 succeeds, since that call sets only
        // the one PIN named by its type. The library's own 0x80000016 leads to the same status, so
        // the caller need not tell the two apart.
        EXPECT_EQ(layer.UnlockCRNoAdmin(curPin{true, false, false}, true, false, false, c.synch,
                                        true, true, "Holder card", 11),
                  c.status);
        if (c.boxes == 1) {
            EXPECT_EQ(responder.boxes[0].informative,
                      "Incorrect PIN was entered. Number of retries:  3");
        }
        for (const std::string& login : s->Calls("C_Login"))
            EXPECT_NE(login.find("user=0,pin=NULL"), std::string::npos) << login;
        if (!c.inits.empty()) {
            // Cuts off everything before ",pin" and with it the session handle. The NULL shows
            // that the tool passes no new PIN and leaves the asking to the library. Cases with an
            // empty inits end at the login and have no such call to look at.
            EXPECT_EQ(s->Calls("C_InitPIN3").at(0).substr(s->Calls("C_InitPIN3")[0].find(",pin")),
                      ",pin=NULL,type=1,flag=0)");
        }
        EXPECT_EQ(s->Calls("C_CloseSession").size(), 1u);
    }
}

// ---- Administrator card ----

class AdminCardTest : public LayerTest {
protected:
    // Builds the pair the unlock needs: the blocked user card in slot 1 with its diversification
    // data, and the administrator card in slot 2 with its marker object and its key. Script, slot
    // choice and state reading come in this order, and the log is emptied last, so a test sees
    // only its own calls. One of the tests calls this again for each case.
    void SetUp() override
    {
        LayerTest::SetUp();
        OneCard(1, kUserReader);
        AnswerPinInfo(*s, 1, CONTROL_GET_USER_PIN_INFO, 1, 0);
        AnswerPinInfo(*s, 1, CONTROL_GET_SO_PIN_INFO, 2, 3);
        s->readers[0].objects.push_back(
            {11, CKO_DATA, 0, std::string("ZET User Card Div", 18), {1, 2, 3, 4, 5, 6, 7, 8}});
        s->readers.push_back(Reader(2, kAdminReader, "Admin card"));
        AnswerPinInfo(*s, 2, CONTROL_GET_USER_PIN_INFO, 1, 5);
        s->readers[1].objects.push_back(
            {21, CKO_DATA, 0, std::string("ZET Master Card v5.0", 21), {}});
        // The key is added after the marker object, so the case "no master key" can remove it with
        // pop_back and still have a card that is recognised as the administrator's.
        s->readers[1].objects.push_back({22,
                                         CKO_SECRET_KEY,
                                         0x80000021UL,
                                         std::string("ZET Master Key v5.0", 20),
                                         {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}});
        s->control2[CONTROL_GET_CHALLENGE] =
            FakeAnswer{CKR_OK, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};
        layer.reset(new PkcsLayer(path));
        ASSERT_EQ(layer->SetSlotIDFromReaderName(kUserReader), 0);
        PinState state;
        char label[32];
        ASSERT_EQ(ReadState(*layer, state, label), 0);
        ClearLog();
    }
    std::unique_ptr<PkcsLayer> layer;
};

TEST_F(AdminCardTest, OnlyARealLoginCountsAsLoggedIn)
{
    // CKR_USER_ALREADY_LOGGED_IN counts as a success, because the rights are there. Every other
    // result but a wrong PIN ends the logon with a status of its own, and a wrong PIN asks again.
    // The 5 in the box is the counter of slot 2; the user card in slot 1 has 0 and 3.
    struct Case {
        std::deque<CK_RV> logins;
        long status;
        int boxes;
    } cases[] = {
        {{CKR_OK}, 0, 0},
        {{CKR_USER_ALREADY_LOGGED_IN}, 0, 0},
        {{CKR_GENERAL_ERROR}, 21, 0},
        {{CKR_FUNCTION_FAILED}, 21, 0},
        {{CKR_FUNCTION_CANCELED}, 23, 0},
        {{CKR_DEVICE_REMOVED}, 23, 0},
        {{CKR_PIN_LOCKED}, 29, 0},
        {{CKR_PIN_INCORRECT, CKR_OK}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logins.front());
        ClearLog();
        s->results["C_Login"] = c.logins;
        std::vector<ToolStep> steps(c.boxes, Box());
        Responder responder(steps);
        EXPECT_EQ(layer->AdminCardLogin(), c.status);
        if (c.boxes == 1) {
            EXPECT_EQ(responder.boxes[0].informative,
                      "Incorrect PIN was entered. Number of retries:  5");
        }
        // The logon is a user login on the administrator card's session with a NULL PIN.
        const auto logins = s->Calls("C_Login");
        ASSERT_FALSE(logins.empty());
        EXPECT_NE(logins[0].find("user=1,pin=NULL"), std::string::npos) << logins[0];
        // A failed logon must leave no session behind. After a success the close is not demanded,
        // since Unlock still works with the administrator card.
        if (c.status != 0) {
            EXPECT_FALSE(s->Calls("C_CloseSession").empty());
        }
    }
}

TEST_F(AdminCardTest, TheUnlockAnswersTheChallengeAndEndsTheAdministratorRights)
{
    ASSERT_EQ(layer->AdminCardLogin(), 0);
    ClearLog();
    EXPECT_EQ(layer->Unlock(nullptr, 0, true, false, nullptr, 0), 0);
    const auto control2 = s->Calls("C_Control2");
    // The diversification data comes from the user card's object; the parameter is
    // D || NOT D || D; the fake's answer is challenge XOR key XOR parameter.
    const std::vector<std::string> expected = {
        "C_Control2(reader=Virtual PCD 00 00,cmd=0x5,data=0000000000000000,len=8)",
        "C_Control2(reader=Virtual PCD 00 00,cmd=0x9,data=B18391E7F1C3D12F,len=8)",
        "C_Control2(reader=Virtual PCD 00 00,cmd=0x10,data=NULL,len=0)"};
    // Command 0x5 fetches the challenge into a zeroed 8-byte buffer, 0x9 sends the answer and 0x10
    // ends the rights. For the first byte of the answer the challenge 10, the key A0 and the data
    // 01 give 10 XOR A0 = B0 and B0 XOR 01 = B1; for the last byte 80 XOR A7 = 27 and 27 XOR 08 =
    // 2F.
    EXPECT_EQ(control2, expected);
    const auto encrypt = s->Calls("C_EncryptInit");
    ASSERT_FALSE(encrypt.empty());
    EXPECT_NE(encrypt.back().find("param=0102030405060708FEFDFCFBFAF9F8F70102030405060708"),
              std::string::npos)
        << encrypt.back();
    EXPECT_EQ(Flow({"C_InitPIN3"}),
              std::vector<std::string>({"C_InitPIN3(h=#,pin=NULL,type=1,flag=0)"}));
    // The administrator card is logged off and its session closed.
    EXPECT_FALSE(s->Calls("C_Logout").empty());
}

TEST_F(AdminCardTest, FailuresOfTheAnswerDropTheChallenge)
{
    struct Case {
        const char* what;
        std::function<void(FakeScript&)> setup;
        long status;
        // Set where the challenge was fetched but the answer could not be computed (status 5), so
        // the layer has to drop it with command 0x6. Without a challenge, or once the answer was
        // sent and refused, no cancel is expected.
        bool cancelSent;
    } cases[] = {
        {"no master key", [](FakeScript& f) { f.readers[1].objects.pop_back(); }, 5, true},
        {"answer longer than its room", [](FakeScript& f) { f.encryptAnswer.assign(24, 0x5A); }, 5,
         true},
        {"answer longer than the copy", [](FakeScript& f) { f.encryptAnswer.assign(18, 0x5A); }, 9,
         false},
        {"no challenge",
         [](FakeScript& f) {
             f.control2[CONTROL_GET_CHALLENGE] = FakeAnswer{CKR_DEVICE_ERROR, {}};
         },
         11, false},
        {"authentication refused",
         [](FakeScript& f) {
             f.control2[CONTROL_EXTERNAL_AUTHENTICATE] = FakeAnswer{CKR_DEVICE_ERROR, {}};
         },
         9, false},
        {"synchronised DS PIN",
         [](FakeScript& f) {
             // All four DS answers are given so that the state read before the unlock finds a
             // synchronised DS PIN. The unlock then ends with the warning 36, the one case in this
             // list in which the PIN step was reached and the rights must be cleared.
             f.controls[{1, CONTROL_CHECK_IF_DS_IS_SUPPORTED}] = FakeAnswer{CKR_OK, {1}};
             f.controls[{1, CONTROL_GET_DS_SYNCH_OPTION}] = FakeAnswer{CKR_OK, {1}};
             f.controls[{1, CONTROL_GET_DS_PIN_INFO}] = FakeAnswer{CKR_OK, {0, 3}};
             f.controls[{1, CONTROL_GET_DS_PUK_INFO}] = FakeAnswer{CKR_OK, {0, 3}};
         },
         36, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->Reset();
        // Builds both cards and a new layer before the case changes the script, because a setup
        // run earlier would be wiped by the reset. The state is read again afterwards, as the
        // reading inside SetUp was made before the change.
        SetUp();
        c.setup(*s);
        PinState state;
        char label[32];
        ASSERT_EQ(ReadState(*layer, state, label), 0);
        ASSERT_EQ(layer->AdminCardLogin(), 0);
        ClearLog();
        EXPECT_EQ(layer->Unlock(nullptr, 0, true, false, nullptr, 0), c.status);
        bool cancel = false, clear = false;
        for (const std::string& call : s->Calls("C_Control2")) {
            // The comma belongs to the search text: it keeps 0x6 from matching a longer command
            // number that begins the same way.
            cancel |= call.find("cmd=0x6,") != std::string::npos;
            clear |= call.find("cmd=0x10,") != std::string::npos;
        }
        EXPECT_EQ(cancel, c.cancelSent);
        // The rights end after the PIN step, also when it ends with the synchronisation warning.
        EXPECT_EQ(clear, c.status == 36);
        EXPECT_FALSE(s->Calls("C_Logout").empty()) << "the administrator card stays logged in";
    }
}

TEST_F(AdminCardTest, CancellingAPendingChallengeDropsTheReaderConnection)
{
    // Neither a logon nor a challenge comes before this call, so the cancel needs only the chosen
    // slot, whose reader name it passes on.
    EXPECT_EQ(layer->CancellGetChallenge(), 0);
    EXPECT_EQ(
        s->Calls("C_Control2"),
        std::vector<std::string>({"C_Control2(reader=Virtual PCD 00 00,cmd=0x6,data=,len=0)"}));
}

// ---- Card watch ----

TEST_F(LayerTest, OnlyEventsOfTheCardsOwnSlotCount)
{
    OneCard(1, kUserReader);
    OneCard(2, kAdminReader);
    PkcsLayer layer(path);
    ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
    // Each call takes one event. The one for slot 2 is used up and reported as CKR_NO_EVENT, so
    // removing the administrator card does not look like losing the user's card. An error code is
    // passed on unchanged, and the fourth call finds the queue empty.
    s->events = {{CKR_OK, 2}, {CKR_OK, 1}, {CKR_CRYPTOKI_NOT_INITIALIZED, 1}};
    EXPECT_EQ(layer.WaitForSlotEvent(), CKR_NO_EVENT);
    EXPECT_EQ(layer.WaitForSlotEvent(), CKR_OK);
    EXPECT_EQ(layer.WaitForSlotEvent(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(layer.WaitForSlotEvent(), CKR_NO_EVENT);
}

TEST_F(LayerTest, TheCheckThreadIsJoinedAfterAnUnlockAndTheLibraryFinalisedOnce)
{
    OneCard();
    AnswerPinInfo(*s, 1, CONTROL_GET_USER_PIN_INFO, 1, 0);
    // Makes each wait of the fake last a while, so the thread can be inside the library while the
    // unlock runs and Stop has a running wait to join.
    s->waitMilliseconds = 300;
    {
        PkcsLayer layer(path);
        ASSERT_EQ(layer.SetSlotIDFromReaderName(kUserReader), 0);
        checkCardThread thread;
        // The thread holds a plain pointer to the layer. It is declared after the layer and
        // stopped before the scope ends, so the layer outlives every call the thread makes.
        thread.pk11Layer = &layer;
        thread.start();
        {
            Responder responder({Puk("12345678", "1111")});
            EXPECT_EQ(layer.UnlockPINnoAdmin(curPin{true, false, false}, true, false, false, false,
                                             true, false, "Holder card", 11),
                      0);
        }
        thread.Stop();
        EXPECT_TRUE(thread.isFinished());
        EXPECT_GE(s->waitCalls, 1);
        // Stopping the thread must leave the library initialised, since the layer is still in use.
        // The single C_Finalize comes when the layer is destroyed at the end of the scope.
        EXPECT_EQ(s->finalizeCalls, 0);
    }
    EXPECT_EQ(s->finalizeCalls, 1);
}

} // namespace

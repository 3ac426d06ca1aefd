// Host copies of certificates on the simulated card: a copy that matches the hash the card keeps
// for the object is loaded without reading the object file; a tampered, truncated or foreign copy
// fails that check, the card is read instead and the copy is written anew. Private objects never
// get a copy or a hash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ObjectFilesFixture.h"
#include "crypto/SHA1.h"
#include "services/HostCopies.h"

namespace {

// Runs certificate loads against a simulated card and tells from the label, the card's command log
// and the file on the host where the bytes came from. Each test gets a fresh HOME from the
// fixture, creates an object on the card, then loads it through InitializeObject. The first load
// of a public object leaves the copy that later loads are judged by. The log has to be switched on
// and cleared just before the load under test, because ReadFromTheStart looks at whatever has been
// logged so far.
constexpr unsigned short kCertificate = 0x0441;

// The switch is read once per process: every test of this program runs with copies on for the
// public and the maker's scope.
const bool g_copiesOn = [] {
    // Runs during static initialisation, before main starts a test, so the variable is in place
    // before a token can read it.
    setenv("ZET_PKCS_CACHE_CERT", "3", 1);
    return true;
}();

// A missing file gives the same empty result as an empty one, so a comparison with a non-empty
// image fails for both.
cardsim::Bytes ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return cardsim::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const cardsim::Bytes& bytes)
{
    // Truncation keeps the tail of a longer earlier copy from surviving behind a shorter one. The
    // stream closes on return, so the bytes are in the file before the next load.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

std::string Label(const IPKCSObject& obj)
{
    const CAttribute* a = obj.GetAttribute(CKA_LABEL);
    return a != nullptr && a->pValue != nullptr
               ? std::string(static_cast<const char*>(a->pValue), a->ulValueLen)
               : "<none>";
}

class HostCopiesOfObjects : public NimbaTokenWithObjectFiles {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_copiesOn);
        std::string pattern = ::testing::TempDir() + "zetcopiesXXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable, terminated
        // buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_home = buf.data();
        // Copied into a string first, since the setenv below may invalidate the pointer from
        // getenv.
        if (const char* old = std::getenv("HOME"))
            m_oldHome = old;
        setenv("HOME", m_home.c_str(), 1);
        NimbaTokenWithObjectFiles::SetUp();
    }
    void TearDown() override
    {
        // The base fixture is taken down while HOME and its directory still exist.
        NimbaTokenWithObjectFiles::TearDown();
        std::system(("rm -rf '" + m_home + "'").c_str());
        if (!m_oldHome.empty())
            setenv("HOME", m_oldHome.c_str(), 1);
    }

    // The path of the host copy of object number in the scope.
    std::string CopyPath(unsigned char scope, unsigned short number)
    {
        std::string serial = token->GetSerialNumber(false);
        // GetFileName gets a bare pointer with no length, so the serial is padded with zeros or
        // cut to exactly 16 bytes.
        serial.resize(16, '\0');
        char path[kHostCopyPathSize] = {};
        // Goes in as the size of the buffer and is used afterwards as the length of the path.
        unsigned int length = sizeof path;
        if (!GetFileName(scope, reinterpret_cast<unsigned char*>(&serial[0]), number, path, length))
            return std::string();
        return std::string(path, length);
    }

    std::unique_ptr<CX509CertificatePKCSObject> Load(unsigned short number,
                                                     IObjectId::ObjectScope_t scope)
    {
        // A new object for each load, so its label can't be left over from an earlier one.
        auto obj = std::make_unique<CX509CertificatePKCSObject>(true, token.get());
        BaseObjectId id(number, scope, "");
        token->InitializeObject(obj.get(), TOKEN_OBJECT_X509_CERTIFICATE, id, nullptr, true);
        return obj;
    }

    // Whether a READ BINARY read the object file from its start (offset 0): the hash alone is
    // read at offset 12, the counter at offset 4 of its own file.
    bool ReadFromTheStart() const
    {
        // Bytes 2 and 3 of the command are the high and low byte of the offset: 00 0C is offset
        // 12, 00 00 the start. The file being read is not looked at.
        for (const cardsim::ApduLogEntry& e : Reads())
            if (e.command[2] == 0 && e.command[3] == 0)
                return true;
        return false;
    }

    std::string m_home;
    std::string m_oldHome;
};

TEST_F(HostCopiesOfObjects, AValidCopyIsUsedWithoutReadingTheObjectFile)
{
    StartToken();
    const auto cert = Certificate("my certificate", std::string(600, 'c'));
    CreatePublicObject(*cert, kCertificate);
    const cardsim::Bytes image = Image(*cert, kCertificate);

    // The first load reads the card and leaves the copy and the card's hash behind.
    EXPECT_EQ(Label(*Load(kCertificate, IObjectId::SCOPE_PUBLIC)), "my certificate");
    const std::string path = CopyPath(IObjectId::SCOPE_PUBLIC, kCertificate);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(ReadWhole(path), image);
    unsigned char digest[SHA1::DigestLength];
    SHA1 sha;
    sha.Update(image.data(), image.size());
    sha.Final(digest);
    const cardsim::Bytes onCard = PublicFile(kCertificate);
    // The card keeps the 20-byte digest in bytes 12 to 31 of the object file. It is taken over the
    // image without the digest, not over the file as it now stands.
    EXPECT_TRUE(std::equal(digest, digest + sizeof digest, onCard.begin() + 12));

    // The second round shows that the copy outlives the token object and doesn't depend on state
    // held in memory.
    for (const bool nextToken : {false, true}) {
        SCOPED_TRACE(nextToken ? "a token made afresh" : "the same token");
        if (nextToken) {
            DropToken();
            StartToken();
        }
        card->setApduLog(true);
        card->clearApduLog();
        const auto obj = Load(kCertificate, IObjectId::SCOPE_PUBLIC);
        EXPECT_EQ(Label(*obj), "my certificate");
        EXPECT_FALSE(ReadFromTheStart()) << "the object file was read";
        for (const cardsim::ApduLogEntry& e : Reads()) {
            const bool hash = e.command[2] == 0 && e.command[3] == 12;
            const bool counter = e.command[2] == 0 && e.command[3] == 4;
            EXPECT_TRUE(hash || counter) << "a read at " << int(e.command[3]);
        }
        card->setApduLog(false);
    }
}

TEST_F(HostCopiesOfObjects, ABadCopyIsIgnoredAndWrittenAnew)
{
    StartToken();
    const auto cert = Certificate("my certificate", std::string(600, 'c'));
    CreatePublicObject(*cert, kCertificate);
    const cardsim::Bytes image = Image(*cert, kCertificate);
    const auto other = Certificate("another one", std::string(600, 'o'));
    // Well formed and under the same object number, so its label would read "another one" if it
    // were accepted.
    const cardsim::Bytes foreign = Image(*other, kCertificate);
    Load(kCertificate, IObjectId::SCOPE_PUBLIC);
    const std::string path = CopyPath(IObjectId::SCOPE_PUBLIC, kCertificate);
    ASSERT_EQ(ReadWhole(path), image);

    const struct {
        const char* what;
        cardsim::Bytes copy;
    } cases[] = {
        {"one byte of the value changed",
         [&] {
             cardsim::Bytes b = image;
             // Flips one bit and keeps the length, so the size can't give the change away. The
             // label lies elsewhere, which is why the log is checked as well.
             b[b.size() - 10] ^= 0x01;
             return b;
         }()},
        {"cut in half", cardsim::Bytes(image.begin(), image.begin() + image.size() / 2)},
        {"the copy of another certificate", foreign},
        {"empty", cardsim::Bytes()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteWhole(path, c.copy);
        card->setApduLog(true);
        card->clearApduLog();
        EXPECT_EQ(Label(*Load(kCertificate, IObjectId::SCOPE_PUBLIC)), "my certificate");
        EXPECT_TRUE(ReadFromTheStart()) << "the card answered instead";
        card->setApduLog(false);
        // Also sets up the next case, which again starts from a good copy.
        EXPECT_EQ(ReadWhole(path), image) << "the copy is written anew";
    }
}

TEST_F(HostCopiesOfObjects, APrivateObjectGetsNoCopyAndNoHash)
{
    StartToken();
    VerifyUserPinOnCard();
    const auto cert = Certificate("private certificate", std::string(300, 'p'));
    const CK_BBOOL yes = CK_TRUE;
    cert->GetAttribute(CKA_PRIVATE)->SetValue(&yes, 1);
    cert->SetIsPublic(false);
    FidInNIMBAPathFID file(PrivateFID(), kCertificate);
    {
        CardFrame frame(*token);
        token->CreateWEFObject(file, cert.get(), true, false);
        RaiseCounter();
    }

    EXPECT_EQ(Label(*Load(kCertificate, IObjectId::SCOPE_PRIVATE)), "private certificate");
    struct stat st;
    // Both scopes are checked, so a copy filed under the public one would show too.
    EXPECT_NE(stat(CopyPath(IObjectId::SCOPE_PRIVATE, kCertificate).c_str(), &st), 0);
    EXPECT_NE(stat(CopyPath(IObjectId::SCOPE_PUBLIC, kCertificate).c_str(), &st), 0);
    // Looks into the simulator's tree directly, so no card command or access condition is
    // involved.
    cardsim::Node* df = card->model().mf().child(0x3000)->child(0x3002);
    ASSERT_NE(df, nullptr);
    ASSERT_NE(df->child(kCertificate), nullptr);
    const cardsim::Bytes onCard = df->child(kCertificate)->data;
    EXPECT_EQ(onCard, Image(*cert, kCertificate)) << "no hash written into the file";
}

} // namespace

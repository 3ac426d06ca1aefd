#pragma once
// The crypto operators' tests: a recognised NIMBA token over the in-process simulated card, a
// session on it, session keys made from bytes, token keys whose key objects are put on the card
// with the card API's key creation, and OpenSSL's side of the checks.
//
// A token key here is a token object of the token's object collection with a card identity and a
// key object on the card, but without an object file: the fixture's token takes its objects as
// current (CheckAndUpdateObjectFromToken does nothing), so that the operators see what a loaded
// key gives them. The whole road, object file included, is test_card_key_objects.cpp's.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "HexText.h"
#include "NIMBAToken/NIMBAAccessCondition.h"
#include "NIMBAToken/NIMBAFID.h"
#include "NIMBAToken/NimbaTokenFixture.h"
#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"
#include "token/IBaseCardAPI.h"
#include "OperatorTestHelpers.h"

// The token with what the operator tests watch: the verification around card operations, and
// the signing bracket as the token keeps it.
class OperatorTestToken : public NimbaTokenProbe {
public:
    using NimbaTokenProbe::NimbaTokenProbe;
    void CheckAndUpdateObjectFromToken(IPKCSObject*, bool) override {}
    void VerifyTheToken() override
    {
        ++verifications;
        NimbaTokenProbe::VerifyTheToken();
    }
    void UnverifyTheToken() override
    {
        ++unverifications;
        NimbaTokenProbe::UnverifyTheToken();
    }
    void SetFIPSModeForTest(bool on) { m_fipsMode = on ? 1 : 0; }
    int verifications = 0;
    int unverifications = 0;
};

class OperatorsOnSimulator : public ::testing::Test {
protected:
    cardsim::CardProfile profile = NimbaTokenProfile();
    std::unique_ptr<cardsim::CardSim> card = std::make_unique<cardsim::CardSim>(profile);
    SimReader reader;
    CObjectModelGlobals globals;
    CTestSlot slot;
    std::unique_ptr<OperatorTestToken> token;
    // Made before the token, so that the operators of a test can be members of its fixture.
    std::unique_ptr<CTestSession> session = std::make_unique<CTestSession>(nullptr);

    void SetUp() override
    {
        // Single DES lives in OpenSSL's legacy provider.
        static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        ASSERT_NE(legacy, nullptr);
        ASSERT_NE(standard, nullptr);
        reader.card = card.get();
        reader.atr = card->atr();
        SimReader::Current() = &reader;
        m_previous = NIMBALib::installPcscApi(&SimReaderApi());
        token = std::make_unique<OperatorTestToken>(slot, ReaderName());
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
        token->CheckValidity(true, true);
        ASSERT_TRUE(token->Valid());
        session->SetToken(token.get());
    }
    void TearDown() override
    {
        session.reset();
        if (token) {
            CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
            token.reset();
        }
        NIMBALib::installPcscApi(m_previous);
        SimReader::Current() = nullptr;
    }

    IBaseCardAPI& Api() { return *token->GetCardAPI(); }

    // ---- session keys ----
    // A secret key of the session with the value and key type, allowed every use.
    CK_OBJECT_HANDLE SessionSecretKey(const Bytes& value, CK_KEY_TYPE type)
    {
        auto* key = new CKorvelSecretKeyPKCSObject(false, nullptr);
        Fill(*key, CKO_SECRET_KEY, type);
        Set(*key, CKA_VALUE, value);
        return session->Objects().AddHandleElement(key);
    }
    // An RSA public key of the session (CKA_ENCRYPT and CKA_VERIFY as given).
    CK_OBJECT_HANDLE SessionPublicKey(const Bytes& n, const Bytes& e, bool encrypt = true)
    {
        auto* key = new CRSAPublicKeyPKCSObject(false, nullptr);
        Fill(*key, CKO_PUBLIC_KEY, CKK_RSA);
        Set(*key, CKA_MODULUS, n);
        Set(*key, CKA_PUBLIC_EXPONENT, e);
        SetBool(*key, CKA_ENCRYPT, encrypt);
        return session->Objects().AddHandleElement(key);
    }

    // An RSA private key held only by the session (no card key object stands behind it).
    CK_OBJECT_HANDLE SessionPrivateKey(const Bytes& n)
    {
        auto* key = new CRSAPrivateKeyPKCSObject(false, nullptr);
        Fill(*key, CKO_PRIVATE_KEY, CKK_RSA);
        Set(*key, CKA_MODULUS, n);
        return session->Objects().AddHandleElement(key);
    }

    // ---- token keys ----
    // The user PIN verified on the card for key creation, and cleared again.
    void AsUser(const std::function<void()>& f)
    {
        KOInNIMBAPathFID pin(NIMBAMFFID(), 0x20);
        Bytes value = profile.userPin;
        Api().VerifyPIN(pin, value.data(), value.size());
        f();
        Api().InvalidatePIN(1);
    }
    // An RSA key pair generated by the card for the private key of object number number (0x02nn)
    // and the public key 0x01nn, usable without a login; the private key's token object and the
    // public key's session object (for host verification) are returned as handles.
    struct RsaPair {
        CK_OBJECT_HANDLE privateKey = 0;
        CK_OBJECT_HANDLE publicKey = 0;
        Bytes n, e;
    };
    RsaPair CardRsaKey(unsigned short number, unsigned long modulusBytes)
    {
        NimbaIEFAccessCondition free(IIEFAccessCondition::IEF_FREE, 1, 0, 0);
        Bytes exponent = {0x01, 0x00, 0x01};
        KOInNIMBAPathFID priv(PrivateFID(), KeyOf(number)),
            pub(PublicFID(), KeyOf(static_cast<unsigned short>(0x0100 | (number & 0xFF))));
        AsUser([&] {
            Api().GenerateRSAKeyPair(pub, priv, modulusBytes, exponent.data(), exponent.size(),
                                     nullptr, 0, &free, &free);
        });
        RsaPair pair;
        unsigned char m[512];
        unsigned long len = sizeof m;
        Api().GetRSAModulus(pub, m, &len);
        pair.n.assign(m, m + len);
        pair.e = exponent;
        auto* key = new CRSAPrivateKeyPKCSObject(true, token.get());
        Fill(*key, CKO_PRIVATE_KEY, CKK_RSA);
        Set(*key, CKA_MODULUS, pair.n);
        SetBool(*key, CKA_PRIVATE, true);
        key->SetTokenType(TOKEN_OBJECT_PRIVATE_KEY);
        key->SetTokenId(*new BaseObjectId(number, IObjectId::SCOPE_PRIVATE, ""));
        pair.privateKey = token->ObjectCollection().AddHandleElement(key);
        pair.publicKey = SessionPublicKey(pair.n, pair.e);
        return pair;
    }
    // A DES or AES key made on the card for the public secret key of object number number
    // (0x03nn; in the public DF, usable without a login), and its token object.
    CK_OBJECT_HANDLE CardSecretKey(unsigned short number, const Bytes& value, CK_KEY_TYPE type)
    {
        KOInNIMBAPathFID ko(PublicFID(), KeyOf(number));
        Bytes v = value;
        AsUser([&] {
            if (type == CKK_AES)
                Api().CreateAESKey(ko, v.data(), v.size(), false);
            else
                Api().CreateDESKey(ko, v.data(), v.size(), false);
        });
        auto* key = new CKorvelSecretKeyPKCSObject(true, token.get());
        Fill(*key, CKO_SECRET_KEY, type);
        SetBool(*key, CKA_PRIVATE, false);
        key->SetTokenType(TOKEN_OBJECT_SECRET_KEY);
        key->SetTokenId(*new BaseObjectId(number, IObjectId::SCOPE_PUBLIC, ""));
        return token->ObjectCollection().AddHandleElement(key);
    }

    static void Set(CPKCSObject& key, CK_ATTRIBUTE_TYPE type, const Bytes& value)
    {
        CK_ATTRIBUTE a = {type, const_cast<uint8_t*>(value.data()),
                          static_cast<CK_ULONG>(value.size())};
        key.SetAttributesInMemory(&a, 1);
    }
    static void SetBool(CPKCSObject& key, CK_ATTRIBUTE_TYPE type, bool value)
    {
        CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
        CK_ATTRIBUTE a = {type, &b, 1};
        key.SetAttributesInMemory(&a, 1);
    }

private:
    // The token's reader name, one per test process (the per-token shared block is keyed by it).
    static unsigned char* ReaderName()
    {
        static unsigned char name[64];
        if (name[0] == 0)
            std::snprintf(reinterpret_cast<char*>(name), sizeof name, "Sim Reader 0 operators %ld",
                          static_cast<long>(getpid()));
        return name;
    }
    // The key object number of an object number, as the card API derives it (private DF).
    static unsigned char KeyOf(unsigned short number)
    {
        const unsigned char n = static_cast<unsigned char>((number & 0x1F) + 1);
        switch (number & 0x7F00) {
        case 0x0100:
            return n | 0x80;
        case 0x0300:
            return n | 0xC0;
        default: {
            static const unsigned char kHigh[4] = {0x40, 0x60, 0x00, 0x20};
            return n | kHigh[(number >> 5) & 3];
        }
        }
    }
    static void Fill(CPKCSObject& key, CK_OBJECT_CLASS cls, CK_KEY_TYPE type)
    {
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
        key.SetAttributesInMemory(t, 2);
        for (CK_ATTRIBUTE_TYPE usage : {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY})
            if (key.GetAttribute(usage) != nullptr)
                SetBool(key, usage, true);
    }

    const NIMBALib::PcscApi* m_previous = nullptr;
};

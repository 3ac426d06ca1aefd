#pragma once
// The test token over the in-process simulated Token card, on a slot with a card in its reader,
// with the process's handle space set up; the token's session collection is registered as the
// slot registers it.
#include <memory>

#include "NIMBAToken/CardApiFixture.h"
#include "TestToken.h"
#include "objects/HandleCollection.h"
#include "token/doubles/TestDoubles.h"

class BaseTokenOnSimulator : public CardApiOnSimulator {
protected:
    CObjectModelGlobals globals;
    CTestSlot slot;
    std::unique_ptr<CTestBaseToken> token;

    void SetUp() override
    {
        CardApiOnSimulator::SetUp();
        token = std::make_unique<CTestBaseToken>(slot, api, profile);
        token->SetTokenState(CBaseToken::TOKEN_STATE_VALID);
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    }
    void TearDown() override { DropToken(); }
    // What the slot does before it deletes its token.
    void DropToken()
    {
        if (!token)
            return;
        CSuperCollection::ms_pCollections->RemoveHandleCollection(&token->SessionCollection());
        token.reset();
    }
};

#pragma once
// The identifiers of the token's well-known card files on a NIMBA card: for each entry of
// CBaseToken's table, the path form (select, read, write, verify, delete) and, for the files the
// token creates, the creation form (identifier and name). Shared by NimbaToken and the tokens the
// tests build over the same card layout.
#include <utility>

#include "token/BaseToken.h"

class IFID;
class PrivateFID;
class PublicFID;

// The public and private object DFs of the layout, for CBaseToken's constructor.
const PublicFID& NimbaPublicDF();
const PrivateFID& NimbaPrivateDF();

// New identifiers the caller owns: {path form, creation form or null}.
std::pair<IFID*, IFID*> NimbaFileIdPair(const CBaseToken::WellKnownFile& file);

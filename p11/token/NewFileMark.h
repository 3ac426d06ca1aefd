#pragma once
// The mark that CBaseToken::CreateWEFObject gives the files it makes (ObjectFileImage.h), set for
// one creation's files until the scope ends.
#include "token/BaseToken.h"

class CNewFileMark {
public:
    CNewFileMark(CBaseToken& token, unsigned char mark)
        : m_token(token), m_former(token.m_newFileMark)
    {
        token.m_newFileMark = mark;
    }
    ~CNewFileMark() { m_token.m_newFileMark = m_former; }
    CNewFileMark(const CNewFileMark&) = delete;
    CNewFileMark& operator=(const CNewFileMark&) = delete;

private:
    CBaseToken& m_token;
    unsigned char m_former;
};

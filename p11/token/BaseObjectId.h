#pragma once
// The identity of every object that the token keeps on the card: its 16-bit card file id, the
// area that holds it and, for an object found by name, the name of its card file.
#include <string>

#include "token/IObjectId.h"

class BaseObjectId : public IObjectId {
public:
    // An object numbered with bit 15 set belongs to the maker's area, whatever area it is given,
    // unless it is a digital-signature object, which keeps its area.
    BaseObjectId(unsigned short number, ObjectScope_t scope, const std::string& fileName)
        : m_number(number), m_scope(scope), m_fileName(fileName)
    {
        if (m_scope != SCOPE_DS && (m_number & 0x8000) != 0) {
            m_scope = SCOPE_KORVEL;
        }
    }
    BaseObjectId(const BaseObjectId& other)
        : IObjectId(other), m_number(other.m_number), m_scope(other.m_scope),
          m_fileName(other.m_fileName)
    {}
    BaseObjectId& operator=(const BaseObjectId& other)
    {
        m_number = other.m_number;
        m_scope = other.m_scope;
        m_fileName = other.m_fileName;
        return *this;
    }

    // Equal to another BaseObjectId with the same number, area and file name.
    bool Equal(const IObjectId& other) const override
    {
        const BaseObjectId* id = dynamic_cast<const BaseObjectId*>(&other);
        return id != nullptr && id->m_number == m_number && id->m_scope == m_scope &&
               id->m_fileName == m_fileName;
    }
    bool IsPrivate() const override { return m_scope == SCOPE_PRIVATE; }
    bool IsPublic() const override { return m_scope == SCOPE_PUBLIC; }
    bool IsKorvel() const override { return m_scope == SCOPE_KORVEL; }
    bool IsDS() const override { return m_scope == SCOPE_DS; }
    // The number, most significant byte first, in the id's own two bytes (no NUL).
    unsigned char* ToChar() override
    {
        m_chars[0] = static_cast<unsigned char>(m_number >> 8);
        m_chars[1] = static_cast<unsigned char>(m_number);
        return m_chars;
    }

    unsigned short GetId() const { return m_number; }
    operator unsigned short() const { return m_number; }
    ObjectScope_t GetScope() const { return m_scope; }
    const std::string& GetFileName() const { return m_fileName; }
    void SetFileName(const std::string& fileName) { m_fileName = fileName; }

private:
    unsigned short m_number;
    ObjectScope_t m_scope;
    std::string m_fileName;
    unsigned char m_chars[2] = {0, 0};
};

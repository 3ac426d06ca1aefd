#pragma once
// Keyed container of elements that the owner of the collection deletes.
#include <map>

#include "services/ckExcept.h"

template <typename Element, typename ElementPtr = Element*, typename Key = unsigned long,
          typename Map = std::map<Key, ElementPtr>>
class CObjectCollection {
public:
    typedef Map map_type;
    typedef typename Map::const_iterator const_iterator;
    typedef typename Map::iterator iterator;

    // maxKey: the last key AddElement may hand out; the next one is refused, never wrapped, so
    // that a key (and a handle built from it) never names two elements.
    explicit CObjectCollection(Key maxKey = static_cast<Key>(-1)) : m_maxKey(maxKey) {}
    CObjectCollection(const CObjectCollection&) = delete;
    CObjectCollection& operator=(const CObjectCollection&) = delete;

    // Inserts element under the next key and returns that key.
    Key AddElement(ElementPtr element)
    {
        if (m_nextKey > m_maxKey || m_nextKey == 0)
            throw ckeHostMemory();
        if (!m_elements.emplace(m_nextKey, element).second)
            throw ckeHostMemory();
        return m_nextKey++;
    }

    void AddElementByKey(Key key, ElementPtr element)
    {
        if (!m_elements.emplace(key, element).second)
            throw ckeHostMemory();
    }

    ElementPtr GetElement(Key key) const
    {
        const_iterator i = m_elements.find(key);
        return i == m_elements.end() ? ElementPtr() : i->second;
    }

    // Takes the element out without deleting it.
    ElementPtr RemoveElement(Key key)
    {
        iterator i = m_elements.find(key);
        if (i == m_elements.end())
            throw ckeObjectHandleInvalid();
        ElementPtr e = i->second;
        m_elements.erase(i);
        return e;
    }

    const_iterator begin() const { return m_elements.begin(); }
    const_iterator end() const { return m_elements.end(); }
    size_t Size() const { return m_elements.size(); }
    Key NextKey() const { return m_nextKey; }

protected:
    Map m_elements;
    Key m_nextKey = 1;
    Key m_maxKey;
};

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

    // The first key from `from` on that the map does not hold, going round to 1 after the last
    // key (*wrapped then tells so); ckeHostMemory when every key from 1 to the last is taken.
    Key FreeKeyFrom(Key from, bool* wrapped) const
    {
        *wrapped = false;
        if (m_maxKey == 0 || m_elements.size() >= static_cast<size_t>(m_maxKey))
            throw ckeHostMemory();
        Key key = from;
        if (key == 0 || key > m_maxKey) {
            key = 1;
            *wrapped = true;
        }
        const_iterator i = m_elements.lower_bound(key);
        while (i != m_elements.end() && i->first == key) {
            if (key == m_maxKey) {
                key = 1;
                *wrapped = true;
                i = m_elements.lower_bound(key);
            } else {
                ++key;
                ++i;
            }
        }
        return key;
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

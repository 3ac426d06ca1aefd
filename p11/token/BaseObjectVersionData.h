#pragma once
// The version data that every token object carries: the card cache counter recorded with the
// object when it was stored (and whether the object's file carries that number), and the counter
// at which the copy in memory was last compared with the card. The token engine reads an object
// again when the card's counter has moved past what the object saw.
#include "token/IObjectVersionData.h"

class BaseObjectVersionData : public IObjectVersionData {
public:
    BaseObjectVersionData() = default;
    // The order of the arguments is the system's: the counters first, the in-file flag last.
    BaseObjectVersionData(unsigned long cacheCounter, unsigned long updateCacheCounter, bool inFile)
        : m_cacheCounter(cacheCounter), m_cacheCounterInFile(inFile),
          m_updateCacheCounter(updateCacheCounter)
    {}
    BaseObjectVersionData(const BaseObjectVersionData&) = default;
    BaseObjectVersionData& operator=(const BaseObjectVersionData&) = default;
    ~BaseObjectVersionData() override = default;

    void SetCacheCounter(unsigned long counter) { m_cacheCounter = counter; }
    unsigned long GetCacheCounter() const { return m_cacheCounter; }
    void SetCacheCounterInFile(bool inFile) { m_cacheCounterInFile = inFile; }
    bool IsCacheCounterInFile() const { return m_cacheCounterInFile; }
    void SetUpdateCacheCounter(unsigned long counter) { m_updateCacheCounter = counter; }
    unsigned long GetUpdateCacheCounter() const { return m_updateCacheCounter; }

private:
    unsigned long m_cacheCounter = 0;
    bool m_cacheCounterInFile = false;
    unsigned long m_updateCacheCounter = 0;
};

#pragma once
// A scoped hold of a plain pthread mutex: the process-lifetime mutexes with static initialisers
// that fork handlers take (they must outlive every object a fork could meet being deleted).
#include <pthread.h>

class CPthreadMutexHold {
public:
    explicit CPthreadMutexHold(pthread_mutex_t& mutex) : m_mutex(mutex)
    {
        pthread_mutex_lock(&m_mutex);
    }
    ~CPthreadMutexHold() { pthread_mutex_unlock(&m_mutex); }
    CPthreadMutexHold(const CPthreadMutexHold&) = delete;
    CPthreadMutexHold& operator=(const CPthreadMutexHold&) = delete;

private:
    pthread_mutex_t& m_mutex;
};

#pragma once
// The socket of a plain accepted HTTP connection, lent to its owner's thread while the network
// thread has none of its output queued or in flight and nothing the owner posted on it is still
// on its way: an answer written then leaves at once, without a hand-over to the network thread
// and its wake-up. Whatever the socket does not take at once goes the usual way.

#include "QvCore/QvMutex.h"

#include <cstddef>
#include <cstdint>

class QvNetSendGate
{
public:
    // Owner's thread: writes what the socket takes without waiting, when lent; the bytes written
    // (0: none, all of them go the usual way).
    size_t trySend(const char* data, size_t size);
    void posted(); // owner's thread: a request on the connection is on its way
    void taken(); // network thread: such a request took effect
    void lend(int fd); // network thread: its output of the connection is idle
    void withdraw(); // network thread: output queued, or the socket closes

private:
    QvMutex m_mutex;
    int m_fd = -1; // the socket while lent
    int64_t m_onTheirWay = 0; // requests posted and not taken yet
};

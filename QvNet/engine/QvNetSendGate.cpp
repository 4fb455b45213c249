/*
 * Lets one thread write straight to a socket another thread lends it; the mutex is held across
 * send, so withdraw returns only after a write in progress has ended.
 */
#include "QvNet/engine/QvNetSendGate.h"

#include <sys/socket.h>

#include <cerrno>

size_t QvNetSendGate::trySend(const char* data, size_t size)
{
    QvMutexLocker lock(&m_mutex);
    // Bytes written now would overtake a request posted earlier and not yet taken.
    if (m_fd < 0 || m_onTheirWay > 0 || size == 0)
        return 0;
    ssize_t n;
    do
        n = ::send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    // A failed socket is the network thread's to find and report.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

void QvNetSendGate::posted()
{
    QvMutexLocker lock(&m_mutex);
    ++m_onTheirWay;
}

void QvNetSendGate::taken()
{
    QvMutexLocker lock(&m_mutex);
    --m_onTheirWay;
}

void QvNetSendGate::lend(int fd)
{
    QvMutexLocker lock(&m_mutex);
    m_fd = fd;
}

void QvNetSendGate::withdraw()
{
    QvMutexLocker lock(&m_mutex);
    m_fd = -1;
}

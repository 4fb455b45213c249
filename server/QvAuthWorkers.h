#pragma once
// A few threads that run the password derivation of sign-ins and the decoding and writing of
// uploads, so that the main loop never waits for one; each result comes back on the thread of the
// object that asked.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QvObject;
class QvThread;

class QvAuthWorkers
{
public:
    explicit QvAuthWorkers(int threads = 2);
    ~QvAuthWorkers();
    QvAuthWorkers(const QvAuthWorkers&) = delete;
    QvAuthWorkers& operator=(const QvAuthWorkers&) = delete;

    // Checks the password against the stored salt and hash; with an empty hash (no such user)
    // it spends the same derivation and fails. `done` runs on replyTo's thread, not when replyTo
    // is gone by then. False when no worker took it.
    bool verify(std::string password, std::string salt, std::string hash, QvObject* replyTo,
        std::function<void(bool passed)> done);

    // Runs `work` on a worker; the function it returns runs on replyTo's thread, not when replyTo
    // is gone by then. False when no worker took it.
    bool run(QvObject* replyTo, std::function<std::function<void()>()> work);

private:
    std::vector<std::unique_ptr<QvThread>> m_threads;
    size_t m_next = 0;
};

/*
 * Spreads jobs over the threads that started, in turn, and posts the function each job returns
 * back to the asker's object.
 */
#include "server/QvAuthWorkers.h"

#include "QvCore/QvObject.h"
#include "QvCore/QvThread.h"
#include "server/QvAgentAuth.h"

#include <utility>

QvAuthWorkers::QvAuthWorkers(int threads)
{
    for (int i = 0; i < threads; ++i) {
        auto thread = std::make_unique<QvThread>();
        // A thread that fails to start is left out; with none left, run returns false and the
        // caller must cope.
        if (thread->start())
            m_threads.push_back(std::move(thread));
    }
}

QvAuthWorkers::~QvAuthWorkers()
{
    // Derivations still queued are dropped with their threads: nobody waits for their verdict.
    for (const auto& thread : m_threads)
        thread->quit();
    // Waiting starts only after every thread was told to quit, so they wind down side by side.
    for (const auto& thread : m_threads)
        thread->wait();
}

bool QvAuthWorkers::verify(
    std::string password, std::string salt, std::string hash, QvObject* replyTo, std::function<void(bool passed)> done)
{
    return run(replyTo,
        [password = std::move(password), salt = std::move(salt), hash = std::move(hash),
            done = std::move(done)]() -> std::function<void()> {
            const bool passed =
                hash.empty() ? qvAuthVerifyAbsentUser(password) : qvAuthVerifyPassword(password, salt, hash);
            return [passed, done] { done(passed); };
        });
}

bool QvAuthWorkers::run(QvObject* replyTo, std::function<std::function<void()>()> work)
{
    if (m_threads.empty())
        return false;
    QvThread* worker = m_threads[m_next++ % m_threads.size()].get();
    // The guard is taken here, on the caller's side, because replyTo may be gone when the work
    // ends.
    QvObjectPointer asker = replyTo->guardPointer();
    runOnThread(worker, [asker, work = std::move(work)] { runOnObject(asker, work()); });
    return true;
}

/*
 * Runs a flow as a chain of nodes: each node's run, or a later resolve or reject, calls back into
 * the flow, which picks the next node or ends. Synchronous steps go through the loop in gotoNext;
 * an asynchronous outcome that arrives after the loop has stopped starts it again. A null next
 * node ends the flow normally, raiseException ends it as failed, and both emit finished.
 */
#include "QvNode/QvNode.h"

#include "QvCore/QvAssert.h"

#include <algorithm>

void QvNodeRoot::run() { flow()->gotoNext(m_next); }

void QvNodeFunction::run()
{
    // The function may end the flow, and a receiver of finished may delete it with this node.
    QvObjectPointer alive = flow()->guardPointer();
    m_function();
    if (alive)
        flow()->gotoNext(m_next);
}

void QvNodeAsyncFunction::run() { m_function(this); }

void QvNodeAsyncFunction::resolve() { flow()->gotoNext(m_next); }

void QvNodeAsyncFunction::reject(std::string text) { flow()->raiseException(std::move(text)); }

template <class Self>
void QvNodeAsyncGroup<Self>::run()
{
    QV_ASSERT_X(m_functionList.size() > 0, "m_functionList.size() > 0");
    m_done = false;
    m_pendingIds.clear();
    // With two functions the first run uses ids 0 and 1, the second 2 and 3, so a late resolve(1)
    // from the first run finds no pending id in the second and is ignored.
    const int first = m_nextId;
    for (std::size_t i = 0; i < m_functionList.size(); ++i)
        m_pendingIds.push_back(m_nextId++);
    const uint64_t run = ++m_runs;
    // A function may end the run (or the flow may come back here, or be deleted by a receiver of
    // its end) inside its call: the rest of this run's functions are not started then.
    QvObjectPointer alive = flow()->guardPointer();
    for (std::size_t i = 0; i < m_functionList.size(); ++i) {
        m_functionList[i](first + int(i), static_cast<Self*>(this));
        // Tests alive first, as the members are gone once it is null. m_done alone would miss a
        // nested run, which sets it back to false; the run counter differs then.
        if (!alive || m_done || m_runs != run)
            return;
    }
}

template <class Self>
bool QvNodeAsyncGroup<Self>::isPending(int id) const
{
    return !m_done && std::find(m_pendingIds.begin(), m_pendingIds.end(), id) != m_pendingIds.end();
}

template <class Self>
void QvNodeAsyncGroup<Self>::fail(std::string text)
{
    m_done = true;
    m_pendingIds.clear();
    flow()->raiseException(std::move(text));
}

// The template bodies live in this source file, so both instantiations must be made here.
template class QvNodeAsyncGroup<QvNodeAsyncFunctionAll>;
template class QvNodeAsyncGroup<QvNodeAsyncFunctionRace>;

void QvNodeAsyncFunctionAll::resolve(int id)
{
    if (!isPending(id))
        return;
    // Erasing the id makes a second report from the same function a no-op.
    std::erase(m_pendingIds, id);
    if (m_pendingIds.empty()) {
        m_done = true;
        flow()->gotoNext(m_next);
    }
}

void QvNodeAsyncFunctionAll::reject(int id, std::string text)
{
    if (isPending(id))
        fail(std::move(text));
}

void QvNodeAsyncFunctionRace::resolve(int id)
{
    if (!isPending(id))
        return;
    m_done = true;
    m_pendingIds.clear();
    flow()->gotoNext(m_next);
}

void QvNodeAsyncFunctionRace::reject(int id, std::string text)
{
    if (isPending(id))
        fail(std::move(text));
}

void QvNodeBranch::run()
{
    const QvVariant result = flow()->getVariable(m_variableName);
    QV_ASSERT_X(result.typeId() == int(QvMetaType::Bool), "result.typeId() == QvMetaType::Bool");
    flow()->gotoNext(result.toBool() ? m_trueNode : m_falseNode);
}

QvNodeFlow::QvNodeFlow() : QvObject(nullptr), m_root(new QvNodeRoot), m_current(m_root)
{
    m_root->m_flow = this;
    m_nodes.push_back(m_root);
}

QvNodeFlow::~QvNodeFlow()
{
    for (QvNode* node : m_nodes)
        delete node;
}

void QvNodeFlow::addNode(QvNode* node)
{
    // The destructor deletes every added node, so a node in two flows would be deleted twice.
    QV_ASSERT_X(node->m_flow == nullptr, "node->m_flow == nullptr");
    node->m_flow = this;
    m_nodes.push_back(node);
}

void QvNodeFlow::start()
{
    QV_ASSERT_X(!m_isRunning, "!m_isRunning");
    m_isRunning = true;
    m_ended = false;
    gotoNext(m_root);
}

void QvNodeFlow::restart()
{
    m_lastError.clear();
    m_failed = false;
    m_variables.clear();
    m_isRunning = true;
    m_ended = false;
    gotoNext(m_root);
}

void QvNodeFlow::gotoNext(QvNode* node)
{
    // Called from inside a node's run, this just records the step and returns; the loop further
    // out enters it once that run is back. A second call before then replaces the first.
    m_step = node;
    m_hasStep = true;
    if (m_stepping)
        return;
    m_stepping = true;
    QvObjectPointer self = guardPointer();
    while (m_hasStep) {
        QvNode* next = m_step;
        m_hasStep = false;
        m_current = next;
        if (!next)
            end();
        else
            next->run();
        if (!self)
            return; // a receiver of finished destroyed the flow
    }
    m_stepping = false;
}

void QvNodeFlow::raiseException(std::string text)
{
    m_lastError = std::move(text);
    m_failed = true;
    end();
}

void QvNodeFlow::end()
{
    // The flags change before the signal, so a receiver may start the flow again without having
    // its new state overwritten.
    m_isRunning = false;
    m_ended = true;
    finished.emit();
}

QvVariant QvNodeFlow::getVariable(const std::string& name) const
{
    auto it = m_variables.find(name);
    return it == m_variables.end() ? QvVariant() : it->second;
}

#pragma once

// A small engine of asynchronous flows: nodes from a root on, each handing control on at once or
// once the work it started reports back, over a table of named variables.
#include "QvCore/QvObject.h"
#include "QvCore/QvVariant.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QvNodeFlow;

class QvNode
{
public:
    virtual ~QvNode() = default;
    virtual void run() = 0;

    void setName(std::string name) { m_name = std::move(name); }
    std::string name() const { return m_name; }
    QvNodeFlow* flow() const { return m_flow; }

private:
    friend class QvNodeFlow;
    std::string m_name;
    QvNodeFlow* m_flow = nullptr;
};

class QvNodeSequence : public QvNode
{
public:
    // Null ends the flow.
    void setNext(QvNode* next) { m_next = next; }
    QvNode* next() const { return m_next; }

protected:
    QvNode* m_next = nullptr;
};

class QvNodeRoot : public QvNodeSequence
{
public:
    void run() override;
};

class QvNodeFunction : public QvNodeSequence
{
public:
    explicit QvNodeFunction(std::function<void()> fn = {}) : m_function(std::move(fn)) {}
    void setFunction(std::function<void()> fn) { m_function = std::move(fn); }
    void run() override;

private:
    std::function<void()> m_function;
};

// Its function starts work and returns; the work reports once per run with resolve or reject.
class QvNodeAsyncFunction : public QvNodeSequence
{
public:
    explicit QvNodeAsyncFunction(std::function<void(QvNodeAsyncFunction*)> fn = {}) : m_function(std::move(fn)) {}
    void setFunction(std::function<void(QvNodeAsyncFunction*)> fn) { m_function = std::move(fn); }
    void run() override;
    void resolve();
    void reject(std::string text);

private:
    std::function<void(QvNodeAsyncFunction*)> m_function;
};

// What the all and race nodes share: one id per function and run, never reused, and the ids
// still to report. Every id of a run is pending before its first function is called, so an
// outcome reported inside the call counts.
template <class Self>
class QvNodeAsyncGroup : public QvNodeSequence
{
public:
    using Function = std::function<void(int, Self*)>;
    void addFunction(Function fn) { m_functionList.push_back(std::move(fn)); }
    void run() override;

protected:
    bool isPending(int id) const;
    void fail(std::string text);

    int m_nextId = 0;
    std::vector<int> m_pendingIds;
    bool m_done = false;
    std::vector<Function> m_functionList;
    uint64_t m_runs = 0;
};

// Moves on once every function resolved; the first reject fails the flow.
class QvNodeAsyncFunctionAll : public QvNodeAsyncGroup<QvNodeAsyncFunctionAll>
{
public:
    void resolve(int id);
    void reject(int id, std::string text);
};

// The first outcome counts: a resolve moves on, a reject fails the flow.
class QvNodeAsyncFunctionRace : public QvNodeAsyncGroup<QvNodeAsyncFunctionRace>
{
public:
    void resolve(int id);
    void reject(int id, std::string text);
};

class QvNodeBranch : public QvNode
{
public:
    QvNodeBranch(std::string variableName = {}, QvNode* trueNode = nullptr, QvNode* falseNode = nullptr)
        : m_variableName(std::move(variableName)), m_trueNode(trueNode), m_falseNode(falseNode)
    {}
    void setVariableName(std::string name) { m_variableName = std::move(name); }
    void setTrueNode(QvNode* node) { m_trueNode = node; }
    void setFalseNode(QvNode* node) { m_falseNode = node; }
    void run() override;

private:
    std::string m_variableName;
    QvNode* m_trueNode;
    QvNode* m_falseNode;
};

class QvNodeFlow : public QvObject
{
public:
    QvNodeFlow();
    ~QvNodeFlow() override;

    QvSignal<> finished{this};

    QvNodeRoot* root() const { return m_root; }
    QvNode* current() const { return m_current; }
    void addNode(QvNode* node);
    void start();
    void restart();
    void gotoNext(QvNode* node);
    // Ends the flow as failed, whatever the text (an empty one included).
    void raiseException(std::string text);
    std::string getLastError() const { return m_lastError; }
    bool isSuccess() const { return !m_failed; }
    // True once the current run has ended, until the next start or restart.
    bool isFinished() const { return m_ended; }
    bool hasVariable(const std::string& name) const { return m_variables.count(name) > 0; }
    QvVariant getVariable(const std::string& name) const;
    void setVariable(const std::string& name, const QvVariant& value) { m_variables[name] = value; }

private:
    void end();

    QvNodeRoot* m_root;
    QvNode* m_current;
    std::vector<QvNode*> m_nodes;
    std::map<std::string, QvVariant> m_variables;
    std::string m_lastError;
    bool m_failed = false;
    bool m_isRunning = false;
    bool m_ended = false;
    // Nodes that hand control on at once are entered one after the other from one loop, not
    // nested: a loop of branches costs no stack.
    bool m_stepping = false;
    bool m_hasStep = false;
    QvNode* m_step = nullptr;
};

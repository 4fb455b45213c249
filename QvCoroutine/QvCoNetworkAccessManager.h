#pragma once

// The HTTP client for coroutines: a request starts at once, and the coroutine waits for its end.
#include "QvCore/QvByteArray.h"
#include "QvCore/QvObject.h"
#include "QvCoroutine/QvCoSync.h"
#include "QvNet/QvNetworkReply.h"
#include "QvNet/QvNetworkRequest.h"

#include <string>

class QvNetworkAccessManager;
class QvCoNetworkReply;

class QvCoNetworkAccessManager : public QvObject
{
public:
    explicit QvCoNetworkAccessManager(QvObject* parent = nullptr);

    // A new reply, child of this manager; the caller deletes it when done.
    QvCoNetworkReply* get(const QvNetworkRequest& request);
    QvCoNetworkReply* post(const QvNetworkRequest& request, const QvByteArray& body);
    QvNetworkAccessManager* manager() const { return m_manager; }

private:
    QvNetworkAccessManager* m_manager;
};

class QvCoNetworkReply : public QvObject
{
public:
    QvCoNetworkReply(QvCoNetworkAccessManager* manager, QvNetworkReply* reply);

    // Coroutines only: returns once the reply finished (response, error, time-out or close()).
    void waitFinished();
    void close() { m_reply->close(); }
    QvNetworkReply::NetworkError error() const { return m_reply->error(); }
    std::string errorString() const { return m_reply->errorString(); }
    int httpStatusCode() const { return m_reply->httpStatusCode(); }
    std::string httpStatusCodeText() const { return m_reply->httpStatusCodeText(); }
    bool isFinished() const { return m_reply->isFinished(); }
    QvByteArray readAll() { return m_reply->readAll(); }
    void onReplyFinished() { m_condition.wakeAll(); }

private:
    QvCoCondition m_condition;
    QvNetworkReply* m_reply;
};

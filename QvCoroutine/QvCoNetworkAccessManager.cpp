/*
 * Turns the end of a network reply into a wake-up for coroutines: get() and post() start the
 * request and wrap its reply, whose finished signal wakes whoever sits in waitFinished().
 */
#include "QvCoroutine/QvCoNetworkAccessManager.h"

#include "QvNet/QvNetworkAccessManager.h"

QvCoNetworkAccessManager::QvCoNetworkAccessManager(QvObject* parent)
    : QvObject(parent), m_manager(new QvNetworkAccessManager(this))
{}

QvCoNetworkReply* QvCoNetworkAccessManager::get(const QvNetworkRequest& request)
{
    return new QvCoNetworkReply(this, m_manager->get(request));
}

QvCoNetworkReply* QvCoNetworkAccessManager::post(const QvNetworkRequest& request, const QvByteArray& body)
{
    return new QvCoNetworkReply(this, m_manager->post(request, body));
}

QvCoNetworkReply::QvCoNetworkReply(QvCoNetworkAccessManager* manager, QvNetworkReply* reply)
    : QvObject(manager), m_reply(reply)
{
    m_reply->setParent(this);
    connect(&m_reply->finished, this, &QvCoNetworkReply::onReplyFinished);
}

void QvCoNetworkReply::waitFinished()
{
    // Tested before the first wait, since a reply that has already finished sends no further
    // wake-up.
    while (!m_reply->isFinished())
        m_condition.wait(-1);
}

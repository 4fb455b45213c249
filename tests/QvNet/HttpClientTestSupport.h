#pragma once
// What the HTTP client tests share: a record of one reply's signals, and the scratch
// directories of the servers they start.

#include "NetObjectTestSupport.h"
#include "QvNet/QvNetworkReply.h"
#include "tests/common/QvTestTempDir.h"

#include <gtest/gtest.h>

#include <string>

// Counts the signals of one reply and collects its body as it is read on readyRead.
struct ReplyWatch
{
    QvNetworkReply* reply = nullptr;
    int readyReads = 0;
    int finishes = 0;
    int errorAtFinish = -1;
    bool attachedAtFinish = false;
    std::string body;

    explicit ReplyWatch(QvNetworkReply* r) : reply(r)
    {
        connect(&r->readyRead, [this] {
            ++readyReads;
            QvByteArray b = reply->readAll();
            body.append(b.constData(), size_t(b.size()));
        });
        connect(&r->finished, [this] {
            ++finishes;
            errorAtFinish = reply->error();
            attachedAtFinish = reply->connect() != nullptr;
            QvByteArray b = reply->readAll();
            body.append(b.constData(), size_t(b.size()));
        });
    }
    bool wait(int ms = 30000)
    {
        return pumpUntil([this] { return finishes > 0; }, ms);
    }
};

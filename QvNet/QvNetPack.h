#pragma once
// Packets of the packet protocol and the framework's own three. A payload is exactly what
// saveToStream writes, little-endian; loadFromStream reads the same fields back.

#include <memory>
#include <string>

#include "QvCore/QvMeta.h"

class QvByteArray;
class QvDataStream;

// Abstract packet; received packets travel as std::shared_ptr<QvNetPack>.
class QvNetPack
{
public:
    virtual ~QvNetPack() = default;
    virtual int packetType() const = 0;
    virtual void saveToStream(QvDataStream& stream) const;
    virtual void loadFromStream(QvDataStream& stream);
    // What saveToStream writes but for a byte array it writes last, which is returned; null when
    // all was written (the default). A sealing connection encrypts those bytes from where they
    // lie instead of copying them into the frame first.
    virtual const QvByteArray* saveHead(QvDataStream& stream) const;
};

// Handshake, client to server: the connection UUID when the client has a token, else empty.
class QvNetPackHand : public QvNetPack
{
public:
    enum { Type = 1 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string uuid;
};

// Handshake reply, server to client; no payload.
class QvNetPackHandRes : public QvNetPack
{
public:
    enum { Type = 2 };
    int packetType() const override { return Type; }
};

class QvNetPackEcho : public QvNetPack
{
public:
    enum { Type = 3 };
    int packetType() const override { return Type; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::string text;
};

// Packets ride queued signals inside variants; the id has no stream form.
QV_DECLARE_METATYPE(std::shared_ptr<QvNetPack>, 16)
extern template class QvMeta<std::shared_ptr<QvNetPack>>;

// Registers the framework's packet groups in the factory, once per process, from any thread.
void QvNetPackInit();

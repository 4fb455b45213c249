#pragma once
// The three packets of the port-forwarding tunnel: the client's hand naming the server ports it
// wants, the server's answer, and the events of one forwarded connection in both directions.

#include "QvCore/QvByteArray.h"
#include "QvNet/QvNetPack.h"

#include <string>
#include <vector>

enum QvFrpPackType { FrpPack_Hand = 11, FrpPack_HandRes = 12, FrpPack_Trans = 13 };

// Client to server: the server ports to listen on, one per proxy, in the client's order.
class QvFrpHand : public QvNetPack
{
public:
    int packetType() const override { return FrpPack_Hand; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    std::vector<int> ports;
};

// Server to client: code 0 accepted (message empty), 1 refused with the reason of the first port.
class QvFrpHandRes : public QvNetPack
{
public:
    int packetType() const override { return FrpPack_HandRes; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;

    int code = 0;
    std::string message;
};

// Pause and Resume ask the receiver to stop and to go on reading the connection's socket: the
// sender's socket has too many bytes waiting.
enum QvFrpTransOp {
    FrpTrans_Connect = 1,
    FrpTrans_Close = 2,
    FrpTrans_Error = 3,
    FrpTrans_Data = 4,
    FrpTrans_Pause = 5,
    FrpTrans_Resume = 6
};

// One event of the forwarded connection (serverPort, connectId).
class QvFrpTrans : public QvNetPack
{
public:
    QvFrpTrans() = default;
    QvFrpTrans(int op, int serverPort, int connectId, QvByteArray data = QvByteArray())
        : op(op), serverPort(serverPort), connectId(connectId), data(std::move(data))
    {}
    int packetType() const override { return FrpPack_Trans; }
    void saveToStream(QvDataStream& stream) const override;
    void loadFromStream(QvDataStream& stream) override;
    const QvByteArray* saveHead(QvDataStream& stream) const override; // the bytes go last

    int op = 0;
    int serverPort = 0;
    int connectId = 0; // counts from 0 per server port listener
    QvByteArray data; // op 4: the bytes; op 3 from the client: its socket's error text
};

// Registers the three packets in the packet factory, once per process, from any thread.
void QvFrpPacketInit();

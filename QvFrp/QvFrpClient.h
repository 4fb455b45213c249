#pragma once
// The private end of the port-forwarding tunnel: one packet connection to a tunnel server, which
// listens on the server ports of the configured proxies; each remote peer accepted there becomes
// a TCP connection to that proxy's local target, relayed both ways. It reconnects by itself.

#include "QvCore/QvObject.h"
#include "QvFrp/QvFrpFlow.h"
#include "QvNet/QvNetPack.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class QvNetClient;
class QvTcpSocket;
class QvTimer;

struct QvFrpClientConfig
{
    struct Proxy
    {
        std::string name; // a label only
        std::string localIp;
        int localPort = 0;
        int remotePort = 0; // the server port asked for in the hand
    };

    // Stored as given: nothing is checked.
    void addProxy(std::string name, std::string localIp, int localPort, int remotePort);

    std::string serverIp;
    int serverPort = 7000;
    std::string token; // the packet protocol's shared token; must equal the server's
    std::vector<Proxy> proxies;
};

class QvFrpClient : public QvObject
{
public:
    struct LocalClientInfo
    {
        int serverPort = 0;
        int connectId = 0;
        bool operator==(const LocalClientInfo&) const = default;
    };

    explicit QvFrpClient(QvObject* parent = nullptr);
    ~QvFrpClient() override;

    // Used from the next hand and connect on; the token only by connectToServer.
    void setConfig(QvFrpClientConfig config) { m_config = std::move(config); }
    QvFrpClientConfig config() const { return m_config; }
    void connectToServer(); // holding a packet client already is a programming error
    void disconnectFromServer();
    // Pumps this thread's loop until the server accepted the hand; false on time-out or when the
    // packet connection is down.
    bool waitForConnected(int ms);

    void onConnect();
    void onDisconnect();
    void onRecvPacket(std::shared_ptr<QvNetPack> pack);
    void onCheckTimer();
    void onLocalConnect();
    void onLocalDisconnect();
    void onLocalRead();
    void onLocalError(const std::string& text);
    void onLocalWritten();

    QvTcpSocket* localClient(int serverPort, int connectId) const;
    void removeLocalClient(QvTcpSocket* socket);
    void removeInvalidClient(QvTcpSocket* socket);
    void replyInvalidClient(int serverPort, int connectId);
    void clearLocalConnects();

private:
    void onTrans(class QvFrpTrans& trans); // its bytes are taken
    void send(const QvNetPack& pack);
    QvTcpSocket* senderSocket() const;

    QvFrpClientConfig m_config;
    std::unique_ptr<QvTimer> m_checkTimer;
    QvNetClient* m_client = nullptr; // a child
    bool m_handAccepted = false;
    std::map<QvTcpSocket*, LocalClientInfo> m_locals; // children
    QvFrpFlow m_flow; // between the packet connection and the local connections
};

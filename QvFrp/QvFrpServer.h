#pragma once
// The public end of the port-forwarding tunnel: tunnel clients connect to its packet listener
// and name server ports in their hands; it listens on those ports and relays every peer accepted
// there through the client that holds the port.

#include "QvCore/QvObject.h"
#include "QvFrp/QvFrpFlow.h"
#include "QvNet/QvNetPack.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QvNetServer;
class QvTcpServer;
class QvTcpSocket;

struct QvFrpServerConfig
{
    // Required: without a token the server does not listen and accepts no hand.
    std::string token;
    // The only ports clients may ask for; an empty list allows none.
    std::set<int> allowedPorts;
    // Where forwarded ports listen.
    std::string bindAddress = "127.0.0.1";
};

class QvFrpServer : public QvObject
{
public:
    struct RemoteInfo
    {
        explicit RemoteInfo(int port) : port(port) {}
        ~RemoteInfo();
        void close();

        int port;
        QvTcpServer* listen = nullptr; // a child of the tunnel server; null after close()
        int nextConnectId = 0;
        std::map<int, QvTcpSocket*> remoteConnects;
    };

    struct FrpConnection
    {
        FrpConnection(QvFrpServer* server, unsigned long id);
        void close(QvFrpServer* server);
        QvTcpSocket* remoteClient(int serverPort, int connectId) const;
        std::vector<QvTcpSocket*> remoteSockets() const;

        bool handAccepted = false;
        unsigned long connId; // 0 once the connection ended: nothing is sent any more
        std::map<int, std::shared_ptr<RemoteInfo>> frps;
        QvFrpFlow flow; // between this client's packet connection and its remote peers
    };

    struct RemoteClientInfo
    {
        int serverPort = 0;
        int connectId = 0;
    };

    explicit QvFrpServer(QvObject* parent = nullptr);
    ~QvFrpServer() override;

    // The token given is set on the packet server; an empty one leaves its token as it was.
    void setConfig(QvFrpServerConfig config);
    QvFrpServerConfig config() const { return m_config; }
    // The packet listener; false, with errorString(), without a token or when it cannot listen.
    bool listen(const std::string& host, int port);
    bool listen(int port) { return listen("0.0.0.0", port); }
    std::string errorString() const { return m_error; }
    void close();
    void closeRemoteClients();
    FrpConnection* getFrpClient(unsigned long id) const;
    FrpConnection* getFrpClientByPort(int port) const;

    void onNewAccept(unsigned long id);
    void onDisconnect(unsigned long id);
    void onRecvPacket(unsigned long id, std::shared_ptr<QvNetPack> pack);
    void onFrpcAccept();
    void onFrpcRead();
    void onFrpcClose();
    void onFrpcWritten();

private:
    void onHand(FrpConnection& client, const class QvFrpHand& hand);
    void onTrans(FrpConnection& client, class QvFrpTrans& trans); // its bytes are taken
    std::string refusal(const FrpConnection& client, int port) const;

    QvFrpServerConfig m_config;
    QvNetServer* m_server; // a child
    std::map<unsigned long, std::shared_ptr<FrpConnection>> m_clients;
    std::map<QvTcpSocket*, RemoteClientInfo> m_remotes;
    std::string m_error;
};

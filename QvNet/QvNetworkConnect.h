#pragma once
// One pooled HTTP/1.1 client connection of an access manager. It serves one reply at a
// time: writes the prepared request, feeds what arrives to its response decoder, applies
// each step to the reply, and then goes back to the pool (keep-alive) or closes. It also
// carries HTTPS through an HTTP proxy (CONNECT, then TLS inside the tunnel).

#include "QvCore/QvSignal.h"
#include "QvNet/QvHttpResponseDecoder.h"
#include "QvNet/QvNetObject.h"
#include "QvNet/QvNetworkReply.h"

#include <cstdint>
#include <string>
#include <utility>

class QvNetworkAccessManager;
class QvNetworkRequest;

class QvNetworkConnect : public QvNetObject
{
    QV_META_DECLARE

public:
    // A connection of the manager's pool under this key.
    QvNetworkConnect(QvNetworkAccessManager* manager, std::string hostKey);
    ~QvNetworkConnect() override;

    // HTTPS through the proxy: CONNECT to this target (with the proxy's authorisation) first.
    void setTunnel(const std::string& host, int port, const std::string& proxyAuth);
    void attach(QvNetworkReply* reply);
    // Lets the reply go on to another exchange (a followed redirect) without finishing it.
    void releaseForRedirect();
    int64_t lastActiveNs() const { return m_lastActiveNs; }

    bool open(const std::string& text);
    void reopen();
    void updateRequestKeepAlive(const QvNetworkRequest& request);
    void resetConnection();
    bool shouldCloseConnection() const;
    void emitFinish(QvNetworkReply::NetworkError error);
    void close();
    void closeConnection();
    std::string url() const { return m_url; }
    const std::string& hostKey() const { return m_hostKey; }
    bool isClosed() const { return m_closed; }
    QvNetworkReply* reply() const { return m_reply; }

    static QvByteArray getHttpBody(const QvByteArray& data);
    std::string buildConnectRequest() const;
    static bool qvApplyContentEncoding(QvNetworkReply* reply, QvByteArray& body);

    void timerEvent(QvTimerEvent* event) override;
    void onNetEvent(QvNetResEvent* event) override;

    QvSignal<> disconnected{this};

private:
    void takeBodyLimits(); // the attached reply's caps into the decoder
    QvNetworkReply* detach(); // unlinks the reply, if any, from this connection
    // Ends the exchange; `complete` says the response was read to its end, so the
    // connection may serve the next request unless either side asked for close.
    void finishExchange(QvNetworkReply::NetworkError error, bool complete);
    void release(bool complete);
    void receive(const QvByteArray& data);
    void receiveTunnelAnswer(const QvByteArray& data);
    void applyStep(QvHttpResponseDecoder::Step step);
    void storeHead();
    // Runs the attached request's peer check on the address this connection reached; false
    // with the text for the reply's error when it refuses.
    bool peerAccepted(std::string* refusal) const;
    void writeRequest();
    void restartTimer(int ms);
    void peerClosed();

    std::string m_url;
    std::string m_hostKey;
    QvNetworkReply* m_reply = nullptr;
    QvNetworkAccessManager* m_manager;
    QvByteArray m_tunnelBuffer; // the proxy's answer to CONNECT while it is incomplete
    int m_timerId = 0;
    int64_t m_lastActiveNs = 0;
    bool m_closed = false;
    int m_requestClose = 0;
    std::string m_tunnelHost;
    int m_tunnelPort = 443;
    std::string m_tunnelAuth;
    int m_tunnelState = 0;
    bool m_tunnel = false;
    QvHttpResponseDecoder m_decoder;
};

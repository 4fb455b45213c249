/*
 * Implements an MQTT broker: it accepts connections, checks CONNECT, keeps subscriptions and
 * retained messages, and passes publishes on. Each accepted connection is a QvMqttClient whose
 * events arrive in onClientNetEvent; commands go on to handleCommand and application messages to
 * route. A client counts only once its CONNECT has put it into m_clients; other commands and
 * publishes before that are ignored. m_subs maps a filter to its subscribers by bare pointer, so a
 * client's entries have to go before the client does; onClientDisconnect sees to that and then
 * publishes the will.
 */
#include "QvNet/QvMqttServer.h"

#include "QvCore/QvCrypto.h"
#include "QvCore/QvDebug.h"
#include "QvCore/QvPlatform.h"
#include "QvCore/QvString.h"
#include "QvNet/engine/QvNetEngineMqtt.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace {

constexpr int kKeepaliveTickMs = 1000;

// Empty levels count, and the result has at least one entry: "/a" gives "" and "a", and an empty
// text gives one empty level.
std::vector<std::string> mqttSplitLevels(const std::string& text)
{
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        if (slash == std::string::npos) {
            levels.push_back(text.substr(start));
            return levels;
        }
        levels.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// A filter whose wildcards stand as whole levels, with "#" only as the last one.
bool validFilter(const std::string& filter)
{
    const std::vector<std::string> levels = mqttSplitLevels(filter);
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        const bool wild = level.find_first_of("+#") != std::string::npos;
        // "a/+/#" passes; "a+/b" fails here because its wildcard shares a level, and "#/a" fails
        // at the next test.
        if (wild && level.size() != 1)
            return false;
        if (level == "#" && i + 1 != levels.size())
            return false;
    }
    return true;
}

// Topic names and filters are UTF-8 text without U+0000; a client sending other bytes is closed.
bool mqttTextValid(const std::string& text) { return text.find('\0') == std::string::npos && str_is_utf8(text); }

// Reads a two-byte big-endian length and that many bytes, then moves *at past them: 00 04 followed
// by MQTT advances it by 6. *at must not exceed size on entry, or the unsigned subtraction wraps
// round. After a failure *at may already stand past the length, so callers give up on the packet.
// A null out skips the text.
bool readString(const unsigned char* p, size_t size, size_t* at, std::string* out)
{
    if (size - *at < 2)
        return false;
    const size_t n = static_cast<size_t>((p[*at] << 8) | p[*at + 1]);
    *at += 2;
    if (size - *at < n)
        return false;
    if (out)
        out->assign(reinterpret_cast<const char*>(p + *at), n);
    *at += n;
    return true;
}

QvByteArray digest(const std::string& text)
{
    return QvCrypto::sha256(text.data(), static_cast<unsigned long>(text.size()));
}

bool sameDigest(const QvByteArray& a, const QvByteArray& b)
{
    // CRYPTO_memcmp takes the same time wherever the first difference lies; it needs equal
    // lengths, hence the size test before it.
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

} // namespace

QvMqttServer::QvMqttServer(QvObject* parent) : QvNetObject(parent), m_keepaliveTimer(new QvTimer(this))
{
    connect(&m_keepaliveTimer->timeout, this, &QvMqttServer::onKeepaliveTimer);
}

QvMqttServer::~QvMqttServer()
{
    // Unregistered first: once this returns no onAccept runs on a half-destroyed broker.
    removeNetObject();
    close();
    m_clients.clear(); // the children's disconnects, after this, publish no wills
}

bool QvMqttServer::listen(int port)
{
    auto options = std::make_shared<QvMgOptPacket>();
    options->opts->max_packet = m_maxPacket;
    // A second call while listening fails and leaves the running listener alone. The timer starts
    // only after listenOn has succeeded.
    if (isListening() || !listenOn(QV_SOCK_MQTT_LISTEN, m_host, port, std::move(options)))
        return false;
    m_keepaliveTimer->start(kKeepaliveTickMs);
    return true;
}

// Clients accepted before stay known and served: only their keep-alive goes unwatched.
void QvMqttServer::close()
{
    m_keepaliveTimer->stop();
    if (isListening())
        closeConn(false);
}

QvMqttClient* QvMqttServer::nextPendingConnection()
{
    while (!m_pending.empty()) {
        // The queue holds guarded pointers: a client deleted while it waited yields null and is
        // passed over.
        QvObject* client = m_pending.front().object();
        m_pending.pop_front();
        if (client)
            return static_cast<QvMqttClient*>(client);
    }
    return nullptr;
}

// Only digests are stored. Adding a name again keeps the earlier entry, so either password is then
// accepted.
void QvMqttServer::addUser(const std::string& user, const std::string& password)
{
    m_users.push_back({digest(user), digest(password)});
}

bool QvMqttServer::credentialsMatch(const std::string& user, const std::string& pass) const
{
    // Until addUser has been called the broker takes every client, whatever credentials it sends.
    if (m_users.empty())
        return true;
    // Every user is compared, digests of fixed length: the time tells nothing of a near miss.
    const QvByteArray name = digest(user);
    const QvByteArray secret = digest(pass);
    bool match = false;
    // & instead of && has the password digest compared even when the name already differs.
    for (const User& u : m_users)
        match |= sameDigest(u.nameDigest, name) & sameDigest(u.passDigest, secret);
    return match;
}

void QvMqttServer::onAccept(uint64_t connId, const QvNetAddr& addr)
{
    auto* client = new QvMqttClient(nullptr);
    client->adoptAccepted(connId, QV_SOCK_MQTT_ACCEPTED, addr);
    // The transport is open, so the client starts as connected and its close will emit
    // disconnected; its MQTT session begins only when handleCommand accepts a CONNECT.
    client->m_state = 2;
    client->m_server = this;
    handOverAccepted(client, [this, client] {
        // Connected before newConnection is emitted, so a slot that closes the client at once
        // still gets it cleaned up.
        connect(&client->disconnected, this, [this, client] { onClientDisconnect(client); });
        m_pending.push_back(client->guardPointer());
        newConnection.emit();
    });
}

// Empty because client events come in through onClientNetEvent and new connections through
// onAccept.
void QvMqttServer::onNetEvent(QvNetResEvent*) {}

void QvMqttServer::onClientNetEvent(QvMqttClient* client, QvNetResEvent* event)
{
    auto known = m_clients.find(client);
    // Only what the client sends keeps it alive: the broker's own writes to a silent client do not.
    const bool fromClient = event->netEvent == QV_NET_EV_READ || event->netEvent == QV_NET_EV_MQTT_CMD;
    if (known != m_clients.end() && fromClient)
        known->second.lastActiveMs = QvPlatform::getTickCountMs();
    auto* packet = dynamic_cast<QvMqttResPacket*>(event->resData.get());
    switch (event->netEvent) {
    case QV_NET_EV_CLOSE:
        if (client->m_conn && event->conn == client->m_conn) {
            // Zeroed first so that closeInternal has no handle to close; its disconnected signal
            // then leads to onClientDisconnect.
            client->m_conn = INVALID_NET_HANDLE;
            client->closeInternal(false);
        }
        break;
    case QV_NET_EV_MQTT_MSG:
        if (packet && known != m_clients.end()) {
            // insert reports false for an identifier whose PUBREL is still outstanding;
            // handleCommand erases it on PUBREL, after which the same number names a new message.
            if (packet->msg.qos == 2 && !known->second.qos2Received.insert(packet->msg.id).second)
                break; // the sender did not see our PUBREC: this is the message it already sent
            QvMqttPublishOpt message;
            message.topic = packet->msg.topic;
            message.payload = packet->msg.payload;
            message.props = packet->msg.props;
            message.qos = packet->msg.qos;
            // The retain flag is bit 0 of the first header byte: 0x31 is a PUBLISH to be retained,
            // 0x30 is not.
            message.retain = !packet->msg.packet.isEmpty() && (packet->msg.packet.constData()[0] & 1);
            route(message);
        }
        break;
    case QV_NET_EV_MQTT_CMD:
        if (packet)
            handleCommand(client, packet->msg);
        break;
    case QV_NET_EV_ERROR: // the framing refused what the client sent and closes its connection
        qvWarning() << "QvMqttServer: closing" << client->peerAddr()
                    << std::string(event->data.constData(), static_cast<size_t>(event->data.size()));
        break;
    default: break;
    }
}

void QvMqttServer::answer(QvMqttClient* client, uint8_t cmd, std::vector<unsigned char> body)
{
    auto packet = std::make_shared<QvMgServerPacket>();
    packet->cmd = cmd;
    // The length has to be read before body is moved away.
    packet->len = static_cast<uint32_t>(body.size());
    packet->body = std::move(body);
    client->writeServerPacket(std::move(packet));
}

void QvMqttServer::handleCommand(QvMqttClient* client, const QvMqttMessage& msg)
{
    auto known = m_clients.find(client);
    // Past this test known is valid in each case but CONNECT, which the PUBREL and DISCONNECT
    // cases rely on.
    if (msg.cmd != QVMQTT_CONNECT && known == m_clients.end())
        return; // nothing counts before an accepted CONNECT
    switch (msg.cmd) {
    case QVMQTT_CONNECT: {
        ClientConnState state;
        std::string user, pass;
        unsigned char rc = 0;
        if (!parseConnect(msg.packet, &state, &user, &pass))
            rc = 1;
        else if (!credentialsMatch(user, pass))
            rc = 5;
        // CONNACK carries a session-present byte, 0 here, and the return code: 1 for a CONNECT
        // that does not parse or has another protocol level, 5 for wrong credentials. It is queued
        // ahead of the close.
        answer(client, QVMQTT_CONNACK, {0, rc});
        if (rc != 0) {
            client->closeInternal(false);
            break;
        }
        state.lastActiveMs = QvPlatform::getTickCountMs();
        // A client refused at its first CONNECT never gets an entry, so its close publishes no
        // will.
        m_clients[client] = std::move(state);
        break;
    }
    case QVMQTT_PUBACK:
    case QVMQTT_PUBCOMP: client->onPubAck(msg.id); break;
    case QVMQTT_PUBREL: known->second.qos2Received.erase(msg.id); break;
    case QVMQTT_SUBSCRIBE: handleSubscribe(client, msg); break;
    case QVMQTT_UNSUBSCRIBE: handleUnsubscribe(client, msg); break;
    case QVMQTT_PINGREQ: answer(client, QVMQTT_PINGRESP, {}); break;
    // An orderly goodbye cancels the will; the rest of the state stays until the connection
    // closes.
    case QVMQTT_DISCONNECT: known->second.hasWill = false; break;
    default: break;
    }
}

// A malformed packet ends the connection: MQTT leaves no answer to it.
bool QvMqttServer::readSubscription(QvMqttClient* client, const QvMqttMessage& msg, const char* failure, uint16_t* id,
    std::vector<SubscribeTopic>* topics)
{
    if (parseSubscribeMessage(msg.packet.constData(), msg.packet.size(), id, topics))
        return true;
    qvWarning() << failure;
    // A caller that gets false must stop without answering, since the client has been closed.
    client->closeInternal(false);
    return false;
}

void QvMqttServer::handleSubscribe(QvMqttClient* client, const QvMqttMessage& msg)
{
    uint16_t id = 0;
    std::vector<SubscribeTopic> topics;
    if (!readSubscription(client, msg, "parse MQTT_CMD_SUBSCRIBE failed", &id, &topics))
        return;
    std::vector<unsigned char> suback = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
    // SUBACK holds one byte per filter in request order, the granted QoS or 0x80 for a refusal, so
    // a refused filter still has to add its byte.
    for (const SubscribeTopic& t : topics) {
        std::vector<SubEntry>& entries = m_subs[t.topic];
        auto mine =
            std::find_if(entries.begin(), entries.end(), [client](const SubEntry& e) { return e.client == client; });
        // The limit holds for new filters only: with m_maxSubs at 2 a third filter is refused,
        // while repeating one of the first two just updates its QoS. The lookup above may have
        // created an empty list, which a refusal removes again.
        if (!validFilter(t.topic) || (mine == entries.end() && subscriptionCount(client) >= m_maxSubs)) {
            if (entries.empty())
                m_subs.erase(t.topic);
            suback.push_back(0x80);
            continue;
        }
        if (mine != entries.end())
            mine->qos = t.qos;
        else
            entries.push_back({client, t.qos});
        // Runs for a repeated subscription too, and queues the retained messages ahead of SUBACK,
        // which MQTT allows.
        deliverRetained(client, t.topic, t.qos);
        suback.push_back(t.qos);
    }
    answer(client, QVMQTT_SUBACK, std::move(suback));
}

void QvMqttServer::handleUnsubscribe(QvMqttClient* client, const QvMqttMessage& msg)
{
    uint16_t id = 0;
    std::vector<SubscribeTopic> topics;
    if (!readSubscription(client, msg, "parse MQTT_CMD_UNSUBSCRIBE failed", &id, &topics))
        return;
    for (const SubscribeTopic& t : topics) {
        auto it = m_subs.find(t.topic);
        // An unknown filter is no error: UNSUBACK goes out all the same.
        if (it == m_subs.end())
            continue;
        std::erase_if(it->second, [client](const SubEntry& e) { return e.client == client; });
        if (it->second.empty())
            m_subs.erase(it);
    }
    answer(client, QVMQTT_UNSUBACK, {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)});
}

// Walks the whole table. As a client has at most one entry per filter, the sum is its number of
// filters.
size_t QvMqttServer::subscriptionCount(QvMqttClient* client) const
{
    size_t n = 0;
    for (const auto& [filter, entries] : m_subs)
        n += static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [client](const SubEntry& e) { return e.client == client; }));
    return n;
}

void QvMqttServer::route(const QvMqttPublishOpt& message)
{
    if (message.retain) {
        // A retained publish with an empty payload deletes what is stored for the topic; it is
        // still forwarded below.
        if (message.payload.isEmpty()) {
            m_retained.erase(message.topic);
        } else {
            QvMqttPublishOpt kept = message;
            kept.retain = false;
            kept.msgId = 0;
            m_retained[message.topic] = std::move(kept);
        }
    }
    QvMqttPublishOpt out = message;
    // Current subscribers get the message as live, without the retain flag. The identifier is
    // cleared because publish picks one for each receiving connection.
    out.retain = false;
    out.msgId = 0;
    for (const auto& [filter, entries] : m_subs) {
        if (!topicMatch(filter, message.topic))
            continue;
        for (const SubEntry& e : entries) {
            // The lower of both levels: a QoS 2 message for a QoS 1 subscriber goes out at 1. A
            // client whose filters overlap gets one copy per matching filter.
            out.qos = std::min(message.qos, e.qos);
            e.client->publish(out);
        }
    }
}

void QvMqttServer::deliverRetained(QvMqttClient* client, const std::string& filter, uint8_t qos)
{
    for (const auto& [topic, message] : m_retained) {
        if (!topicMatch(filter, topic))
            continue;
        QvMqttPublishOpt copy = message;
        // Lets the receiver tell a stored message from a live one, for which route clears the
        // flag.
        copy.retain = true;
        copy.qos = std::min(message.qos, qos);
        client->publish(copy);
    }
}

void QvMqttServer::onClientDisconnect(QvMqttClient* client)
{
    auto it = m_clients.find(client);
    if (it != m_clients.end()) {
        // Flag and will are taken out before the erase destroys the state they live in.
        const bool hasWill = it->second.hasWill;
        QvMqttPublishOpt will = std::move(it->second.will);
        m_clients.erase(it);
        removeClient(client); // the will does not come back to its own client
        if (hasWill)
            route(will);
        return;
    }
    // Reached when the client has no state, for example after a refused CONNECT; there is no will
    // to publish then.
    removeClient(client);
}

void QvMqttServer::removeClient(QvMqttClient* client)
{
    for (auto it = m_subs.begin(); it != m_subs.end();) {
        std::erase_if(it->second, [client](const SubEntry& e) { return e.client == client; });
        // erase returns the following entry, so the loop must not advance again after it.
        it = it->second.empty() ? m_subs.erase(it) : std::next(it);
    }
}

void QvMqttServer::onKeepaliveTimer()
{
    const int64_t now = QvPlatform::getTickCountMs();
    // Collected first: closing a client leads to onClientDisconnect, which erases from m_clients
    // and would upset a loop over it.
    std::vector<QvMqttClient*> silent;
    // MQTT grants one and a half times the keep-alive: at 60 s a client is closed once it has been
    // silent for more than 90000 ms. A keep-alive of 0 turns the watch off.
    for (const auto& [client, state] : m_clients)
        if (state.keepalive != 0 && now - state.lastActiveMs > int64_t(state.keepalive) * 1500 && client->m_conn)
            silent.push_back(client);
    for (QvMqttClient* client : silent)
        client->closeInternal(true);
}

bool QvMqttServer::topicMatch(const std::string& filter, const std::string& topic)
{
    const std::vector<std::string> f = mqttSplitLevels(filter);
    const std::vector<std::string> t = mqttSplitLevels(topic);
    for (size_t i = 0; i < f.size(); ++i) {
        // Tested before the topic's length, so "a/#" matches "a" as well as "a/b/c".
        if (f[i] == "#")
            return true;
        if (i >= t.size())
            return false;
        // "+" stands for exactly one level: "a/+" matches "a/b", but not "a", which runs out of
        // levels, nor "a/b/c", which fails the size comparison at the end.
        if (f[i] != "+" && f[i] != t[i])
            return false;
    }
    return f.size() == t.size();
}

// Takes the fields in the order MQTT fixes: protocol name, level, flags, keep-alive, client
// identifier, will, user, password. *state is written only when all of them could be read, while
// user and pass may be changed even on failure.
bool QvMqttServer::parseConnect(const QvByteArray& packet, ClientConnState* state, std::string* user, std::string* pass)
{
    const auto* p = reinterpret_cast<const unsigned char*>(packet.constData());
    const size_t size = static_cast<size_t>(packet.size());
    if (size < 2 || (p[0] >> 4) != QVMQTT_CONNECT)
        return false;
    // Steps over the remaining length, whose bytes have the high bit set except for the last; its
    // value is not used.
    size_t at = 1;
    while (at < size && (p[at] & 0x80))
        ++at;
    ++at;
    std::string name;
    // The position is tested first because readString relies on it not being past the end. The
    // last test covers the level, the flags and the two keep-alive bytes.
    if (at >= size || !readString(p, size, &at, &name) || name != "MQTT" || size - at < 4)
        return false;
    const uint8_t level = p[at];
    const uint8_t flags = p[at + 1];
    // Level 5 lays out its properties where these readers expect the client identifier.
    if (level != 3 && level != 4)
        return false;
    ClientConnState out;
    // High byte first: 00 3C is 60 seconds.
    out.keepalive = static_cast<uint16_t>((p[at + 2] << 8) | p[at + 3]);
    at += 4;
    // The client identifier is only stepped over, as the broker keys its state by connection.
    if (!readString(p, size, &at, nullptr))
        return false;
    if (flags & 0x04) {
        std::string payload;
        if (!readString(p, size, &at, &out.will.topic) || !readString(p, size, &at, &payload))
            return false;
        // The will goes out as a PUBLISH: its topic follows the rules of a topic name.
        if (out.will.topic.empty() || out.will.topic.find_first_of("+#") != std::string::npos
            || !mqttTextValid(out.will.topic))
            return false;
        out.will.payload = QvByteArray(payload.data(), static_cast<int>(payload.size()));
        // Flags 0x2C, for example, announce a will (0x04) with QoS (0x2C >> 3) & 3 = 1 and retain
        // (0x20). A QoS of 3 is lowered to 2.
        out.will.qos = std::min<uint8_t>((flags >> 3) & 3, 2);
        out.will.retain = flags & 0x20;
        out.hasWill = true;
    }
    user->clear();
    pass->clear();
    if ((flags & 0x80) && !readString(p, size, &at, user))
        return false;
    if ((flags & 0x40) && !readString(p, size, &at, pass))
        return false;
    *state = std::move(out);
    return true;
}

// Reads both packet types: 82 08 00 01 00 03 61 2F 62 01 is a SUBSCRIBE with identifier 1 for
// "a/b" at QoS 1, while an UNSUBSCRIBE, first byte A2, has no QoS byte after its filters. On
// failure *id and topics may be partly filled.
bool QvMqttServer::parseSubscribeMessage(const char* data, int size, uint16_t* id, std::vector<SubscribeTopic>* topics)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    if (n < 3 || (p[0] != 0x82 && p[0] != 0xA2))
        return false;
    const bool subscribe = p[0] == 0x82;
    size_t at = 1;
    for (int i = 0;; ++i) {
        // The remaining length takes at most four bytes; a fourth that still announces another, or
        // the end of the data, makes the packet malformed.
        if (i == 4 || at >= n)
            return false;
        if (!(p[at++] & 0x80))
            break;
    }
    if (n - at < 2)
        return false;
    *id = static_cast<uint16_t>((p[at] << 8) | p[at + 1]);
    at += 2;
    topics->clear();
    while (at < n) {
        SubscribeTopic t;
        // A filter of length 0 is refused along with a truncated one, and one bad filter rejects
        // the whole packet.
        if (n - at < 2 || ((p[at] << 8) | p[at + 1]) == 0 || !readString(p, n, &at, &t.topic)
            || !mqttTextValid(t.topic))
            return false;
        if (subscribe) {
            if (at >= n || p[at] > 2)
                return false;
            t.qos = p[at++];
        }
        topics->push_back(std::move(t));
    }
    return true;
}

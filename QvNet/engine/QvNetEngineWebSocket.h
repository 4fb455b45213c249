#pragma once
// WebSocket (RFC 6455) on engine connections: the upgrade handshake of either side and the
// framing after it. OpenSSL (SHA-1, base64, random masks) stays in the .cpp.
//
// Server side: the first request must be a GET whose "Upgrade" is "websocket" and whose
// "Connection" holds "upgrade" (both without regard to case); another Upgrade closes the
// connection without an answer, a bad "Sec-WebSocket-Key" or version is answered 400.
// Client side: the request goes out once the connection (and its TLS) is up; an answer other
// than 101 with the right "Sec-WebSocket-Accept" is an error.
//
// After the upgrade: frames from a client must be masked and frames from a server must not be;
// reserved bits, unknown opcodes, a stray continuation, control frames fragmented or over 125
// bytes close with 1002; a frame or message over the message cap closes with 1009 before its
// payload is buffered; a text message (or close reason) that is not UTF-8 closes with 1007.
// Pings are answered with pongs, a close frame is echoed and the connection then ends.
// QVENG_EV_WS_MSG carries each whole message, QVENG_EV_WS_CTL each control frame.

#include "QvNet/engine/QvNetEngine.h"

#include <cstdint>
#include <memory>
#include <string>

// evData of QVENG_EV_WS_MSG and QVENG_EV_WS_CTL; the handler may move the payload away.
struct QvNetWsMessage
{
    int flags = 0; // first frame byte: FIN 0x80, opcode in the low four bits
    QvByteArray data;
};

enum QvNetWsOpcode : int {
    QVWS_OP_TEXT = 1,
    QVWS_OP_BINARY = 2,
    QVWS_OP_CLOSE = 8,
    QVWS_OP_PING = 9,
    QVWS_OP_PONG = 10,
};

// A QvNetProtocolFactory for the connections a WebSocket listener accepts.
std::unique_ptr<QvNetProtocol> qvNetWsServerProtocol();
// The protocol of an outgoing connection to a "ws://" or "wss://" URL; `extraHeaders` are whole
// "Name: value\r\n" lines added to the upgrade request.
std::unique_ptr<QvNetProtocol> qvNetWsClientProtocol(const std::string& url, const std::string& extraHeaders);
// Frames one message or control frame (masked on the client side) and queues it; false when the
// connection has no open WebSocket or the engine refuses the bytes.
bool qvNetWsSend(QvNetConn* c, int opcode, const void* data, size_t len);
// Starts the close handshake with `code` unless a close frame went out already; the caller then
// lets the connection drain.
void qvNetWsClose(QvNetConn* c, int code);
// The frame and message cap in bytes for connections opened from then on; any thread.
void qvNetWsSetMaxMessage(uint64_t bytes);
uint64_t qvNetWsMaxMessage();
// Milliseconds an accepted connection has to complete its upgrade (0 or less: no limit), for the
// connections that listeners opened from then on accept; any thread.
void qvNetWsSetUpgradeTimeout(int ms);

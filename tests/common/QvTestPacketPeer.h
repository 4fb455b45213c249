#pragma once
// The python packet peer as a child process, driven line by line from the test thread.

#include "QvNet/QvNetPacketProcessor.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestLoop.h"

#include <memory>
#include <string>

class PacketPeer
{
public:
    // token "" for a plain peer.
    static std::unique_ptr<PacketPeer> server(const std::string& token)
    {
        auto peer = std::unique_ptr<PacketPeer>(new PacketPeer({"server", orDash(token)}));
        if (peer->expect("listening "))
            peer->port = std::stoi(peer->m_child.output().substr(peer->m_seen));
        return peer;
    }
    // Connects to host (loopback by default) at port.
    static std::unique_ptr<PacketPeer> client(int port, const std::string& token, const std::string& host = "127.0.0.1")
    {
        return std::unique_ptr<PacketPeer>(new PacketPeer({"client", std::to_string(port), orDash(token), host}));
    }

    // Pumps this thread's loop until the output holds text after what earlier calls consumed.
    bool expect(const std::string& text, int ms = 30000)
    {
        bool found = pumpUntil(
            [&] {
                size_t at = m_child.readAvailable().find(text, m_seen);
                if (at == std::string::npos)
                    return false;
                m_seen = at + text.size();
                return true;
            },
            ms);
        return found;
    }
    // The rest of the line after the last match.
    std::string restOfLine()
    {
        const std::string& out = m_child.output();
        size_t end = out.find('\n', m_seen);
        return out.substr(m_seen, end == std::string::npos ? std::string::npos : end - m_seen);
    }
    void command(const std::string& line) { m_child.writeInput(line + "\n"); }
    std::string output() { return m_child.readAvailable(); }

    int port = 0;

private:
    explicit PacketPeer(std::vector<std::string> args) : m_child(argv(std::move(args))) {}
    static std::string orDash(const std::string& token) { return token.empty() ? "-" : token; }
    static std::vector<std::string> argv(std::vector<std::string> args)
    {
        std::vector<std::string> all = {"/usr/bin/python3", std::string(QV_TEST_PEERS) + "/qvnet_peer.py",
            QvNetPacketProcessor::kSecretPrefix, QvNetPacketProcessor::kClientToServerLabel,
            QvNetPacketProcessor::kServerToClientLabel};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    ChildPeer m_child;
    size_t m_seen = 0;
};

// Hex of an echo packet's payload: the text's length, little-endian, then the text.
inline std::string echoPayloadHex(const std::string& text)
{
    static const char* digits = "0123456789abcdef";
    std::string bytes;
    uint32_t n = uint32_t(text.size());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(char((n >> (8 * i)) & 0xff));
    bytes += text;
    std::string hex;
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

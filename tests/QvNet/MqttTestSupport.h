#pragma once
// Peers of the MQTT tests: a mosquitto broker on a free loopback port, the mosquitto command-line
// clients run to their end, and a raw TCP peer that records every byte a client sends and answers
// each packet by a script.

#include "tests/common/QvTestListener.h"
#include "tests/common/QvTestServers.h"
#include "tests/common/QvTestTempDir.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace MqttTest {

// The packets of a byte stream, each whole with its fixed header; a cut-off tail is left out.
inline std::vector<std::string> splitPackets(const std::string& bytes)
{
    std::vector<std::string> packets;
    size_t at = 0;
    while (at + 2 <= bytes.size()) {
        size_t i = at + 1;
        uint32_t len = 0;
        int shift = 0;
        while (i < bytes.size()) {
            const auto b = static_cast<uint8_t>(bytes[i++]);
            len |= uint32_t(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80))
                break;
        }
        if (i + len > bytes.size())
            break;
        packets.push_back(bytes.substr(at, i + len - at));
        at = i + len;
    }
    return packets;
}

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        out.push_back(' ');
    }
    return out;
}

// mosquitto listening on 127.0.0.1 only, anonymous clients allowed, persistence off.
inline std::unique_ptr<QvTestServer> mosquitto(const std::string& dir)
{
    return QvTestServers::launch(
        [dir](int port) {
            const std::string conf = dir + "/mosquitto-" + std::to_string(port) + ".conf";
            std::ofstream(conf) << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
            return std::vector<std::string>{"/usr/sbin/mosquitto", "-c", conf};
        },
        dir + "/mosquitto.log");
}

// Runs a shell command to its end (30 s guard) and returns its output, standard error included;
// `code` gets its exit status.
inline std::string run(const std::string& command, int* code = nullptr)
{
    std::string out;
    FILE* f = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int status = ::pclose(f);
    if (code)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// One TCP connection at a time on 127.0.0.1: every byte received is kept, and each whole packet
// is passed to the script, whose answer (possibly empty) is sent back.
class RawPeer
{
public:
    using Script = std::function<std::string(const std::string& packet)>;

    explicit RawPeer(Script script) : m_script(std::move(script)), m_thread([this] { loop(); }) {}
    ~RawPeer()
    {
        m_stop = true;
        m_listener.shutdown();
        m_thread.join();
    }

    int port() const { return m_listener.port(); }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port()); }
    std::vector<std::string> packets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return splitPackets(m_bytes);
    }
    bool closed() const { return m_closed; }
    // Waits (30 s guard) until at least n packets arrived.
    bool waitPackets(size_t n) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (packets().size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return packets().size() >= n;
    }

private:
    void loop()
    {
        while (!m_stop) {
            const int fd = m_listener.accept(100);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd)
    {
        size_t answered = 0;
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                m_closed = true;
                return;
            }
            std::vector<std::string> whole;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bytes.append(buf, size_t(n));
                whole = splitPackets(m_bytes);
            }
            for (; answered < whole.size(); ++answered) {
                const std::string reply = m_script(whole[answered]);
                if (!reply.empty() && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0)
                    return;
            }
        }
    }

    Script m_script;
    QvTestListener m_listener;
    mutable std::mutex m_mutex;
    std::string m_bytes;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

// The broker's side of the simplest session: CONNACK to CONNECT, PUBACK or PUBREC to a PUBLISH
// (as `ackPublish` says), nothing else.
inline std::string brokerReply(const std::string& packet, bool ackPublish = true)
{
    const auto type = static_cast<uint8_t>(packet[0]) >> 4;
    if (type == 1)
        return std::string("\x20\x02\x00\x00", 4);
    if (type == 3 && ackPublish) {
        const int qos = (packet[0] >> 1) & 3;
        const size_t topicLen = (uint8_t(packet[2]) << 8) | uint8_t(packet[3]);
        const std::string id = packet.substr(4 + topicLen, 2);
        if (qos == 1)
            return std::string("\x40\x02", 2) + id;
        if (qos == 2)
            return std::string("\x50\x02", 2) + id;
    }
    if (type == 6) // PUBREL
        return std::string("\x70\x02", 2) + packet.substr(2, 2);
    if (type == 8) // SUBSCRIBE: one granted code per filter is enough for these peers
        return std::string("\x90\x03", 2) + packet.substr(2, 2) + std::string(1, '\x01');
    return {};
}

} // namespace MqttTest

#pragma once
// What the Modbus tests share: the outside programs they talk to (pymodbus's TCP slave and a
// scripted slave) and parameter records.

#include "QvModbus/QvModbusParam.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"

#include <memory>
#include <string>
#include <vector>

// A Python peer from tests/peers, started with its arguments; ready() once it printed its word.
class ModbusPeer
{
public:
    ModbusPeer(const std::string& script, const std::vector<std::string>& args, const std::string& readyWord)
    {
        std::vector<std::string> argv{"/usr/bin/python3", std::string(QV_TEST_PEERS) + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        m_child = std::make_unique<ChildPeer>(argv);
        m_ready = m_child->waitForOutput(readyWord, 30000);
    }
    bool ready() const { return m_ready; }
    std::string output() { return m_child->readAvailable(); }

private:
    std::unique_ptr<ChildPeer> m_child;
    bool m_ready = false;
};

// pymodbus's TCP slave on a free loopback port (tables: see modbus_pymodbus_slave.py). A port that
// another test took between its pick and the slave's bind is given up for a new one.
class PymodbusSlave
{
public:
    PymodbusSlave()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = qvTestFreePort();
            m_peer = std::make_unique<ModbusPeer>(
                "modbus_pymodbus_slave.py", std::vector<std::string>{std::to_string(port)}, "listening");
            if (m_peer->ready())
                return;
            m_failure = m_peer->output();
            if (m_failure.find("address already in use") == std::string::npos)
                return;
        }
    }
    bool ready() const { return m_peer->ready(); }
    std::string output() { return m_failure + m_peer->output(); }

    int port = 0;

private:
    std::unique_ptr<ModbusPeer> m_peer;
    std::string m_failure;
};

inline QvModbusParam makeParam(int addr, int addrType, int dataType, QvVariant value = QvVariant(0))
{
    QvModbusParam p;
    p.addr = addr;
    p.addrType = addrType;
    p.dataType = dataType;
    p.value = value;
    return p;
}

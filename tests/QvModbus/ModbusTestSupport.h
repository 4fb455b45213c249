#pragma once
// What the Modbus tests share: the outside programs they talk to (pymodbus's TCP slave and a
// scripted slave) and parameter records.

#include "QvModbus/QvModbusParam.h"
#include "tests/common/QvTestChildPeer.h"
#include "tests/common/QvTestListener.h"

#include <memory>
#include <string>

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

// pymodbus's TCP slave on a free loopback port (tables: see modbus_pymodbus_slave.py).
struct PymodbusSlave
{
    PymodbusSlave() : port(qvTestFreePort()), peer("modbus_pymodbus_slave.py", {std::to_string(port)}, "listening") {}
    int port;
    ModbusPeer peer;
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

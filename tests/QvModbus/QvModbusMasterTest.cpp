#include "QvModbus/QvModbusMaster.h"

#include "ModbusTestSupport.h"
#include "tests/common/QvTestLoop.h"

#include <gtest/gtest.h>

namespace {

// The master's signals in the order they came: "changed 3", "updated 5".
struct MasterLog
{
    explicit MasterLog(QvModbusMaster& m)
    {
        connect(&m.paramChanged, [this](int a) { events.push_back("changed " + std::to_string(a)); });
        connect(&m.paramUpdated, [this](int a) { events.push_back("updated " + std::to_string(a)); });
    }
    std::vector<std::string> events;
};

// A master on pymodbus's slave, with the parameters most tests use.
struct MasterOnSlave
{
    MasterOnSlave()
    {
        QvModbusConnetInfo info;
        info.type = QvModbusConnetInfo::TcpMaster;
        info.port = slave.port;
        master.initConn(info);
        QvModbusParamMap* map = master.map();
        map->add(makeParam(3, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(0))));
        map->add(makeParam(5, QvModbusParam::HoldingRegister, QvModbusParam::UInt16, QvVariant((unsigned short)0)));
        map->add(makeParam(10, QvModbusParam::HoldingRegister, QvModbusParam::Float, QvVariant(0.0f)));
        map->add(makeParam(2, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(0)));
        map->add(makeParam(20, QvModbusParam::InputRegister, QvModbusParam::Int32, QvVariant(0)));
        map->add(makeParam(7, QvModbusParam::DiscreteInput, QvModbusParam::Bit, QvVariant(0)));
    }
    PymodbusSlave slave;
    QvModbusMaster master;
};

TEST(QvModbusMaster, QueuedReadsAndWritesReachTheSlaveInOrder)
{
    MasterOnSlave s;
    ASSERT_TRUE(s.slave.ready()) << s.slave.output();
    MasterLog log(s.master);
    s.master.readParamAsync(3); // queued while closed
    s.master.readParamAsync(99); // no parameter: nothing is queued
    ASSERT_TRUE(s.master.open());
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 1; }));
    EXPECT_EQ(s.master.paramValue(3), QvVariant(short(1003)));

    s.master.writeParamAsync(10, QvVariant(2.5f));
    s.master.writeParamAsync(2, QvVariant(0));
    s.master.writeParamAsync(5, QvVariant(123)); // not the UInt16 type: refused, value kept
    s.master.readParamAsync(10);
    s.master.readParamAsync(2);
    s.master.readParamAsync(20);
    s.master.readParamAsync(7);
    ASSERT_TRUE(pumpUntil([&] { return !s.master.isBusy() && log.events.size() == 3; }));
    // The written float and coil came back unchanged; the input register and input changed.
    EXPECT_EQ(log.events, (std::vector<std::string>{"changed 3", "changed 20", "changed 7"}));
    EXPECT_EQ(s.master.paramValue(10), QvVariant(2.5f));
    EXPECT_EQ(s.master.paramValue(2), QvVariant(0));
    EXPECT_EQ(s.master.paramValue(5), QvVariant((unsigned short)0));
    // Int32 at 20 with the low word first: registers 2020 and 2021.
    EXPECT_EQ(s.master.paramValue(20), QvVariant(2020 + 2021 * 65536));
    EXPECT_EQ(s.master.paramValue(7), QvVariant(1));

    // Blocking forms, and close/open keeping what is queued.
    EXPECT_EQ(s.master.readParam(5), QvVariant((unsigned short)1005));
    EXPECT_TRUE(s.master.writeParam(5, QvVariant((unsigned short)77)));
    EXPECT_FALSE(s.master.writeParam(5, QvVariant(78)));
    EXPECT_EQ(s.master.readParam(5), QvVariant((unsigned short)77));
    EXPECT_FALSE(s.master.readParam(99).isValid());
    s.master.close();
    s.master.writeParamAsync(3, QvVariant(short(-5)));
    s.master.param(10)->setValue(QvVariant(9.0f));
    s.master.readParamAsync(10); // brings 2.5 back after the write went out
    ASSERT_TRUE(s.master.open());
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 4; }));
    EXPECT_EQ(log.events[3], "changed 10");
    s.master.param(3)->setValue(QvVariant(short(0)));
    EXPECT_EQ(s.master.readParam(3), QvVariant(short(-5)));
}

TEST(QvModbusMaster, StrategiesPollDueParametersLowestAddressFirst)
{
    MasterOnSlave s;
    ASSERT_TRUE(s.slave.ready()) << s.slave.output();
    MasterLog log(s.master);
    s.master.setStrategy(5, {true, true, 60000});
    s.master.setStrategy(3, {true, true, 60000});
    s.master.setStrategy(10, {true, false, 60000}); // never polled, still reported when read
    ASSERT_TRUE(s.master.open());
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 4; }));
    EXPECT_EQ(log.events, (std::vector<std::string>{"updated 3", "changed 3", "updated 5", "changed 5"}));
    s.master.readParamAsync(10);
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 6; }));
    EXPECT_EQ(log.events[4], "updated 10");

    // A replaced strategy is due at once; a paused master polls nothing but serves its queue.
    s.master.pauseStrategy();
    s.master.setStrategy(3, {true, true, 60000});
    s.master.readParamAsync(2);
    ASSERT_TRUE(pumpUntil([&] { return !s.master.isBusy() && s.master.paramValue(2) == QvVariant(1); }));
    ASSERT_TRUE(qvTestSettle(100));
    EXPECT_EQ(log.events.size(), 7u); // "changed 2" only
    s.master.resumeStrategy();
    ASSERT_TRUE(pumpUntil([&] { return log.events.size() == 8; }));
    EXPECT_EQ(log.events.back(), "updated 3"); // unchanged this time
    s.master.removeStrategy(3);
}

TEST(QvModbusMaster, ARegisterReplyUpdatesEveryParameterItCovers)
{
    QvModbusMaster master;
    MasterLog log(master);
    master.map()->add(makeParam(101, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(7))));
    master.map()->add(makeParam(102, QvModbusParam::HoldingRegister, QvModbusParam::Float, QvVariant(0.0f)));
    master.map()->add(makeParam(103, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(0)));
    master.setStrategy(102, {true, false, 1000});
    QvModebusReply reply;
    reply.function = QvModbus::ReadHoldingRegisters;
    reply.address = 100;
    reply.registers = {9, 7, 0x0000, 0x3F80};
    master.onModbusReply(reply);
    // The Int16 read its old value back: no change. The coil at 103 is matched by address alone;
    // a Bit unpacks nothing, so it keeps its value.
    EXPECT_EQ(log.events, (std::vector<std::string>{"updated 102", "changed 102"}));
    EXPECT_EQ(master.paramValue(101), QvVariant(short(7)));
    EXPECT_EQ(master.paramValue(102), QvVariant(1.0f));

    // The float's second register is missing: unpacked from what there is.
    reply.registers = {9, 7, 0};
    master.onModbusReply(reply);
    EXPECT_EQ(master.paramValue(102), QvVariant(0.0f));

    log.events.clear();
    reply.errorCode = -1;
    reply.registers = {1, 2, 3, 4};
    master.onModbusReply(reply);
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(master.paramValue(101), QvVariant(short(7)));
}

TEST(QvModbusMaster, ConfigurationReplacesParametersAndAddsStrategies)
{
    QvModbusConfig config;
    config.info.type = QvModbusConnetInfo::TcpMaster;
    config.info.port = 1502;
    config.info.slave = 9;
    config.params.push_back(makeParam(1, QvModbusParam::HoldingRegister, QvModbusParam::Int32, QvVariant(0)));
    config.params.push_back(makeParam(2, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(0))));
    config.strategies[1] = {false, true, 500};
    config.strategies[2] = {false, true, 500}; // its parameter was refused (overlap)
    QvModbusMaster master;
    master.map()->add(makeParam(50, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(0)));
    modbusMasterSetConfig(&master, &config);
    EXPECT_EQ(master.map()->paramList(), std::vector<int>{1});
    EXPECT_EQ(master.client()->connInfo().port, 1502);
    EXPECT_EQ(master.client()->connInfo().slave, 9);
    EXPECT_FALSE(master.isOpen());
}

} // namespace

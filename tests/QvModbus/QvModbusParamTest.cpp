/*
 * Checks the arithmetic of a single parameter (its size, its address span and its register image),
 * then the map that holds many parameters, then the stream form of a whole configuration. Each
 * packing case goes out through pack and back through unpack, so one table covers both directions.
 * The map cases rest on the address span, because overlap is judged by it within one table. The
 * stream cases share sampleConfig, whose connection fields all differ from their defaults, so a
 * value that comes back can't be a default by accident. Nothing here needs a connection or an
 * event loop.
 */
#include "QvModbus/QvModbusParam.h"

#include "ModbusTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(QvModbusParam, SpansOfTheDataTypes)
{
    const QvModbusParam fresh;
    EXPECT_EQ(fresh.addrType, QvModbusParam::HoldingRegister);
    EXPECT_EQ(fresh.dataType, QvModbusParam::Int16);
    EXPECT_EQ(fresh.value, QvVariant(0));
    EXPECT_EQ(fresh.byteOrder, 0);
    // addrEnd is one past the last address covered. In the two register tables that is the address
    // plus byteSize / 2: a Double has 8 bytes, so four registers, and 10 + 4 = 14. In the coil and
    // discrete input tables a parameter takes one address whatever its type, so even an Int32 coil
    // ends at 11. An unknown type such as 42 has size 0 and covers nothing.
    const struct
    {
        int addrType;
        int dataType;
        int byteSize;
        int addrEnd; // of a parameter at 10
    } cases[] = {
        {QvModbusParam::HoldingRegister, QvModbusParam::Int16, 2, 11},
        {QvModbusParam::InputRegister, QvModbusParam::UInt32, 4, 12},
        {QvModbusParam::HoldingRegister, QvModbusParam::Float, 4, 12},
        {QvModbusParam::HoldingRegister, QvModbusParam::Int64, 8, 14},
        {QvModbusParam::HoldingRegister, QvModbusParam::UInt64, 8, 14},
        {QvModbusParam::InputRegister, QvModbusParam::Double, 8, 14},
        {QvModbusParam::HoldingRegister, QvModbusParam::Bit, 1, 10}, // covers no register
        {QvModbusParam::Coil, QvModbusParam::Int32, 4, 11},
        {QvModbusParam::DiscreteInput, QvModbusParam::Bit, 1, 11},
        {QvModbusParam::HoldingRegister, 42, 0, 10},
    };
    for (const auto& c : cases) {
        const QvModbusParam p = makeParam(10, c.addrType, c.dataType);
        EXPECT_EQ(p.byteSize(), c.byteSize) << c.dataType;
        EXPECT_EQ(p.addrEnd(), c.addrEnd) << c.dataType;
    }
    // The list leaves out the unsigned and the 64-bit integer types, which a parameter can still
    // have, so a missing name does not mean an unsupported type.
    EXPECT_EQ(QvModbusParam::dataTypeList(), (std::vector<std::string>{"bit", "int16", "int32", "float", "double"}));
    EXPECT_EQ(QvModbusParam::addrTypeList(),
        (std::vector<std::string>{"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"}));
}

TEST(QvModbusParam, PacksInTheRegisterOrderOfTheByteOrder)
{
    // Order 0 sends the low word first and keeps the bytes of each register: 0x11223344 becomes
    // 0x3344, 0x1122. Order 1 sends the high word first and swaps the two bytes inside each
    // register: 0x2211, 0x4433. A 16-bit value has no words to reorder, so only the byte swap
    // shows there.
    const struct
    {
        int dataType;
        QvVariant value;
        int byteOrder;
        std::vector<uint16_t> registers;
    } cases[] = {
        {QvModbusParam::Int16, QvVariant(short(0x1234)), 0, {0x1234}},
        {QvModbusParam::Int16, QvVariant(short(0x1234)), 1, {0x3412}},
        {QvModbusParam::UInt16, QvVariant((unsigned short)0xFFFE), 0, {0xFFFE}},
        {QvModbusParam::Int32, QvVariant(0x11223344), 0, {0x3344, 0x1122}},
        {QvModbusParam::Int32, QvVariant(0x11223344), 1, {0x2211, 0x4433}},
        {QvModbusParam::UInt32, QvVariant(0xDEADBEEFu), 0, {0xBEEF, 0xDEAD}},
        {QvModbusParam::Float, QvVariant(1.0f), 0, {0x0000, 0x3F80}},
        {QvModbusParam::Float, QvVariant(1.0f), 1, {0x803F, 0x0000}},
        {QvModbusParam::Int64, QvVariant(long(-2)), 0, {0xFFFE, 0xFFFF, 0xFFFF, 0xFFFF}},
        {QvModbusParam::UInt64, QvVariant(0x0102030405060708ul), 1, {0x0201, 0x0403, 0x0605, 0x0807}},
        {QvModbusParam::Double, QvVariant(1.0), 0, {0, 0, 0, 0x3FF0}},
    };
    for (const auto& c : cases) {
        QvModbusParam p = makeParam(0, QvModbusParam::HoldingRegister, c.dataType, c.value);
        p.byteOrder = c.byteOrder;
        // Five stale entries, one more than the longest type needs, so a pack that appended or
        // only overwrote the front would leave a 9 behind and fail the comparison.
        std::vector<uint16_t> regs{9, 9, 9, 9, 9};
        p.pack(regs);
        EXPECT_EQ(regs, c.registers) << c.dataType << " order " << c.byteOrder;
        QvModbusParam back = makeParam(0, QvModbusParam::HoldingRegister, c.dataType);
        back.byteOrder = c.byteOrder;
        std::vector<uint16_t> withExtra = regs;
        withExtra.push_back(0xAAAA); // ignored
        back.unpack(withExtra);
        EXPECT_EQ(back.value, c.value) << c.dataType << " order " << c.byteOrder;
    }
}

TEST(QvModbusParam, WhatPackingAndUnpackingLeaveAlone)
{
    // An Int32 needs two registers. Given one, unpack neither keeps the old 5 nor takes 0x1234 as
    // a partial value; the result is 0.
    QvModbusParam shortList = makeParam(0, QvModbusParam::HoldingRegister, QvModbusParam::Int32, QvVariant(5));
    shortList.unpack({0x1234});
    EXPECT_EQ(shortList.value, QvVariant(0)); // the int32 0
    shortList.unpack({});
    EXPECT_EQ(shortList.value, QvVariant(0));

    // A value that is not of the native type is not packed: the default int of an Int16 parameter.
    std::vector<uint16_t> regs{7};
    QvModbusParam fresh;
    EXPECT_FALSE(fresh.holdsNativeType());
    fresh.pack(regs);
    EXPECT_EQ(regs, std::vector<uint16_t>{7});
    // An int is the native type of a Bit, yet pack and unpack both pass it by: the list keeps its
    // 7 and 0xFFFF does not reach the value. Code that handles coils has to move their state
    // itself.
    QvModbusParam bit = makeParam(0, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(1));
    EXPECT_TRUE(bit.holdsNativeType());
    bit.pack(regs);
    bit.unpack({0xFFFF});
    EXPECT_EQ(regs, std::vector<uint16_t>{7});
    EXPECT_EQ(bit.value, QvVariant(1));
}

TEST(QvModbusParamMap, RefusesOverlapsWithinOneTable)
{
    QvModbusParamMap map;
    ASSERT_TRUE(map.add(makeParam(101, QvModbusParam::HoldingRegister, QvModbusParam::Int16)));
    // The Int32 would cover 100 and 101, so it collides although it starts below the existing
    // parameter. Comparing start addresses alone would miss this.
    EXPECT_FALSE(map.add(makeParam(100, QvModbusParam::HoldingRegister, QvModbusParam::Int32)));
    EXPECT_FALSE(map.add(makeParam(101, QvModbusParam::HoldingRegister, QvModbusParam::Int16)));
    EXPECT_TRUE(map.add(makeParam(102, QvModbusParam::HoldingRegister, QvModbusParam::Int16))); // adjacent
    EXPECT_TRUE(map.add(makeParam(100, QvModbusParam::InputRegister, QvModbusParam::Int32)));
    QvModbusParam coil = makeParam(101, QvModbusParam::Coil, QvModbusParam::Bit);
    coil.name = "coil";
    EXPECT_TRUE(map.add(coil));
    EXPECT_TRUE(map.add(makeParam(101, QvModbusParam::HoldingRegister, QvModbusParam::Bit))); // covers nothing
    EXPECT_EQ(map.count(), 5);
    // Insertion order, not address order, and one address may appear several times. Refused
    // parameters leave no entry, which is why index 2 below is the input register at 100.
    EXPECT_EQ(map.paramList(), (std::vector<int>{101, 102, 100, 101, 101}));
    ASSERT_NE(map.param(101), nullptr);
    EXPECT_EQ(map.param(101)->addrType, QvModbusParam::HoldingRegister); // the first added
    EXPECT_EQ(map.param(999), nullptr);
    EXPECT_EQ(map.indexOf(100), 2);
    // Removes just the first match. The next parameter at 101, the coil, then becomes the one that
    // param finds.
    map.remove(101);
    EXPECT_EQ(map.param(101)->name, "coil");
    map.remove(999);
    EXPECT_EQ(map.count(), 4);
    map.clear();
    EXPECT_FALSE(map.contains(102));
}

TEST(QvModbusConfig, DefaultsOfTheConnectionRecord)
{
    // An untouched record describes an RTU master, but its TCP fields are filled in as well, so a
    // TCP user can set only the type and the port.
    const QvModbusConnetInfo info;
    EXPECT_TRUE(info.isRtu());
    EXPECT_TRUE(info.isMaster());
    EXPECT_EQ(info.portName, "COM1");
    EXPECT_EQ(info.baudRate, 9600);
    EXPECT_EQ(info.dataBits, QvSerialPort::Data8);
    EXPECT_EQ(info.parity, QvSerialPort::NoParity);
    EXPECT_EQ(info.stopBits, QvSerialPort::OneStop);
    EXPECT_EQ(info.slave, 1);
    EXPECT_FALSE(info.plcMode);
    EXPECT_EQ(info.ip, "127.0.0.1");
    EXPECT_EQ(info.port, 502);
    QvModbusConnetInfo slave;
    slave.type = QvModbusConnetInfo::TcpSlave;
    EXPECT_FALSE(slave.isRtu());
    EXPECT_FALSE(slave.isMaster());
}

// Strategy 20 goes in before 3 on purpose of nothing but the map's sorting: the stream starts with
// key 3. The byte order of 1 is there to show that it gets lost on the way.
QvModbusConfig sampleConfig()
{
    QvModbusConfig config;
    config.info.type = QvModbusConnetInfo::TcpMaster;
    config.info.slave = 7;
    config.info.plcMode = true;
    config.info.portName = "ttyUSB3";
    config.info.baudRate = 19200;
    config.info.dataBits = QvSerialPort::Data7;
    config.info.parity = QvSerialPort::OddParity;
    config.info.stopBits = QvSerialPort::TwoStop;
    config.info.ip = "10.0.0.2";
    config.info.port = 1502;
    config.strategies[20] = {true, true, 250};
    config.strategies[3] = {false, true, 1000};
    QvModbusParam p = makeParam(3, QvModbusParam::HoldingRegister, QvModbusParam::Float, QvVariant(2.5f));
    p.name = "温度";
    p.desc = "outlet";
    p.byteOrder = 1;
    config.params.push_back(p);
    config.params.push_back(makeParam(20, QvModbusParam::Coil, QvModbusParam::Bit, QvVariant(1)));
    return config;
}

TEST(QvModbusConfig, RoundTripsThroughABigEndianStream)
{
    const QvModbusConfig config = sampleConfig();
    QvByteArray bytes;
    {
        QvDataStream out(&bytes, Qv::WriteOnly);
        out.setByteOrder(QvDataStream::BigEndian);
        out << config;
        ASSERT_FALSE(out.hasError());
    }
    // The strategy count follows the connection record, little-endian whatever the stream's order.
    QvByteArray infoBytes;
    {
        // Writing the connection record alone gives its length, so the offsets below hold without
        // knowing its layout.
        QvDataStream out(&infoBytes, Qv::WriteOnly);
        out.setByteOrder(QvDataStream::BigEndian);
        out << config.info;
    }
    ASSERT_GT(bytes.size(), infoBytes.size() + 4);
    EXPECT_EQ(bytes.mid(infoBytes.size(), 4), QvByteArray("\x02\x00\x00\x00", 4));
    // The first strategy, in stream order: key 3, the second flag (01), the period 1000 as
    // 0x000003E8, and alwaysNotify (00) last. This differs from the order of the initializer
    // {false, true, 1000}. The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(bytes.mid(infoBytes.size() + 4, 4 + 6), QvByteArray("\x00\x00\x00\x03\x01\x00\x00\x03\xE8\x00", 10));

    QvModbusConfig back;
    QvDataStream in(&bytes);
    // Reader and writer must be set to the same order by hand; only the counts are independent of
    // it.
    in.setByteOrder(QvDataStream::BigEndian);
    in >> back;
    ASSERT_FALSE(in.hasError()) << in.errorString();
    EXPECT_EQ(back.info.type, config.info.type);
    EXPECT_EQ(back.info.slave, 7);
    EXPECT_TRUE(back.info.plcMode);
    EXPECT_EQ(back.info.portName, "ttyUSB3");
    EXPECT_EQ(back.info.dataBits, QvSerialPort::Data7);
    EXPECT_EQ(back.info.parity, QvSerialPort::OddParity);
    EXPECT_EQ(back.info.stopBits, QvSerialPort::TwoStop);
    EXPECT_EQ(back.info.ip, "10.0.0.2");
    EXPECT_EQ(back.info.port, 1502);
    ASSERT_EQ(back.strategies.size(), 2u);
    EXPECT_TRUE(back.strategies[20].alwaysNotify);
    EXPECT_EQ(back.strategies[20].period, 250);
    ASSERT_EQ(back.params.size(), 2u);
    EXPECT_EQ(back.params[0].name, "温度");
    EXPECT_EQ(back.params[0].desc, "outlet");
    EXPECT_EQ(back.params[0].value, QvVariant(2.5f));
    // After loading, such a parameter packs and unpacks in order 0 until byteOrder is set again.
    EXPECT_EQ(back.params[0].byteOrder, 0); // not stored
    EXPECT_EQ(back.params[1].addrType, QvModbusParam::Coil);
}

TEST(QvModbusConfig, ReadingMergesStrategiesAndStopsAtBadCounts)
{
    // Two strategies under one address: the later wins; a read appends to what the record holds.
    QvByteArray bytes;
    {
        QvDataStream out(&bytes, Qv::WriteOnly);
        out << QvModbusConnetInfo();
        // Written by hand because a map could never hold two entries under the key 5.
        out.writeCount(2);
        out << 5 << QvModbusStrategy{false, true, 100} << 5 << QvModbusStrategy{true, false, 300};
        out.writeCount(1);
        out << makeParam(9, QvModbusParam::InputRegister, QvModbusParam::Int16, QvVariant(short(3)));
    }
    QvModbusConfig record = sampleConfig();
    QvDataStream in(&bytes);
    in >> record;
    ASSERT_FALSE(in.hasError());
    // The record held 20 and 3, and the read adds 5. Parameters grow likewise from two to three,
    // so loading into a used record does not replace its contents.
    EXPECT_EQ(record.strategies.size(), 3u);
    EXPECT_EQ(record.strategies[5].period, 300);
    EXPECT_TRUE(record.strategies[5].alwaysNotify);
    EXPECT_EQ(record.params.size(), 3u);

    // The first round spoils the strategy count, the second writes no strategies and spoils the
    // parameter count. The error text tells which of the two was rejected.
    for (int which = 0; which < 2; ++which) {
        QvByteArray bad;
        {
            QvDataStream out(&bad, Qv::WriteOnly);
            out << QvModbusConnetInfo();
            out.writeCount(which == 0 ? -1 : 0);
            if (which == 1)
                out.writeCount(-1);
        }
        QvModbusConfig target;
        QvDataStream badIn(&bad);
        badIn >> target;
        EXPECT_TRUE(badIn.hasError());
        EXPECT_EQ(
            badIn.errorString(), which == 0 ? "QvDataStream: invalid map size" : "QvDataStream: invalid vector size");
        EXPECT_TRUE(target.params.empty());
    }

    // A parameter cut short empties the whole parameter list that was read.
    QvByteArray cut;
    {
        QvDataStream out(&cut, Qv::WriteOnly);
        out << QvModbusConnetInfo();
        out.writeCount(0);
        out.writeCount(2);
        out << makeParam(1, QvModbusParam::HoldingRegister, QvModbusParam::Int16, QvVariant(short(1)));
    }
    // The count promises two parameters and one was written. The three added bytes let the second
    // one begin but not finish.
    cut.resize(cut.size() + 3);
    QvModbusConfig target;
    QvDataStream cutIn(&cut);
    cutIn >> target;
    EXPECT_TRUE(cutIn.hasError());
    EXPECT_TRUE(target.params.empty());
}

} // namespace

#pragma once

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvVariant.h"
#include "QvModbus/QvModbusClient.h"
#include "QvModbus/QvModbusParam.h"

#include <cstdint>
#include <deque>
#include <map>

// Keeps the typed parameters of one slave current over one client: a first-in first-out queue of
// reads and writes, periodic polls by strategy, and signals for changed and polled values.
class QvModbusMaster : public QvObject
{
public:
    struct Strategy
    {
        QvModbusStrategy strategy;
        int64_t lastPoll = 0;
    };
    struct Command
    {
        enum Kind : int { Read = 0, Write = 1 };
        int kind = Read;
        int addr = 0;
        QvVariant value;
    };

    static constexpr int WorkPeriodMs = 20;

    QvModbusMaster();
    ~QvModbusMaster() override;

    QvSignal<bool> opened{this};
    QvSignal<int> paramChanged{this};
    QvSignal<int> paramUpdated{this};

    void initConn(const QvModbusConnetInfo& info) { m_client->initConn(info); }
    bool setSlave(int slave) { return m_client->setSlave(slave); }
    void setPlcMode(bool on) { m_client->setPlcMode(on); }
    bool isOpen() const { return m_client->isOpen(); }
    bool isBusy() const { return m_client->isBusy(); }
    QvModbusClient* client() const { return m_client; }
    bool open();
    void openAsync();
    void close();

    QvModbusParamMap* map() { return &m_map; }
    QvModbusParam* param(int addr) { return m_map.param(addr); }
    QvVariant paramValue(int addr);

    void readParamAsync(int addr);
    void writeParamAsync(int addr, const QvVariant& value);
    QvVariant readParam(int addr);
    bool writeParam(int addr, const QvVariant& value);

    void setStrategy(int addr, const QvModbusStrategy& strategy);
    void removeStrategy(int addr) { m_strategy.erase(addr); }
    void pauseStrategy() { m_paused = true; }
    void resumeStrategy() { m_paused = false; }

    void onModbusOpen(bool ok) { opened.emit(ok); }
    void onModbusReply(const QvModebusReply& reply);

protected:
    void timerEvent(QvTimerEvent* e) override;

private:
    void dealCommand();
    // Sends the read of a parameter by its table; false when nothing was sent.
    bool sendRead(const QvModbusParam& p);
    // Sends the write of a parameter's value; false when the value cannot be sent as the type.
    bool sendWrite(QvModbusParam& p, const QvVariant& value);
    void startWork();

    QvModbusParamMap m_map;
    QvModbusClient* m_client;
    int m_timer = 0;
    std::map<int, Strategy> m_strategy;
    std::deque<Command> m_commands;
    bool m_paused = false;
};

void modbusMasterSetConfig(QvModbusMaster* master, const QvModbusConfig* config);

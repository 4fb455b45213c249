#pragma once

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvVariant.h"
#include "QvModbus/QvModbusParam.h"
#include "QvModbus/QvModbusServer.h"

// Typed parameters served by a QvModbusServer: laid out in its tables, set and read by the owner,
// refreshed from masters' writes.
class QvModbusSlaver : public QvObject
{
public:
    explicit QvModbusSlaver(QvObject* parent = nullptr);

    QvSignal<int> paramChanged{this};
    QvSignal<int> paramWritten{this};

    void initConn(const QvModbusConnetInfo& info) { m_server->initConn(info); }
    void setSlave(int slave) { m_server->setSlave(slave); }
    QvModbusParamMap* map() { return &m_map; }
    QvModbusServer* server() const { return m_server; }
    bool startServer() { return m_server->start(); }
    void stopServer() { m_server->stop(); }
    bool isStart() const { return m_server->isStart(); }

    void initMapping();
    void writeParam(int addr, const QvVariant& value);
    QvVariant readParam(int addr) const;
    void onMappingRecved(int addr, int count);

private:
    // Puts a parameter's value into its table.
    void store(const QvModbusParam& p);

    QvModbusParamMap m_map;
    QvModbusServer* m_server;
};

void modbusSlaverSetConfig(QvModbusSlaver* slaver, const QvModbusConfig* config);

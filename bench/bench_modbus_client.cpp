// Our Modbus TCP client under load: reads of 10 holding registers from address 0, one request in
// flight, each sent from the previous one's reply. modbus-compare.sh runs it beside pymodbus's own
// client against the same pymodbus slave. Prints requests per second.
// Usage: bench_modbus_client <port> <requests>
#include "QvCore/QvApplication.h"
#include "QvModbus/QvModbusClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <port> <requests>\n", argv[0]);
        return 2;
    }
    const int requests = std::atoi(argv[2]);
    const int warmUp = 100;
    QvApplication app;
    QvModbusConnetInfo info;
    info.type = QvModbusConnetInfo::TcpMaster;
    info.port = std::atoi(argv[1]);
    QvModbusClient client;
    client.initConn(info);
    if (!client.open()) {
        std::fprintf(stderr, "cannot connect: %s\n", client.error().c_str());
        return 1;
    }
    int done = 0;
    int status = 0;
    std::chrono::steady_clock::time_point start;
    connect(&client.finished, [&](const QvModebusReply& reply) {
        if (reply.errorCode != 0 || reply.registers.size() != 10 || reply.registers[0] != 1000) {
            std::fprintf(stderr, "wrong answer to request %d\n", done);
            status = 1;
            app.quit();
            return;
        }
        if (++done == warmUp)
            start = std::chrono::steady_clock::now();
        if (done == warmUp + requests) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%.0f\n", requests / seconds);
            app.quit();
            return;
        }
        client.readRegistersAsync(0, 10);
    });
    client.readRegistersAsync(0, 10);
    app.exec();
    return status;
}

// Both framework sides of bench/run_mqtt_fanout.sh:
//   bench_mqtt_fanout broker PORT                  QvMqttServer on 127.0.0.1:PORT
//   bench_mqtt_fanout drive PORT SECONDS SUBS      SUBS subscribers of one topic and one publisher:
//                                                  batches of 16 QoS 0 messages of 64 bytes, each
//                                                  batch once every subscriber has the last one;
//                                                  prints deliveries per second
// The same driver runs against mosquitto, so only the broker differs between the sides.
#include "QvCore/QvApplication.h"
#include "QvNet/QvMqttClient.h"
#include "QvNet/QvMqttServer.h"
#include "bench/QvBenchClock.h"
#include "tests/common/QvTestLoop.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kBatch = 16;
constexpr int kWaitMs = 60000; // longer than any wait of a working run

int drive(int port, double seconds, int subscribers)
{
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<QvMqttClient>> subs;
    std::vector<uint64_t> got(static_cast<size_t>(subscribers), 0);
    QvMqttSubOpt topic;
    topic.topic = "fan/t";
    for (int i = 0; i < subscribers; ++i) {
        subs.push_back(std::make_unique<QvMqttClient>());
        QvMqttClient* c = subs.back().get();
        connect(&c->messageReceived, [&got, i](const QvMqttMessage&) { ++got[size_t(i)]; });
        QvMqttConnectOpt opt;
        opt.clientId = "sub" + std::to_string(i);
        opt.clean = true;
        c->connectToHost(url, opt);
        if (!c->waitForConnected(kWaitMs))
            return std::fprintf(stderr, "subscriber %d did not connect\n", i), 1;
        c->subscribe(topic);
    }
    QvMqttClient pub;
    QvMqttConnectOpt opt;
    opt.clientId = "pub";
    opt.clean = true;
    pub.connectToHost(url, opt);
    if (!pub.waitForConnected(kWaitMs))
        return std::fprintf(stderr, "publisher did not connect\n"), 1;
    QvMqttPublishOpt message;
    message.topic = "fan/t";
    message.payload = QvByteArray(std::string(64, 'm').data(), 64);
    auto everyoneHas = [&](uint64_t n) {
        for (uint64_t g : got)
            if (g < n)
                return false;
        return true;
    };
    // Until every subscription is in place: the subscriptions are not acknowledged to the client.
    while (!everyoneHas(1)) {
        pub.publish(message);
        pumpUntil([&] { return everyoneHas(1); }, 100);
    }
    for (uint64_t& g : got)
        g = 0;
    const QvBenchClock clock(seconds);
    uint64_t batches = 0;
    while (clock.running()) {
        for (int i = 0; i < kBatch; ++i)
            pub.publish(message);
        ++batches;
        if (!pumpUntil([&] { return everyoneHas(batches * kBatch); }, kWaitMs))
            return std::fprintf(stderr, "deliveries stalled\n"), 1;
    }
    uint64_t deliveries = 0;
    for (uint64_t g : got)
        deliveries += g;
    return clock.report(deliveries);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 3 ? argv[1] : "";
    QvApplication app;
    if (mode == "broker" && argc == 3) {
        QvMqttServer broker;
        if (!broker.listen(std::atoi(argv[2])))
            return std::fprintf(stderr, "cannot listen on port %s\n", argv[2]), 1;
        connect(&broker.newConnection, [&] {
            while (broker.nextPendingConnection()) {}
        });
        return app.exec();
    }
    if (mode == "drive" && argc == 5)
        return drive(std::atoi(argv[2]), std::atof(argv[3]), std::atoi(argv[4]));
    std::fprintf(stderr, "usage: %s broker PORT | drive PORT SECONDS SUBSCRIBERS\n", argv[0]);
    return 2;
}

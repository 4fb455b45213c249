/*
 * Checks the packet factory and the payloads of the handshake, its reply and the echo packet. The
 * factory is one shared instance, so what a test registers stays there for the tests after it; the
 * tests therefore register from kTestTypes up and filter those numbers out when they look at the
 * built-in set. Packets travel as shared pointers, and the last test follows one across threads to
 * see that the object is handed over and not copied.
 */
#include "QvNet/QvNetPack.h"
#include "NetObjectTestSupport.h"
#include "NetPackTestSupport.h"
#include "QvCore/QvDataStream.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvThread.h"
#include "QvNet/QvNetPackManager.h"
#include "tests/common/QvTestBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Numbers the tests register on their own stay above this, away from the system's registry.
constexpr int kTestTypes = 900000;

struct Numbered : QvNetPack
{
    // Fixed, whatever number the class was registered under, so the tests recognise it by
    // dynamic_cast and not by this value.
    int packetType() const override { return kTestTypes; }
};

TEST(QvNetPackManager, CreatesOnlyRegisteredTypesAndANewObjectEachTime)
{
    QvNetPackInit();
    QvNetPackManager* factory = QvNetPackManager::instance();
    for (int type : {0, -1, 4, 10, 1000, 1101})
        EXPECT_EQ(factory->createPack(type), nullptr) << type;
    auto hand = factory->createPack(1);
    ASSERT_NE(dynamic_cast<QvNetPackHand*>(hand.get()), nullptr);
    EXPECT_NE(dynamic_cast<QvNetPackHandRes*>(factory->createPack(2).get()), nullptr);
    EXPECT_NE(dynamic_cast<QvNetPackEcho*>(factory->createPack(3).get()), nullptr);
    // hand still holds the first object, so the new one cannot share its address.
    EXPECT_NE(factory->createPack(1), hand);
    EXPECT_EQ(factory->createPack(3)->packetType(), 3);
}

TEST(QvNetPackManager, InitRegistersTheFrameworkGroupsOnce)
{
    QvNetPackInit(); // the application already ran it
    QvNetPackInit();
    std::vector<int> known;
    // The expected list is ascending, so registeredTypes must return the numbers in order. The
    // filter drops numbers such as 900001, left by other tests in the same process.
    for (int type : QvNetPackManager::instance()->registeredTypes())
        if (type < kTestTypes)
            known.push_back(type);
    // 11 to 13: the tunnel's packets, which the library registers beside the network layer's.
    EXPECT_EQ(known, (std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9, 11, 12, 13}));
    EXPECT_EQ(QvNetPackManager::s_maxPackSize, 10485760);
}

TEST(QvNetPackManager, ASecondRegistrationReplacesTheCreator)
{
    QvNetPackManager* factory = QvNetPackManager::instance();
    factory->registPack<QvNetPackEcho>(kTestTypes + 1);
    EXPECT_NE(dynamic_cast<QvNetPackEcho*>(factory->createPack(kTestTypes + 1).get()), nullptr);
    factory->registPack<Numbered>(kTestTypes + 1);
    EXPECT_NE(dynamic_cast<Numbered*>(factory->createPack(kTestTypes + 1).get()), nullptr);
}

TEST(QvNetPackManager, RegistrationInOneThreadLeavesLookupsElsewhereIntact)
{
    QvNetPackManager* factory = QvNetPackManager::instance();
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    std::thread registrar([&] {
        for (int i = 0; i < 5000; ++i)
            factory->registPack<Numbered>(kTestTypes + 10 + i);
        // Set after the last registration; the readers loop until they see it, so their joins
        // below depend on it.
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            // The handshake type must be found and 4 must be missing at each lookup, however far
            // the registrar has come; either failure counts as a miss.
            while (!done)
                if (!factory->createPack(QvNetPackHand::Type) || factory->createPack(4))
                    ++misses;
        });
    registrar.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(misses, 0);
    EXPECT_NE(factory->createPack(kTestTypes + 10 + 4999), nullptr);
}

TEST(QvNetPack, PayloadsAreTheirStringsOrNothing)
{
    QvNetPackHand hand;
    EXPECT_EQ(qvTestHex(payloadOf(hand)), "00000000");
    hand.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    QvByteArray bytes = payloadOf(hand);
    ASSERT_EQ(bytes.size(), 40);
    // 0x24 is 36, the length of the UUID text; with its 4 length bytes the payload is 40.
    EXPECT_EQ(qvTestHex(bytes.left(4)), "24000000");
    QvNetPackHand back;
    QvDataStream in(&bytes);
    back.loadFromStream(in);
    EXPECT_EQ(back.uuid, hand.uuid);

    EXPECT_EQ(payloadOf(QvNetPackHandRes()).size(), 0);
    QvNetPackEcho echo;
    echo.text = "回声";
    QvByteArray echoBytes = payloadOf(echo);
    QvNetPackEcho echoBack;
    QvDataStream echoIn(&echoBytes);
    echoBack.loadFromStream(echoIn);
    EXPECT_EQ(echoBack.text, "回声");
}

TEST(QvNetPack, APacketQueuedToAnotherThreadIsTheSameObject)
{
    QvThread worker;
    worker.start();
    QvObject owner;
    QvSignal<std::shared_ptr<QvNetPack>> received(&owner);
    auto* receiver = new QvObject;
    receiver->moveToThread(&worker);
    std::atomic<const QvNetPack*> seen{nullptr};
    // Only the address is stored. The local pack keeps the object alive until the comparison, so
    // an equal address means the same object.
    connect(&received, receiver, [&](std::shared_ptr<QvNetPack> pack) { seen = pack.get(); });
    auto pack = std::make_shared<QvNetPackEcho>();
    received.emit(pack);
    EXPECT_TRUE(pumpUntil([&] { return seen.load() != nullptr; }));
    EXPECT_EQ(seen.load(), pack.get());
    std::atomic<bool> gone{false};
    runOnObject(receiver, [&] {
        delete receiver;
        gone = true;
    });
    // The deletion is waited for before quit, so the receiver is gone while its thread still runs
    // and before the variables its slot refers to leave scope.
    EXPECT_TRUE(pumpUntil([&] { return gone.load(); }));
    worker.quit();
    worker.wait();
}

} // namespace

/*
 * Turns the node packets into streams and back, and tells the packet factory which class belongs
 * to which type number. Each save and load pair lists the same fields in the same order, and that
 * order is the wire format: the methods write no field names, so a field added or moved on one
 * side alone shifts everything the peer reads after it. QvAgentNodePacketInit makes the types
 * known to the factory through one template and one once flag.
 */
#include "binary/qvworker/QvAgentNodePacket.h"

#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetPackManager.h"

#include <mutex>

namespace {

// The hello and the cancel carry the same two texts: one writer and one reader serve both.
void saveTwoTexts(QvDataStream& stream, const std::string& first, const std::string& second)
{
    stream << first << second;
}

// The caller must pass the members in the order its saver used: identity before version for the
// hello, runId before session for the cancel. Both are strings, so a swap would compile and
// silently exchange them.
void loadTwoTexts(QvDataStream& stream, std::string& first, std::string& second) { stream >> first >> second; }

// Shared by all calls of QvAgentNodePacketInit in the process, whatever thread they come from.
std::once_flag nodePacksOnce;

// The comma fold makes one registPack call per class, left to right, each with that class's own
// Type. A new packet class joins by being added to the list in QvAgentNodePacketInit.
template <typename... Packs>
void registerNodePackTypes()
{
    QvNetPackManager* factory = QvNetPackManager::instance();
    (factory->registPack<Packs>(Packs::Type), ...);
}

} // namespace

void QvNodePackHello::saveToStream(QvDataStream& stream) const { saveTwoTexts(stream, identity, version); }

void QvNodePackHello::loadFromStream(QvDataStream& stream) { loadTwoTexts(stream, identity, version); }

void QvNodePackHelloAck::saveToStream(QvDataStream& stream) const
{
    stream << ok << error << nodeName << extra << rootDir << shell;
}

void QvNodePackHelloAck::loadFromStream(QvDataStream& stream)
{
    stream >> ok >> error >> nodeName >> extra >> rootDir >> shell;
}

void QvNodePackExec::saveToStream(QvDataStream& stream) const
{
    // The flag stands before the session on the wire.
    stream << runId << command << cwd << timeoutMs << background << session;
}

void QvNodePackExec::loadFromStream(QvDataStream& stream)
{
    // Takes background before session, against the order of declaration in the class; following
    // the header here would read the flag out of the session's bytes.
    stream >> runId >> command >> cwd >> timeoutMs >> background >> session;
}

void QvNodePackExecResult::saveToStream(QvDataStream& stream) const
{
    stream << runId << ok << exitCode << timedOut << durationMs << cwd << output << error << backgroundStarted;
}

void QvNodePackExecResult::loadFromStream(QvDataStream& stream)
{
    stream >> runId >> ok >> exitCode >> timedOut >> durationMs >> cwd >> output >> error >> backgroundStarted;
}

void QvNodePackExecCancel::saveToStream(QvDataStream& stream) const { saveTwoTexts(stream, runId, session); }

void QvNodePackExecCancel::loadFromStream(QvDataStream& stream) { loadTwoTexts(stream, runId, session); }

void QvNodePackTermQuery::saveToStream(QvDataStream& stream) const { stream << runId << intArg << textArg << flagArg; }

void QvNodePackTermQuery::loadFromStream(QvDataStream& stream) { stream >> runId >> intArg >> textArg >> flagArg; }

void QvNodePackTermQueryResult::saveToStream(QvDataStream& stream) const
{
    stream << runId << ok << running << flag2 << flag3 << flag4 << intValue << value1 << value2 << value3 << value4
           << text << error;
}

void QvNodePackTermQueryResult::loadFromStream(QvDataStream& stream)
{
    // The five flags share a type, and so do the four 64-bit values, so the compiler would not
    // notice a swap among them. Keep this chain in step with the save above.
    stream >> runId >> ok >> running >> flag2 >> flag3 >> flag4 >> intValue >> value1 >> value2 >> value3 >> value4
        >> text >> error;
}

void QvNodePackPing::saveToStream(QvDataStream& stream) const { stream << identity; }

void QvNodePackPing::loadFromStream(QvDataStream& stream) { stream >> identity; }

void QvNodePackPong::saveToStream(QvDataStream& stream) const { stream << value; }

void QvNodePackPong::loadFromStream(QvDataStream& stream) { stream >> value; }

void QvNodePackSess::saveToStream(QvDataStream& stream) const { stream << reqId << action << session << cwd; }

void QvNodePackSess::loadFromStream(QvDataStream& stream) { stream >> reqId >> action >> session >> cwd; }

void QvNodePackSessResult::saveToStream(QvDataStream& stream) const
{
    stream << reqId << ok << error << extra << result;
}

void QvNodePackSessResult::loadFromStream(QvDataStream& stream) { stream >> reqId >> ok >> error >> extra >> result; }

void QvAgentNodePacketInit()
{
    // Concurrent first calls wait here until the registration is done, and later calls return at
    // once. If the lambda threw, the flag would stay unset and the next call would try again.
    std::call_once(nodePacksOnce, [] {
        registerNodePackTypes<QvNodePackHello, QvNodePackHelloAck, QvNodePackExec, QvNodePackExecResult,
            QvNodePackExecCancel, QvNodePackTermQuery, QvNodePackTermQueryResult, QvNodePackPing, QvNodePackPong,
            QvNodePackSess, QvNodePackSessResult>();
    });
}

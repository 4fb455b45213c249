/*
 * Turns the file transfer packets into payload bytes and back, and makes their types known to the
 * packet factory. The order of the fields in a saveToStream is the wire format: its loadFromStream
 * reads the same order, and a change must be made to both and at both ends of the connection.
 */
#include "QvNet/QvNetPackFile.h"

#include "QvCore/QvDataStream.h"
#include "QvNet/QvNetFileTrans.h"
#include "QvNet/QvNetPackManager.h"

void QvNetPackFileOperatorReq::saveToStream(QvDataStream& stream) const
{
    stream << op << taskId << path << names << kinds;
}

void QvNetPackFileOperatorReq::loadFromStream(QvDataStream& stream)
{
    stream >> op >> taskId >> path >> names >> kinds;
}

void QvNetPackFileOperatorRes::saveToStream(QvDataStream& stream) const
{
    stream << taskId << ok << peerTaskId << message << names << kinds;
}

void QvNetPackFileOperatorRes::loadFromStream(QvDataStream& stream)
{
    stream >> taskId >> ok >> peerTaskId >> message >> names >> kinds;
}

void QvNetPackFileReq::saveToStream(QvDataStream& stream) const
{
    stream << taskId << peerTaskId << fileIndex << offset;
}

void QvNetPackFileReq::loadFromStream(QvDataStream& stream) { stream >> taskId >> peerTaskId >> fileIndex >> offset; }

void QvNetPackFileRes::saveToStream(QvDataStream& stream) const
{
    // The block stands in the middle of the payload, so this layout does not fit saveHead, which
    // hands back an array written last.
    stream << taskId << peerTaskId << data << fileIndex << fileSize;
}

void QvNetPackFileRes::loadFromStream(QvDataStream& stream)
{
    stream >> taskId >> peerTaskId >> data >> fileIndex >> fileSize;
}

void QvNetPackFileResult::saveToStream(QvDataStream& stream) const { stream << peerTaskId << ok; }

void QvNetPackFileResult::loadFromStream(QvDataStream& stream) { stream >> peerTaskId >> ok; }

void QvNetFileTrans::registPack()
{
    // Until these entries exist createPack returns null for types 5 to 9, and cutFrom treats such
    // a frame as a protocol error.
    QvNetPackManager* manager = QvNetPackManager::instance();
    manager->registPack<QvNetPackFileOperatorReq>(QvNetPackFileOperatorReq::Type);
    manager->registPack<QvNetPackFileOperatorRes>(QvNetPackFileOperatorRes::Type);
    manager->registPack<QvNetPackFileReq>(QvNetPackFileReq::Type);
    manager->registPack<QvNetPackFileRes>(QvNetPackFileRes::Type);
    manager->registPack<QvNetPackFileResult>(QvNetPackFileResult::Type);
}

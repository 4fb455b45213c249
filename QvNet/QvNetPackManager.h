#pragma once
// The process-wide packet factory: packet type number to creator. Registrations and lookups may
// run at the same time in different threads.

#include "QvCore/QvMutex.h"
#include "QvNet/QvNetPack.h"

#include <map>
#include <memory>
#include <vector>

using QvNetPackCreator = QvNetPack* (*)();

template <typename T>
QvNetPack* QvNetPackCreate()
{
    return new T;
}

class QvNetPackManager
{
public:
    // Largest frame in bytes, header included, written or accepted; assigned, if at all, at start.
    static int s_maxPackSize;

    static QvNetPackManager* instance();

    // A second registration under the same number replaces the creator.
    template <typename T>
    void registPack(int type)
    {
        registCreator(type, &QvNetPackCreate<T>);
    }
    void registCreator(int type, QvNetPackCreator creator);
    // A new packet of the class registered under type; null when none is.
    std::shared_ptr<QvNetPack> createPack(int type) const;
    std::vector<int> registeredTypes() const;

private:
    QvNetPackManager() = default;

    mutable QvReadWriteLock m_lock;
    std::map<int, QvNetPackCreator> m_creators;
};

/*
 * Maps packet type numbers to creators under a read-write lock, so that received frames can be
 * turned into objects of the right class.
 */
#include "QvNet/QvNetPackManager.h"

int QvNetPackManager::s_maxPackSize = 10485760;

QvNetPackManager* QvNetPackManager::instance()
{
    static QvNetPackManager factory;
    return &factory;
}

void QvNetPackManager::registCreator(int type, QvNetPackCreator creator)
{
    QvWriteLocker lock(&m_lock);
    m_creators[type] = creator;
}

std::shared_ptr<QvNetPack> QvNetPackManager::createPack(int type) const
{
    QvNetPackCreator creator = nullptr;
    {
        QvReadLocker lock(&m_lock);
        auto it = m_creators.find(type);
        if (it == m_creators.end())
            return nullptr;
        // Copied out so that the packet's constructor runs after the lock is released and holds up
        // no registration.
        creator = it->second;
    }
    return std::shared_ptr<QvNetPack>(creator());
}

std::vector<int> QvNetPackManager::registeredTypes() const
{
    QvReadLocker lock(&m_lock);
    std::vector<int> types;
    for (const auto& entry : m_creators)
        types.push_back(entry.first);
    return types;
}

/*
 * Issues increasing type ids from one shared register, under its mutex.
 */
#include "QvCore/QvMeta.h"

QvMetaRegister* QvMetaRegister::instance()
{
    static QvMetaRegister reg;
    return &reg;
}

int QvMetaRegister::genId()
{
    QvMutexLocker locker(&m_mutex);
    return m_nextId++;
}

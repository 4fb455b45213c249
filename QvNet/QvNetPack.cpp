#include "QvNet/QvNetPack.h"

#include <mutex>

template class QvMeta<std::shared_ptr<QvNetPack>>;

namespace {
std::once_flag packInitOnce;
// The packet factory and its framework packet types hook in here.
void registerFrameworkPacks() {}
}

void QvNetPackInit()
{
    std::call_once(packInitOnce, registerFrameworkPacks);
}

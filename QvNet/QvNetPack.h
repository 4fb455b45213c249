#pragma once

#include <memory>

#include "QvCore/QvMeta.h"

// The abstract packet of the packet protocol; packets travel as std::shared_ptr<QvNetPack>.
class QvNetPack
{
public:
    virtual ~QvNetPack() = default;
    virtual int packetType() const = 0;
};

// Packets ride queued signals inside variants; the id has no stream form.
QV_DECLARE_METATYPE(std::shared_ptr<QvNetPack>, 16)
extern template class QvMeta<std::shared_ptr<QvNetPack>>;

// Registers the framework's own packet types, once per process.
void QvNetPackInit();

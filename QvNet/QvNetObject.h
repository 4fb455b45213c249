#pragma once

#include "QvCore/QvObject.h"

// The base class of the network objects.
class QvNetObject : public QvObject
{
    QV_META_DECLARE

public:
    explicit QvNetObject(QvObject* parent = nullptr) : QvObject(parent) {}
};

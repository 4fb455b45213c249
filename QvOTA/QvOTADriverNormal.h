#pragma once

#include "QvCore/QvObject.h"
#include "QvOTA/QvOTADriver.h"

// The default update driver for a program installed in a directory.
class QvOTADriverNormal : public QvOTADriver, public QvObject
{
    QV_META_DECLARE

public:
    QvOTADriverNormal() : QvObject(nullptr) {}
};

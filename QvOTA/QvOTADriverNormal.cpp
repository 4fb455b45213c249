#include "QvOTA/QvOTADriverNormal.h"

QV_META_DEFINE(QvOTADriverNormal, QvObject);

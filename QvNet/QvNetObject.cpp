#include "QvNet/QvNetObject.h"

QV_META_DEFINE(QvNetObject, QvObject);

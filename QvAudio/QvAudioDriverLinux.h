#pragma once

#include "QvAudio/QvAudioDriver.h"

// The default ALSA backend; it opens no device until a stream asks for one.
class QvAudioDriverLinux : public QvAudioDriver
{};

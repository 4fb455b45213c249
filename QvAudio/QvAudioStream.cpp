/*
 * Passes the calls of capture and playback streams, and the requests for device lists, on to the
 * audio driver. A stream gets its backend object once, in its constructor, and keeps it for life,
 * while the lists are asked of the driver again at each call. Both destructors close the backend
 * before they delete it.
 */
#include "QvAudio/QvAudioDriver.h"
#include "QvAudio/QvAudioInput.h"
#include "QvAudio/QvAudioOutput.h"

std::vector<QvAudioDeviceInfo> QvAudioDeviceInfo::inputList() { return QvAudioDriver::instance()->audioInputList(); }

std::vector<QvAudioDeviceInfo> QvAudioDeviceInfo::outputList() { return QvAudioDriver::instance()->audioOutputList(); }

QvAudioInput::QvAudioInput(QvObject* parent) : QvObject(parent), dataReady(this)
{
    m_impl = QvAudioDriver::instance()->createInput(this);
}

QvAudioInput::~QvAudioInput()
{
    close();
    delete m_impl; // before the base deletes the children, so that the backend closes on a whole stream
}

bool QvAudioInput::open()
{
    const std::vector<QvAudioDeviceInfo> devices = QvAudioDeviceInfo::inputList();
    // The emptiness test must come first: front() on an empty vector is undefined.
    return !devices.empty() && m_impl->open(devices.front());
}

bool QvAudioInput::open(QvAudioDeviceInfo info) { return m_impl->open(info); }

void QvAudioInput::close() { m_impl->close(); }

QvAudioOutput::QvAudioOutput(QvObject* parent) : QvObject(parent), playFinished(this)
{
    m_impl = QvAudioDriver::instance()->createOutput(this);
}

QvAudioOutput::~QvAudioOutput()
{
    // A close can end a playback run, so it has to happen while playFinished is still alive.
    close();
    delete m_impl;
}

bool QvAudioOutput::open()
{
    const std::vector<QvAudioDeviceInfo> devices = QvAudioDeviceInfo::outputList();
    return !devices.empty() && m_impl->open(devices.front());
}

bool QvAudioOutput::open(QvAudioDeviceInfo info) { return m_impl->open(info); }

void QvAudioOutput::close() { m_impl->close(); }

void QvAudioOutput::reset() { m_impl->reset(); }

bool QvAudioOutput::write(const QvByteArray& data) { return m_impl->write(data); }

#pragma once

#include "QvCamera/QvCameraDriver.h"
#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"
#include "QvCore/QvTimer.h"

#include <string>

// The front end of one camera over the installed camera driver: single captures, and streaming on a timer.
class QvCamera : public QvObject
{
public:
    explicit QvCamera(QvObject* parent = nullptr);
    ~QvCamera() override;

    bool open(const QvCameraDriver::Config& config);
    bool open() { return open(m_config); }
    void close();
    bool isOpen() const { return m_open; }

    // fps below 1 streams at 10 frames a second.
    bool start(int fps);
    void stop();
    bool isStreaming() const { return m_streaming; }
    int fps() const { return m_fps; }

    bool capture(QvCameraFrame& frame);
    bool setResolution(int width, int height);
    QvCameraDriver::Resolutions supportedResolutions() const;

    QvSignal<QvCameraFrame> frameReady;
    QvSignal<const std::string&> errorOccurred;

private:
    void onTimer();

    bool m_open = false;
    bool m_streaming = false;
    int m_fps = 10;
    QvTimer* m_timer;
    QvCameraDriver::Config m_config;
};

/*
 * Runs one camera through the installed driver, which is looked up again at each use because the
 * program may remove or replace it. A camera has to be opened before it can capture or stream.
 * Streaming is a timer that takes one capture per tick and emits either the frame or an error.
 */
#include "QvCamera/QvCamera.h"

#include "QvCore/QvDriver.h"

std::unique_ptr<QvCameraDriver>& QvCameraDriver::slot()
{
    static auto* installed = new std::unique_ptr<QvCameraDriver>();
    return *installed;
}

void QvCameraDriver::setInstance(QvCameraDriver* driver)
{
    qvInstallDriver(slot(), driver, "QvCameraDriver instance already set, replacing old driver");
}

int QvCameraFrame::bytesPerPixel() const
{
    switch (format) {
    case RGB565:
    case YUV422: return 2;
    case RGB888: return 3;
    case Grayscale: return 1;
    default: return 0;
    }
}

void QvCameraFrame::alloc(int w, int h, Format f)
{
    width = w;
    height = h;
    format = f;
    // The format member must be set by now, since bytesPerPixel() reads it: 320 x 240 in RGB565
    // takes 153600 bytes.
    data.alloc(w * h * (f == JPEG ? 1 : bytesPerPixel()));
}

QvCamera::QvCamera(QvObject* parent)
    : QvObject(parent), frameReady(this), errorOccurred(this), m_timer(new QvTimer(this))
{
    connect(&m_timer->timeout, this, &QvCamera::onTimer);
}

QvCamera::~QvCamera() { close(); }

bool QvCamera::open(const QvCameraDriver::Config& config)
{
    // A camera already open keeps its configuration; the new one is ignored until close().
    if (m_open)
        return true;
    QvCameraDriver* driver = QvCameraDriver::instance();
    if (!driver) {
        errorOccurred.emit("QvCamera: no camera driver installed");
        return false;
    }
    m_config = config;
    if (!driver->open(config)) {
        errorOccurred.emit("QvCamera: driver init failed");
        return false;
    }
    m_open = true;
    return true;
}

void QvCamera::close()
{
    stop();
    if (!m_open)
        return;
    if (QvCameraDriver* driver = QvCameraDriver::instance())
        driver->close();
    m_open = false;
}

bool QvCamera::start(int fps)
{
    if (!m_open)
        return false;
    // The running rate stays as it is; to change it, call stop() first.
    if (m_streaming)
        return true;
    if (fps < 1)
        fps = 10;
    m_fps = fps;
    // Whole milliseconds, rounded down: 30 frames a second give a 33 ms interval.
    m_timer->start(1000 / fps);
    m_streaming = true;
    return true;
}

void QvCamera::stop()
{
    m_timer->stop();
    m_streaming = false;
}

bool QvCamera::capture(QvCameraFrame& frame)
{
    QvCameraDriver* driver = QvCameraDriver::instance();
    return m_open && driver && driver->capture(frame);
}

bool QvCamera::setResolution(int width, int height)
{
    QvCameraDriver* driver = QvCameraDriver::instance();
    return m_open && driver && driver->setResolution(width, height);
}

QvCameraDriver::Resolutions QvCamera::supportedResolutions() const
{
    QvCameraDriver* driver = QvCameraDriver::instance();
    return driver ? driver->supportedResolutions() : QvCameraDriver::Resolutions{};
}

void QvCamera::onTimer()
{
    // Copies share pixel bytes, so each tick starts with a new frame. A failed capture does not
    // stop the timer.
    QvCameraFrame frame;
    if (capture(frame))
        frameReady.emit(frame);
    else
        errorOccurred.emit("QvCamera: capture failed");
}

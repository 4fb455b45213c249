#pragma once

#include "QvCore/QvSharedBuffer.h"

#include <memory>
#include <utility>
#include <vector>

// One image; copies share the pixel bytes.
class QvCameraFrame
{
public:
    enum Format : int { RGB565 = 0, RGB888 = 1, Grayscale = 2, JPEG = 3, YUV422 = 4 };

    QvCameraFrame() = default;

    // 0 for JPEG (compressed) and for a value outside the enumeration.
    int bytesPerPixel() const;
    // Room for the pixels; a JPEG frame gets one byte per pixel.
    void alloc(int width, int height, Format format);

    int width = 0;
    int height = 0;
    Format format = RGB565;
    QvSharedBuffer data;
};

// The camera backend, one installed instance; the program installs and removes it.
class QvCameraDriver
{
public:
    // A camera module on a parallel pixel bus with a two-wire control bus; pins are -1 when not connected.
    struct Config
    {
        int pinPowerDown = 32;
        int pinReset = -1;
        int pinMasterClock = 0;
        int pinControlData = 26;
        int pinControlClock = 27;
        int pinD7 = 35;
        int pinD6 = 34;
        int pinD5 = 39;
        int pinD4 = 36;
        int pinD3 = 21;
        int pinD2 = 19;
        int pinD1 = 18;
        int pinD0 = 5;
        int pinVsync = 25;
        int pinHref = 23;
        int pinPixelClock = 22;
        int masterClockHz = 20000000;
        int width = 320;
        int height = 240;
        int pixelFormat = QvCameraFrame::RGB565;
        int jpegQuality = 12;
        int frameBufferCount = 2;
    };
    using Resolutions = std::vector<std::pair<int, int>>;

    virtual ~QvCameraDriver() = default;

    virtual bool open(const Config& config) = 0;
    virtual void close() = 0;
    // A driver-specific sensor register; the library itself never calls it.
    virtual bool setRegister(int, int) { return false; }
    virtual bool setResolution(int width, int height) = 0;
    virtual Resolutions supportedResolutions() = 0;
    virtual bool capture(QvCameraFrame& frame) = 0;

    static QvCameraDriver* instance() { return slot().get(); }
    // Deletes a replaced driver, with a warning when another one takes its place.
    static void setInstance(QvCameraDriver* driver);
    // Forgets the installed driver without deleting it.
    static void clearInstance() { (void)slot().release(); }

private:
    // Never destroyed: a driver the program left installed is not deleted at exit, after the
    // application it may still use is gone.
    static std::unique_ptr<QvCameraDriver>& slot();
};

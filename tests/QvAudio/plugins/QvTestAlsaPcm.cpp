// A sound device for the ALSA backend's tests (an ALSA external "ioplug" PCM of type qvtest). Its
// pointer moves on with the monotonic clock as a card's does, so a program that feeds or reads too
// late gets an under-run or an overrun. Settings of the PCM's configuration, each a file path:
//   file     playback: the frames the pointer has passed are appended here (frames that a stop or a
//            prepare discards were never played and are not); capture ignores it
//   control  read at every pointer query, then emptied; one command a line:
//              xrun            report an XRUN now; a playback device first plays all it holds, as
//                              when the program was late
//              fail-prepare N  the next N prepares fail with EIO
//   log      one line per event: start, stop, xrun, prepare, prepare-failed
// Captured samples are the device's frame number since open, little-endian, so a gap in the
// numbers shows the frames an overrun lost.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>

namespace {

uint64_t nowMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

struct Device
{
    snd_pcm_ioplug_t io{};
    std::string playedPath, controlPath, logPath;
    int pollFd = -1;
    uint64_t openedAt = nowMicroseconds();
    uint64_t startedAt = 0;
    bool running = false;
    bool xrunAsked = false; // by the control file, reported at the next running pointer query
    bool inXrun = false; // reported, until the next prepare
    int failPrepares = 0;
    // Frames since the last prepare: passed by the pointer, and written or read by the program.
    uint64_t hw = 0, transferred = 0;
    std::string held; // playback: written and not yet played
    uint64_t origin = 0; // capture: the device frame number of the first frame since the start

    ~Device()
    {
        if (pollFd >= 0)
            ::close(pollFd);
    }

    size_t frameBytes() const { return size_t(snd_pcm_format_physical_width(io.format)) / 8 * io.channels; }
    uint64_t framesSince(uint64_t t) const { return (nowMicroseconds() - t) * io.rate / 1000000u; }

    void note(const char* event) const
    {
        if (std::FILE* f = std::fopen(logPath.c_str(), "a")) {
            std::fprintf(f, "%s\n", event);
            std::fclose(f);
        }
    }

    void readCommands()
    {
        std::FILE* f = std::fopen(controlPath.c_str(), "r+");
        if (!f)
            return;
        std::string text;
        char chunk[256];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            text.append(chunk, n);
        std::fclose(f);
        if (text.empty())
            return;
        if (std::FILE* empty = std::fopen(controlPath.c_str(), "w"))
            std::fclose(empty);
        std::istringstream lines(text);
        for (std::string word; lines >> word;) {
            if (word == "xrun")
                xrunAsked = true;
            else if (word == "fail-prepare")
                lines >> failPrepares;
        }
    }

    // Plays n frames of what is held: they go to the played file.
    void play(uint64_t n)
    {
        const size_t bytes = size_t(n) * frameBytes();
        if (std::FILE* f = std::fopen(playedPath.c_str(), "ab")) {
            std::fwrite(held.data(), 1, bytes, f);
            std::fclose(f);
        }
        held.erase(0, bytes);
        hw += n;
    }

    snd_pcm_sframes_t reportXrun()
    {
        xrunAsked = false;
        inXrun = true;
        note("xrun");
        return -EPIPE;
    }

    snd_pcm_sframes_t pointer()
    {
        readCommands();
        if (inXrun)
            return -EPIPE;
        if (!running)
            return snd_pcm_sframes_t(hw % io.buffer_size);
        const uint64_t due = framesSince(startedAt);
        if (io.stream == SND_PCM_STREAM_PLAYBACK) {
            // A card under-runs once it has played all it was given.
            if (xrunAsked || due >= transferred) {
                play(transferred - hw);
                return reportXrun();
            }
            play(due - hw);
        } else {
            // A card overruns once its buffer is full.
            if (xrunAsked || due - transferred >= io.buffer_size)
                return reportXrun();
            hw = due;
        }
        return snd_pcm_sframes_t(hw % io.buffer_size);
    }

    snd_pcm_sframes_t transfer(const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
    {
        char* frames = static_cast<char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
        const size_t bytes = size_t(size) * frameBytes();
        if (io.stream == SND_PCM_STREAM_PLAYBACK) {
            held.append(frames, bytes);
        } else {
            const size_t sampleBytes = size_t(snd_pcm_format_physical_width(io.format)) / 8;
            for (size_t i = 0; i < bytes; ++i) {
                const uint64_t frame = origin + transferred + i / frameBytes();
                frames[i] = char(frame >> (8 * (i % sampleBytes)));
            }
        }
        transferred += size;
        return snd_pcm_sframes_t(size);
    }

    int start()
    {
        note("start");
        running = true;
        startedAt = nowMicroseconds();
        origin = framesSince(openedAt);
        return 0;
    }

    int stop()
    {
        note("stop");
        running = false;
        held.clear();
        return 0;
    }

    int prepare()
    {
        note("prepare");
        if (failPrepares > 0) {
            --failPrepares;
            note("prepare-failed");
            return -EIO;
        }
        running = inXrun = false;
        hw = transferred = 0;
        held.clear();
        return 0;
    }
};

Device* deviceOf(snd_pcm_ioplug_t* io) { return static_cast<Device*>(io->private_data); }

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = [](snd_pcm_ioplug_t* io) { return deviceOf(io)->start(); };
    c.stop = [](snd_pcm_ioplug_t* io) { return deviceOf(io)->stop(); };
    c.pointer = [](snd_pcm_ioplug_t* io) { return deviceOf(io)->pointer(); };
    c.transfer = [](snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                     snd_pcm_uframes_t size) { return deviceOf(io)->transfer(areas, offset, size); };
    c.prepare = [](snd_pcm_ioplug_t* io) { return deviceOf(io)->prepare(); };
    c.close = [](snd_pcm_ioplug_t* io) {
        delete deviceOf(io);
        return 0;
    };
    return c;
}();

int setConstraints(snd_pcm_ioplug_t* io)
{
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {
        SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, accesses)) < 0
        || (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 64 * 1024)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0
        || (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1024 * 1024)) < 0)
        return err;
    return 0;
}

} // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(qvtest)
{
    (void)root;
    auto device = std::make_unique<Device>();
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* entry = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(entry, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        const char* value = nullptr;
        std::string* setting = key == "file" ? &device->playedPath
            : key == "control"               ? &device->controlPath
            : key == "log"                   ? &device->logPath
                                             : nullptr;
        if (!setting || snd_config_get_string(entry, &value) < 0) {
            SNDERR("qvtest: unknown or non-string field %s", id);
            return -EINVAL;
        }
        *setting = value;
    }
    // Always ready: the backend never waits, and a wait would spin until the clock moves on.
    device->pollFd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    if (device->pollFd < 0)
        return -errno;
    snd_pcm_ioplug_t* io = &device->io;
    io->version = SND_PCM_IOPLUG_VERSION;
    io->name = "qvtest";
    io->callback = &callbacks;
    io->private_data = device.get();
    io->poll_fd = device->pollFd;
    io->poll_events = stream == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN;
    int err = snd_pcm_ioplug_create(io, name, stream, mode);
    if (err < 0)
        return err;
    Device* owned = device.release(); // the close callback deletes it from now on
    if ((err = setConstraints(io)) < 0) {
        snd_pcm_ioplug_delete(io);
        return err;
    }
    *pcmp = owned->io.pcm;
    return 0;
}

SND_PCM_PLUGIN_SYMBOL(qvtest)
}

/*
 * Runs serial ports through Linux terminal devices, with one state and one reader thread for each
 * open port name. open configures the device and starts the thread, which waits on the device and
 * on a wake pipe and passes incoming bytes to the port. close stops and joins that thread before
 * the descriptors go away. m_mutex guards the map of states, and the operations on an open port
 * hold it while they use the descriptor; the reader works without it.
 */
#include "QvSerialPort/QvSerialDriverLinux.h"

#include "QvCore/QvDebug.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

// The kernel's termios2 (exact line speeds); glibc's termios.h does not declare it.
struct termios2
{
    // The kernel fills and reads this struct by its memory layout, and its size is part of the
    // TCGETS2 and TCSETS2 request numbers. Neither the order, the types nor the array length may
    // change.
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed;
    speed_t c_ospeed;
};
namespace {

// The flag of a rate given in numbers, as the kernel's own headers name it.
#ifdef BOTHER
constexpr tcflag_t kBaudOther = BOTHER;
#else
constexpr tcflag_t kBaudOther = 0010000;
#endif

// How long a reader whose device hung up waits before it looks at the device again.
constexpr int HangUpRetryMs = 200;

// Any value other than five, six or seven bits gives eight.
tcflag_t charSize(int bits)
{
    switch (bits) {
    case QvSerialPort::Data5: return CS5;
    case QvSerialPort::Data6: return CS6;
    case QvSerialPort::Data7: return CS7;
    default: return CS8;
    }
}

// A rate missing from the table, such as 250000, gives B38400 as a stopgap; in configure,
// setExactSpeed then sets the real number.
speed_t speedConstant(int rate)
{
    static const std::pair<int, speed_t> table[] = {{0, B0}, {50, B50}, {75, B75}, {110, B110}, {134, B134},
        {150, B150}, {200, B200}, {300, B300}, {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800},
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
        {460800, B460800}, {500000, B500000}, {576000, B576000}, {921600, B921600}, {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
        {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& [r, speed] : table) {
        if (r == rate)
            return speed;
    }
    return B38400;
}

void applyDataBits(termios& t, int bits)
{
    // The size is a field of several bits, so it is cleared first: CS7 put over CS8 would still
    // read as CS8.
    t.c_cflag &= ~tcflag_t(CSIZE);
    t.c_cflag |= charSize(bits);
}

// CMSPAR makes the parity bit constant: 1 with PARODD (mark), 0 without it (space). An unknown
// value leaves parity off.
void applyParity(termios& t, int parity)
{
    t.c_cflag &= ~tcflag_t(PARENB | PARODD | CMSPAR);
    switch (parity) {
    case QvSerialPort::EvenParity: t.c_cflag |= PARENB; break;
    case QvSerialPort::OddParity: t.c_cflag |= PARENB | PARODD; break;
    case QvSerialPort::SpaceParity: t.c_cflag |= PARENB | CMSPAR; break;
    case QvSerialPort::MarkParity: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    default: break;
    }
}

void applyStopBits(termios& t, int bits)
{
    // termios has a single flag for more than one stop bit, so one and a half and two set the same
    // thing.
    if (bits == QvSerialPort::TwoStop || bits == QvSerialPort::OneAndHalfStop)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~tcflag_t(CSTOPB);
}

// Both kinds are cleared first, so a change from software to hardware control leaves no XON/XOFF
// handling behind.
void applyFlowControl(termios& t, int flow)
{
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    t.c_cflag &= ~tcflag_t(CRTSCTS);
    if (flow == QvSerialPort::HardwareFlowControl)
        t.c_cflag |= CRTSCTS;
    else if (flow == QvSerialPort::SoftwareFlowControl)
        t.c_iflag |= IXON | IXOFF;
}

// Reads the current settings first so that only the speed changes. With kBaudOther in the CBAUD
// field the kernel takes c_ispeed and c_ospeed as plain numbers, so 250000 works without a
// constant of its own.
bool setExactSpeed(int fd, int rate)
{
    termios2 t2{};
    if (ioctl(fd, TCGETS2, &t2) != 0)
        return false;
    t2.c_cflag &= ~tcflag_t(CBAUD);
    t2.c_cflag |= kBaudOther;
    t2.c_ispeed = speed_t(rate);
    t2.c_ospeed = speed_t(rate);
    return ioctl(fd, TCSETS2, &t2) == 0;
}

// The line settings of the port's current values; false when the device refuses them.
bool configure(int fd, const QvSerialPort* port)
{
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return false;
    // Must come before the port's own settings, because raw mode itself selects eight bits and
    // turns parity off.
    cfmakeraw(&t);
    // CLOCAL ignores the carrier line, so a device without modem signals works; CREAD enables the
    // receiver.
    t.c_cflag |= CLOCAL | CREAD;
    applyDataBits(t, port->dataBits());
    const speed_t speed = speedConstant(port->baudRate());
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    applyParity(t, port->parity());
    applyStopBits(t, port->stopBits());
    applyFlowControl(t, port->flowControl());
    // VTIME counts tenths of a second: with VMIN 0, a blocking read would give up after 0.2 s
    // without data.
    t.c_cc[VTIME] = 2;
    t.c_cc[VMIN] = 0;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        return false;
    // Comes last, since tcsetattr has just written the speed from the table.
    return setExactSpeed(fd, port->baudRate());
}

// True when the name starts with a listed prefix: "ttyUSB0" matches, "tty1" does not.
bool hasPortPrefix(const std::string& name)
{
    static const char* const prefixes[] = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "ttyO", "rfcomm", "ttyPS"};
    for (const char* prefix : prefixes) {
        if (name.rfind(prefix, 0) == 0)
            return true;
    }
    return false;
}

// Closed entries become -1, so a second call does nothing.
void closeWake(QvSerialDriverLinux::PortState* state)
{
    for (int& fd : state->wake) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

} // namespace

// The names are copied first because close takes m_mutex itself and erases from m_ports, which
// would break the loop over the map. The temporary port only carries the name, which is all that
// close uses.
QvSerialDriverLinux::~QvSerialDriverLinux()
{
    std::vector<std::string> names;
    {
        QvMutexLocker lock(&m_mutex);
        for (const auto& entry : m_ports)
            names.push_back(entry.first);
    }
    for (const std::string& name : names) {
        QvSerialPort port(name);
        close(&port);
    }
}

std::vector<QvSerialPortInfo> QvSerialDriverLinux::availablePorts() { return portsIn("/dev"); }

// Only the entry names come from dir; the returned paths start with "/dev/" whatever dir is. The
// order is that of readdir, and a directory that cannot be opened gives an empty list.
std::vector<QvSerialPortInfo> QvSerialDriverLinux::portsIn(const std::string& dir)
{
    std::vector<QvSerialPortInfo> ports;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return ports;
    while (dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (hasPortPrefix(name))
            ports.push_back({"/dev/" + name, "/dev/" + name, "Serial Port"});
    }
    closedir(d);
    return ports;
}

std::string QvSerialDriverLinux::devicePath(const std::string& name)
{
    return name.rfind("/dev/", 0) == 0 ? name : "/dev/" + name;
}

// Accepts one name directly below /dev or /dev/pts, such as "/dev/ttyUSB0" or "/dev/pts/3". A
// further slash is refused, so "/dev/serial/by-id/x" does not pass, and neither does a name
// containing "..".
bool QvSerialDriverLinux::isAcceptedPath(const std::string& path)
{
    if (path.rfind("/dev/", 0) != 0)
        return false;
    std::string rest = path.substr(5);
    if (rest.rfind("pts/", 0) == 0)
        rest = rest.substr(4);
    return !rest.empty() && rest != "." && rest.find('/') == std::string::npos && rest.find("..") == std::string::npos;
}

// The caller must hold m_mutex, and the pointer may be used only while it does; close can remove
// the state afterwards.
QvSerialDriverLinux::PortState* QvSerialDriverLinux::stateOf(const std::string& name)
{
    auto it = m_ports.find(name);
    return it == m_ports.end() ? nullptr : it->second.get();
}

bool QvSerialDriverLinux::open(QvSerialPort* port)
{
    const std::string path = devicePath(port->portName());
    if (!isAcceptedPath(path)) {
        qvWarning() << "QvSerialDriverLinux: open" << path << "refused: not a device name below /dev";
        return false;
    }
    // O_NOCTTY keeps the device from becoming the process's controlling terminal. O_NONBLOCK keeps
    // open from waiting for a carrier, as CLOCAL is not set yet, and makes later reads and writes
    // return at once.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        qvWarning() << "QvSerialDriverLinux: open" << path << "failed, errno=" << errno;
        return false;
    }
    if (!isatty(fd)) {
        qvWarning() << "QvSerialDriverLinux: open" << path << "refused: not a terminal device";
        ::close(fd);
        return false;
    }
    auto state = std::make_unique<PortState>();
    if (!configure(fd, port) || pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeWake(state.get());
        ::close(fd);
        return false;
    }
    // Drops bytes that were queued before the new settings applied.
    tcflush(fd, TCIOFLUSH);
    QvMutexLocker lock(&m_mutex);
    if (stateOf(port->portName())) {
        // One state and one reader per name: a second open of an open name is refused.
        qvWarning() << "QvSerialDriverLinux: open" << path << "refused: the port is open already";
        closeWake(state.get());
        ::close(fd);
        return false;
    }
    // The state lives on the heap, so this pointer stays valid when ownership moves into the map.
    // The descriptor is set before the thread starts, because the reader uses it without the lock.
    PortState* s = state.get();
    s->fd = fd;
    s->open = true;
    m_ports[port->portName()] = std::move(state);
    // The thread keeps the port pointer, so the port object must live until close has joined the
    // thread.
    s->reader = std::thread(readThread, this, port, s);
    return true;
}

void QvSerialDriverLinux::readThread(QvSerialDriverLinux*, QvSerialPort* port, PortState* state)
{
    pthread_setname_np(pthread_self(), "QvSerialRead");
    char buf[256];
    bool hungUp = false;
    while (!state->stop) {
        // After a hang-up the device reports readiness for ever: only the wake channel is watched
        // then, until the retry time has passed.
        pollfd fds[2] = {{state->wake[0], POLLIN, 0}, {state->fd, POLLIN, 0}};
        // Without a hang-up the wait has no time limit, so n is 0 only after the 200 ms retry
        // wait.
        const int n = poll(fds, hungUp ? 1 : 2, hungUp ? HangUpRetryMs : -1);
        if (n < 0) {
            // A failing poll returns at once; the pause keeps the loop from spinning.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(HangUpRetryMs));
            continue;
        }
        if (fds[0].revents)
            continue; // the loop's test ends the thread once stop is set
        if (n == 0) {
            hungUp = false; // the retry time has passed: look at the device again
            continue;
        }
        // Data is read before a hang-up is considered, so bytes that arrived ahead of it are still
        // delivered. End of file, a read error other than EAGAIN or EINTR, or an event without
        // POLLIN counts as a hang-up.
        if (fds[1].revents & POLLIN) {
            const ssize_t got = ::read(state->fd, buf, sizeof buf);
            if (got > 0) {
                // Runs on the reader thread with m_mutex free, so the port may call write from
                // here.
                port->onDataReceived(QvByteArray(buf, int(got)));
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
        }
        hungUp = true;
    }
}

// Must not be called from onDataReceived: the reader thread would then have to join itself.
// Closing a name that is not open does nothing.
void QvSerialDriverLinux::close(QvSerialPort* port)
{
    std::unique_ptr<PortState> state;
    {
        QvMutexLocker lock(&m_mutex);
        auto it = m_ports.find(port->portName());
        if (it == m_ports.end())
            return;
        // Taken out of the map at once: the other operations find no descriptor that is about to close.
        state = std::move(it->second);
        m_ports.erase(it);
    }
    // stop is set before the wake byte is written, so the woken reader sees it and leaves its
    // loop. The descriptors are closed only after the join, since a freed number could be reused
    // while the reader still polls it. The lock is already released, so a reader waiting for it in
    // a callback can finish.
    state->stop = true;
    const char wake = 1;
    [[maybe_unused]] ssize_t written = ::write(state->wake[1], &wake, 1);
    if (state->reader.joinable())
        state->reader.join();
    if (state->fd >= 0)
        ::close(state->fd);
    state->fd = -1;
    closeWake(state.get());
}

bool QvSerialDriverLinux::isOpen(QvSerialPort* port)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    return s && s->fd >= 0 && s->open;
}

// Returns -1 when no data is waiting as well as on errors, since the descriptor does not block.
// The reader thread takes from the same input, so each byte reaches only one of the two.
int QvSerialDriverLinux::read(QvSerialPort* port, char* data, int maxLen)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    if (!s || s->fd < 0 || maxLen < 1)
        return -1;
    const ssize_t n = ::read(s->fd, data, size_t(maxLen));
    return n < 0 ? -1 : int(n);
}

// May accept only part of the data: if 1000 of 4096 bytes are taken, the caller has to send the
// other 3096 again. A full output queue and an error both give 0.
int QvSerialDriverLinux::write(QvSerialPort* port, const char* data, int len)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    if (!s || s->fd < 0 || len < 1)
        return 0;
    const ssize_t n = ::write(s->fd, data, size_t(len));
    return n < 0 ? 0 : int(n);
}

bool QvSerialDriverLinux::setBaudRate(QvSerialPort* port, int rate)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    return s && s->fd >= 0 && setExactSpeed(s->fd, rate);
}

// Reads the settings, lets change edit them and writes them back under one lock, so two setters at
// once cannot undo each other's change. It fails when the port is not open.
template <class Change>
bool QvSerialDriverLinux::changeTermios(QvSerialPort* port, Change change)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    termios t{};
    if (!s || s->fd < 0 || tcgetattr(s->fd, &t) != 0)
        return false;
    change(t);
    return tcsetattr(s->fd, TCSANOW, &t) == 0;
}

// Changes only the open device. A port that is not open gets its values from configure, at the
// next open.
bool QvSerialDriverLinux::setDataBits(QvSerialPort* port, QvSerialPort::DataBits bits)
{
    return changeTermios(port, [bits](termios& t) { applyDataBits(t, bits); });
}

bool QvSerialDriverLinux::setParity(QvSerialPort* port, QvSerialPort::Parity parity)
{
    return changeTermios(port, [parity](termios& t) { applyParity(t, parity); });
}

bool QvSerialDriverLinux::setStopBits(QvSerialPort* port, QvSerialPort::StopBits bits)
{
    return changeTermios(port, [bits](termios& t) { applyStopBits(t, bits); });
}

bool QvSerialDriverLinux::setFlowControl(QvSerialPort* port, QvSerialPort::FlowControl flow)
{
    return changeTermios(port, [flow](termios& t) { applyFlowControl(t, flow); });
}

// Reads all modem lines and writes them back with one changed, so switching RTS off leaves DTR as
// it was.
bool QvSerialDriverLinux::setModemBit(QvSerialPort* port, int bit, bool on)
{
    QvMutexLocker lock(&m_mutex);
    PortState* s = stateOf(port->portName());
    int bits = 0;
    if (!s || s->fd < 0 || ioctl(s->fd, TIOCMGET, &bits) != 0)
        return false;
    bits = on ? (bits | bit) : (bits & ~bit);
    return ioctl(s->fd, TIOCMSET, &bits) == 0;
}

bool QvSerialDriverLinux::setDtr(QvSerialPort* port, bool on) { return setModemBit(port, TIOCM_DTR, on); }

bool QvSerialDriverLinux::setRts(QvSerialPort* port, bool on) { return setModemBit(port, TIOCM_RTS, on); }

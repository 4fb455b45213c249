/*
 * Runs a thread that polls standard input and a wake pipe side by side, cuts the bytes into lines
 * and emits them converted from the local encoding to UTF-8. start() makes the pipe before the
 * thread; stop() clears the running flag, writes to the pipe, joins the thread and only then
 * closes the pipe. While the thread runs, m_pending is touched by readLine() alone, so it needs no
 * lock.
 */
#include "QvCore/QvConsoleInput.h"

#include "QvCore/QvString.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <system_error>
#include <unistd.h>

QvConsoleInput::QvConsoleInput(QvObject* parent) : QvObject(parent) {}

QvConsoleInput::~QvConsoleInput() { stop(); }

bool QvConsoleInput::start()
{
    if (m_running)
        return true;
    m_error.clear();
    if (!openWakePipe()) {
        m_error = std::string("wake pipe: ") + std::strerror(errno);
        closeWakePipe();
        return false;
    }
    // Set before the thread exists: readingLoop() tests the flag first and would leave at once on
    // false.
    m_running = true;
    try {
        m_readerThread = std::thread(&QvConsoleInput::readingLoop, this);
    } catch (const std::system_error& e) {
        m_running = false;
        m_error = std::string("reader thread: ") + e.what();
        closeWakePipe();
        return false;
    }
    return true;
}

void QvConsoleInput::stop()
{
    m_running = false;
    if (m_wake[1] >= 0) {
        const char byte = 1;
        (void)!write(m_wake[1], &byte, 1);
    }
    if (m_readerThread.joinable())
        m_readerThread.join();
    // Closed after the join, because until then the reader may still poll these descriptors.
    closeWakePipe();
}

bool QvConsoleInput::openWakePipe()
{
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_wake[0] = m_wake[1] = -1;
        return false;
    }
    // With standard input closed the pipe would take its number and the reader would read it.
    for (int& fd : m_wake) {
        if (fd > STDERR_FILENO)
            continue;
        // The duplicate gets the lowest free number from 3 up and shares the non-blocking flag;
        // close-on-exec belongs to each descriptor and is asked for anew.
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
        if (fd < 0)
            return false;
    }
    return true;
}

void QvConsoleInput::closeWakePipe()
{
    for (int& fd : m_wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void QvConsoleInput::readingLoop()
{
    std::string line;
    while (m_running) {
        if (!m_prompt.empty()) {
            const std::string text = str_utf8_to_local(m_prompt);
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
        }
        const ReadResult result = readLine(line);
        if (!m_running || result == ReadResult::Woken)
            return;
        if (result == ReadResult::End) {
            inputEnded.emit();
            return;
        }
        line = str_local_to_utf8(line);
        lineRead.emit(line);
    }
}

QvConsoleInput::ReadResult QvConsoleInput::readLine(std::string& line)
{
    for (;;) {
        // Leftover bytes are served before polling: with "ab\ncd\n" pending, this call gives "ab"
        // and the next gives "cd" without a read.
        const size_t newline = m_pending.find('\n');
        if (newline != std::string::npos) {
            line.assign(m_pending, 0, newline);
            m_pending.erase(0, newline + 1);
            return ReadResult::Line;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::End;
        }
        // Tested before standard input, so a stop wins over input that arrived at the same time.
        if (fds[1].revents)
            return ReadResult::Woken;
        if (!fds[0].revents)
            continue;
        char buf[4096];
        // A hang-up without data also gets here; read() then returns 0 and the end is handled
        // below.
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            m_pending.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // The end of input (or a read error): a last line without its newline was still read.
        if (m_pending.empty())
            return ReadResult::End;
        line.swap(m_pending);
        m_pending.clear();
        return ReadResult::Line;
    }
}

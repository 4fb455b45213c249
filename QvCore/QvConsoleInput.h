#pragma once

#include "QvCore/QvObject.h"
#include "QvCore/QvSignal.h"

#include <atomic>
#include <string>
#include <thread>

// Reads standard input line by line on a thread of its own, after an optional prompt, and emits
// every line. stop() returns at once even while a read waits: the reader polls standard input
// together with a wake pipe.
class QvConsoleInput : public QvObject
{
public:
    explicit QvConsoleInput(QvObject* parent = nullptr);
    ~QvConsoleInput() override; // stop()

    // Emitted on the reading thread: queued to a receiver of a framework thread.
    QvSignal<const std::string&> lineRead{this};
    // Emitted once on the reading thread when standard input ends or fails. The reader has
    // ended then, but the input counts as running until stop() (a start() before does nothing).
    QvSignal<> inputEnded{this};

    // Nothing while running. False, with the reason in errorString(), when no thread or wake
    // pipe could be made.
    bool start();
    void stop();
    // Set it while the input is stopped: the reading thread reads it unguarded.
    void setPrompt(const std::string& prompt) { m_prompt = prompt; }
    bool isRunning() const { return m_running; }
    const std::string& errorString() const { return m_error; }

private:
    enum class ReadResult { Line, End, Woken };

    void readingLoop();
    ReadResult readLine(std::string& line);
    bool openWakePipe();
    void closeWakePipe();

    std::atomic<bool> m_running{false};
    std::thread m_readerThread;
    std::string m_prompt;
    std::string m_pending; // bytes read after the last emitted line, kept for the next start
    int m_wake[2] = {-1, -1};
    std::string m_error;
};

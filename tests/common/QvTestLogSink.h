#pragma once

// Records every log record of level Info (or the given level) and above while it lives, and puts
// the log manager back as the sink afterwards. One at a time, on the test's thread.
#include "QvCore/QvLogManager.h"
#include "QvCore/QvLogSink.h"

#include <string>
#include <vector>

class QvTestLogSink
{
public:
    struct Record
    {
        int module;
        int level;
        std::string text;
    };

    explicit QvTestLogSink(int lowest = QvLogLevel::Info)
    {
        lowestLevel() = lowest;
        recorded().clear();
        qvInstallLogSink(&sink());
    }
    ~QvTestLogSink() { QvLogManager::installAsSink(); }
    QvTestLogSink(const QvTestLogSink&) = delete;
    QvTestLogSink& operator=(const QvTestLogSink&) = delete;

    const std::vector<Record>& records() const { return recorded(); }
    // Whether a record holds this text.
    bool holds(const std::string& text) const
    {
        for (const Record& r : recorded())
            if (r.text.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static std::vector<Record>& recorded()
    {
        static std::vector<Record> records;
        return records;
    }
    static int& lowestLevel()
    {
        static int level = QvLogLevel::Info;
        return level;
    }
    static const QvLogSink& sink()
    {
        static const QvLogSink s{[](int module, int level, const std::string& text) {
                                     recorded().push_back({module, level, text});
                                 },
            [] { return lowestLevel(); }};
        return s;
    }
};

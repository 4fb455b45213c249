#pragma once

// A file size limit that makes writes come up short, as on a full disk, for the writer tests.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

// While it lives, writes beyond `bytes` fail with EFBIG as on a full disk.
class QvFileSizeLimit
{
public:
    explicit QvFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~QvFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    QvFileSizeLimit(const QvFileSizeLimit&) = delete;
    QvFileSizeLimit& operator=(const QvFileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = nullptr;
};

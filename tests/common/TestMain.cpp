#include <gtest/gtest.h>

#include "QvCore/QvApplication.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// CTest runs many test processes at once: each gets a scratch directory of its own,
// which gtest's TempDir() then names. Re-executed death-test children inherit their parent's.
std::string makeScratchDirectory()
{
    if (getenv("QV_TEST_SCRATCH"))
        return {};
    std::string pattern = "/tmp/qvtest-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    setenv("TEST_TMPDIR", pattern.c_str(), 1);
    setenv("QV_TEST_SCRATCH", pattern.c_str(), 1);
    return pattern;
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so the child starts clean.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string scratch = makeScratchDirectory();
    const pid_t owner = getpid();
    int rc = 0;
    {
        // The one application object a process may have; every test runs inside it.
        QvApplication app;
        rc = RUN_ALL_TESTS();
    }
    if (!scratch.empty() && getpid() == owner)
        nftw(scratch.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}

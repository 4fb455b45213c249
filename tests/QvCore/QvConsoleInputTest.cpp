#include "tests/common/QvTestTempDir.h"
#include "tests/common/QvTestUtil.h"

#include <gtest/gtest.h>

#include <string>

// The reader runs in a child program (helpers/QvConsoleInputChild) whose standard input is a
// pipe or a pseudo-terminal; what reached its main thread comes back on its standard output.
namespace {

const std::string Child = std::string(QV_TEST_BINARY_DIR) + "/helpers/QvConsoleInputChild";

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Drives the child through a pseudo-terminal with Python's pty module: `steps` is Python code
// with `send(bytes)` and `expect(text)` (which waits, 30 s at most, for the child's output).
std::string throughPty(const QvTestTempDir& dir, const std::string& args, const std::string& steps)
{
    dir.save("pty_driver.py",
        "import os, pty, select, subprocess, sys, time\n"
        "master, slave = pty.openpty()\n"
        "child = subprocess.Popen(['"
            + Child + "'" + args
            + "], stdin=slave, stdout=subprocess.PIPE)\n"
              "os.close(slave)\n"
              "seen = b''\n"
              "def send(data):\n"
              "    os.write(master, data)\n"
              "def expect(text):\n"
              "    global seen\n"
              "    end = time.monotonic() + 30\n"
              "    while text.encode() not in seen:\n"
              "        left = end - time.monotonic()\n"
              "        if left <= 0 or not select.select([child.stdout], [], [], left)[0]:\n"
              "            sys.exit('no ' + text + ' in ' + repr(seen))\n"
              "        chunk = os.read(child.stdout.fileno(), 4096)\n"
              "        if not chunk:\n"
              "            sys.exit('output ended without ' + text + ': ' + repr(seen))\n"
              "        seen += chunk\n"
            + steps
            + "seen += child.stdout.read()\n"
              "child.wait(timeout=30)\n"
              "sys.stdout.write(seen.decode() + 'exit=%d\\n' % child.returncode)\n");
    int status = -1;
    std::string out = qvTestRun("timeout 60 /usr/bin/python3 " + dir.file("pty_driver.py"), &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

} // namespace

TEST(QvConsoleInput, PipedLinesReachTheMainThreadInOrderUntilTheInputEnds)
{
    // An empty line, a carriage return that stays, a last line without its newline.
    const std::string out =
        qvTestRun("printf 'one\\n\\nthree\\r\\nlast' | timeout 60 " + qvTestShellQuote(Child) + "; echo exit=$?");
    EXPECT_EQ(
        out, "line [one] main\nline [] main\nline [three\r] main\nline [last] main\nend running=1\ndone\nexit=0\n");

    // Nothing at all, or standard input closed: the input ends at once, without a line.
    EXPECT_EQ(qvTestRun("timeout 60 " + qvTestShellQuote(Child) + " < /dev/null; echo exit=$?"),
        "end running=1\ndone\nexit=0\n");
    EXPECT_EQ(
        qvTestRun("timeout 60 " + qvTestShellQuote(Child) + " <&-; echo exit=$?"), "end running=1\ndone\nexit=0\n");
}

TEST(QvConsoleInput, PromptIsWrittenBeforeEveryReadWithoutANewline)
{
    const std::string out =
        qvTestRun("printf 'a\\nb\\n' | timeout 60 " + qvTestShellQuote(Child) + " --prompt 'IN> '; echo exit=$?");
    // One prompt before each of the three reads, the last of which meets the end.
    EXPECT_EQ(count(out, "IN> "), 3u) << out;
    EXPECT_EQ(count(out, "IN> \n"), 0u) << out;
    std::string withoutPrompt = out;
    for (size_t at; (at = withoutPrompt.find("IN> ")) != std::string::npos;)
        withoutPrompt.erase(at, 4);
    EXPECT_EQ(withoutPrompt, "line [a] main\nline [b] main\nend running=1\ndone\nexit=0\n");
}

TEST(QvConsoleInput, StopReturnsWhileTheReaderWaitsOnATerminalAndStartReadsAgain)
{
    QvTestTempDir dir;
    // The terminal stays open and silent after the first line: stop() must not wait for input.
    const std::string out = throughPty(dir, ", '--restart'",
        "send(b'first\\n')\n"
        "expect('started')\n"
        "send(b'second\\n')\n"
        "expect('line [second]')\n"
        "send(b'\\x04')\n"
        "expect('done')\n");
    EXPECT_EQ(out, "line [first] main\nstopped running=0\nstarted\nline [second] main\nend running=1\ndone\nexit=0\n");
}

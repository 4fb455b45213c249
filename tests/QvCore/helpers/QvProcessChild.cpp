// Child program for the process tests: runs the steps named on its command
// line in order, for example "out 10 err 5 exit 3".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

// The envcount step walks this array up to its null end entry; POSIX leaves the declaration to the
// program.
extern char** environ;

namespace {

// write() may accept fewer bytes than asked, so the loop goes on from what was taken. A failure
// ends the whole child with status 120, and the remaining steps do not run.
void writeAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            std::exit(120);
        done += size_t(n);
    }
}

// Sends the count in blocks of 65536 bytes: 70000 goes out as 65536 and then 4464. A count of zero
// or less writes nothing.
void writeBytes(int fd, long count, char c)
{
    const std::string block(65536, c);
    for (; count > 0; count -= long(block.size()))
        writeAll(fd, block.substr(0, size_t(std::min<long>(count, long(block.size())))));
}

// opendir() opens a descriptor of its own, which would show up in the list, so it is left out. The
// numbers come in the order readdir() gives them, and the list is empty if the directory cannot be
// opened.
std::string openDescriptors()
{
    std::string list;
    DIR* dir = ::opendir("/proc/self/fd");
    const int own = dir ? ::dirfd(dir) : -1;
    while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        list += std::string(list.empty() ? "" : ",") + entry->d_name;
    }
    if (dir)
        ::closedir(dir);
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string step = argv[i];
        // A missing argument reads as "", which atol and atoi turn into 0. Steps that take an
        // argument advance i past it themselves: in "out 10 err 5", i goes from 1 to 2 in the
        // branch and to 3 in the loop. Unknown words are skipped.
        const char* arg = i + 1 < argc ? argv[i + 1] : "";
        if (step == "out") {
            writeBytes(1, std::atol(arg), 'o');
            ++i;
        } else if (step == "err") {
            writeBytes(2, std::atol(arg), 'e');
            ++i;
        } else if (step == "say") {
            writeAll(1, std::string(arg) + "\n");
            ++i;
        } else if (step == "raw") {
            writeAll(1, arg);
            ++i;
        } else if (step == "closein") {
            ::close(0);
        } else if (step == "exit") {
            return std::atoi(arg);
        } else if (step == "raise") {
            ::raise(std::atoi(arg));
            ++i;
        } else if (step == "sleep") {
            ::usleep(useconds_t(std::atol(arg)) * 1000);
            ++i;
        } else if (step == "echo") {
            // Runs until the input ends, so the steps after it wait for the other side to close
            // its end.
            char buf[65536];
            ssize_t n;
            while ((n = ::read(0, buf, sizeof buf)) > 0)
                writeAll(1, std::string(buf, size_t(n)));
        } else if (step == "pgid") {
            writeAll(1, "pgid=" + std::to_string(::getpgrp()) + " pid=" + std::to_string(::getpid()) + "\n");
        } else if (step == "fds") {
            writeAll(1, "fds=" + openDescriptors() + "\n");
        } else if (step == "env") {
            // A variable set to nothing prints "NAME=", an absent one "NAME=(unset)".
            const char* value = std::getenv(arg);
            writeAll(1, std::string(arg) + "=" + (value ? value : "(unset)") + "\n");
            ++i;
        } else if (step == "envcount") {
            int count = 0;
            for (char** e = environ; *e; ++e)
                ++count;
            writeAll(1, "envcount=" + std::to_string(count) + "\n");
        } else if (step == "cwd") {
            char buf[4096];
            writeAll(1, std::string("cwd=") + (::getcwd(buf, sizeof buf) ? buf : "?") + "\n");
        } else if (step == "sigpipe") {
            struct sigaction current = {};
            ::sigaction(SIGPIPE, nullptr, &current);
            writeAll(1, std::string("sigpipe=") + (current.sa_handler == SIG_IGN ? "ignored" : "default") + "\n");
        } else if (step == "sigmask") {
            sigset_t blocked;
            ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
            std::string list;
            for (int sig = 1; sig < NSIG; ++sig)
                if (::sigismember(&blocked, sig) == 1)
                    list += (list.empty() ? "" : ",") + std::to_string(sig);
            writeAll(1, "sigmask=" + (list.empty() ? std::string("none") : list) + "\n");
        } else if (step == "grandchild") {
            // A grandchild in the same group that outlives this process unless the group is killed.
            const pid_t pid = ::fork();
            // The copy leaves through _exit, so it does not run the remaining steps a second time.
            // While it sleeps it holds the inherited output descriptors open, so a reader of those
            // pipes sees no end yet.
            if (pid == 0) {
                ::usleep(30 * 1000 * 1000);
                ::_exit(0);
            }
            writeAll(1, "grandchild=" + std::to_string(pid) + "\n");
        } else if (step == "touch") {
            if (FILE* f = std::fopen(arg, "w"))
                std::fclose(f);
            ++i;
        }
    }
    return 0;
}

// Stands in for outside programs in the interpreter's tests. The first argument picks the part:
//   args A...     prints each argument on its own line
//   cat           copies standard input to standard output
//   count         prints the number of bytes on standard input
//   status N      exits with N
//   stderr TEXT   prints TEXT to standard error
//   flood         writes to standard output without end
//   hang          sleeps until it is killed
//   env NAME      prints the variable's value, or "unset"
//   write PATH    writes a byte to the file (created or truncated), prints "ok" or the error
//   remove PATH   removes the file, prints "ok" or the error
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i)
            std::printf("%s\n", argv[i]);
        return 0;
    }
    if (mode == "cat" || mode == "count") {
        char buffer[65536];
        size_t total = 0;
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
            total += n;
            if (mode == "cat")
                std::fwrite(buffer, 1, n, stdout);
        }
        if (mode == "count")
            std::printf("%zu\n", total);
        return 0;
    }
    if (mode == "status" && argc > 2)
        return std::atoi(argv[2]);
    if (mode == "stderr" && argc > 2) {
        std::fprintf(stderr, "%s\n", argv[2]);
        return 0;
    }
    if (mode == "flood") {
        static char line[4096];
        std::memset(line, 'y', sizeof line);
        while (std::fwrite(line, 1, sizeof line, stdout) == sizeof line) {}
        return 0;
    }
    if (mode == "hang") {
        while (true)
            pause();
    }
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s\n", value ? value : "unset");
        return 0;
    }
    if ((mode == "write" || mode == "remove") && argc > 2) {
        bool done = false;
        if (mode == "remove") {
            done = ::unlink(argv[2]) == 0;
        } else {
            const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            done = fd >= 0 && ::write(fd, "x", 1) == 1;
            if (fd >= 0)
                ::close(fd);
        }
        std::printf("%s\n", done ? "ok" : std::strerror(errno));
        return done ? 0 : 1;
    }
    return 2;
}

// Child program of the console input tests: reads its standard input with QvConsoleInput and
// prints what reaches the main thread, one line per event:
//   "line [text] main" (or "reader" when the slot ran on the reading thread),
//   "end running=1" when the input ended, then "done" after the loop.
// Options: "--prompt TEXT" sets the prompt; "--restart" stops the input after the first line
// (printing "stopped", while the reader waits for more) and starts it again ("started").
#include "QvCore/QvApplication.h"
#include "QvCore/QvConsoleInput.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// One locked write per line: the reading thread writes its prompt to the same stream.
void say(const std::string& text)
{
    const std::string line = text + "\n";
    flockfile(stdout);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::string prompt;
    bool restart = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--prompt") == 0 && i + 1 < argc)
            prompt = argv[++i];
        else if (std::strcmp(argv[i], "--restart") == 0)
            restart = true;
    }
    QvApplication app;
    const std::thread::id mainThread = std::this_thread::get_id();
    QvObject receiver;
    QvConsoleInput input;
    input.setPrompt(prompt);
    bool restarted = false;
    connect(&input.lineRead, &receiver, [&](const std::string& line) {
        say("line [" + line + "] " + (std::this_thread::get_id() == mainThread ? "main" : "reader"));
        if (restart && !restarted) {
            restarted = true;
            input.stop();
            say(std::string("stopped running=") + (input.isRunning() ? "1" : "0"));
            input.start();
            say("started");
        }
    });
    connect(&input.inputEnded, &receiver, [&] {
        say(std::string("end running=") + (input.isRunning() ? "1" : "0"));
        app.quit();
    });
    // A second start while running starts no second reader.
    if (!input.start() || !input.start())
        return 2;
    app.exec();
    input.stop();
    say("done");
    return 0;
}

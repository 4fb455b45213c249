#pragma once

// No process outlives its command: every program the terminal starts runs below a supervisor
// process of its own, a subreaper, to which every descendant falls back when its parent ends,
// detached or not. When the program ends, or the supervisor is told to stop (SIGTERM, or the death
// of the thread that started it), the supervisor kills every descendant that is left, reaps them
// and exits with the program's status. The supervisor itself stays outside the program's Landlock
// sandbox, so that with signal scoping nothing inside can signal it away.

#include "QvCore/QvProcess.h"

#include <cstdint>

// What one supervised program may use, and where the supervisor reports that it ended the program
// for using more.
struct QvSupervisedLimits
{
    // Processes at once below the supervisor, the program's own included; 0: no limit. Programs
    // run as the worker's own user (often root, whom RLIMIT_NPROC does not hold), so the
    // supervisor counts them itself: when the machine's task count has grown by this much, it
    // counts its descendants, and at the limit it ends them all.
    int processes = 0;
    // The largest file the program and its descendants may write (RLIMIT_FSIZE); 0: no limit.
    uint64_t fileBytes = 0;
    // A pipe's write end the supervisor keeps, writing kProcessLimitHit there before it ends the
    // programs over the process limit; -1: none.
    int reportFd = -1;
    static constexpr char kProcessLimitHit = 'P';
};

// For a QvProcess child launcher (async-signal-safe): turns the calling process into the
// supervisor and starts the program in a new child of it, which runs `exec` once `confinement`
// (a Landlock ruleset descriptor, -1 for none) and the file-size limit are applied there, or
// fails the start through it with an errno value. Returns an errno value when the supervisor
// cannot be set up; never returns in the supervisor. `parentPid` is the caller's process, taken
// before the fork: the supervisor stops the program when the thread that forked it ends, the
// caller's death (kill -9 too) included.
int qvSuperviseChild(
    int confinement, int parentPid, const QvSupervisedLimits& limits, const QvProcess::ChildExec& exec);

// Stops a supervised program with all its descendants: the process id is the supervisor's.
void qvStopSupervised(int supervisorPid);

// Keeps the worker's own /proc entries (environment, memory) from the programs it starts: wipes
// the environment block the process started with (the variables stay, on the heap) and makes it
// undumpable. Once per process; best called before other threads read the environment.
void qvProtectWorkerProcess();

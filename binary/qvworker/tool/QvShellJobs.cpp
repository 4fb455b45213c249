// Background jobs: each runs a copy of the shell on a thread of its own. The shell that started
// them keeps track of them, so a cancel or the deadline of its run stops them, and its
// destruction waits for them.
#include "binary/qvworker/tool/QvShell.h"

#include "QvCore/QvThread.h"

#include <cstdio>
#include <mutex>

// What the starting shell and the job's thread share.
struct QvShell::BackgroundJob
{
    std::unique_ptr<QvTaskThread> thread;
    std::mutex mutex;
    // Released by the job's thread when the tree has run, so the copy dies on that thread.
    std::shared_ptr<QvShell> shell;
    std::atomic<bool> done{false};
};

namespace {

constexpr int kJobPollMs = 10;

QvShellAst::NodePtr deepCopy(const QvShellAst::NodePtr& node)
{
    if (!node)
        return nullptr;
    auto copy = std::make_shared<QvShellAst::Node>(*node);
    for (auto* list : {&copy->commands, &copy->items, &copy->conds, &copy->bodies})
        for (QvShellAst::NodePtr& child : *list)
            child = deepCopy(child);
    copy->elseBody = deepCopy(node->elseBody);
    copy->cond = deepCopy(node->cond);
    copy->body = deepCopy(node->body);
    return copy;
}

} // namespace

std::shared_ptr<QvShell> QvShell::forkForBackground() const
{
    auto copy = std::make_shared<QvShell>();
    copy->cwd = cwd;
    // The job's commands are judged and confined like the line's own.
    copy->policy = policy;
    copy->policy.cwd = cwd;
    copy->vars = vars;
    copy->arrays = arrays;
    copy->pathDirs = pathDirs;
    copy->programPaths = programPaths;
    copy->aliases = aliases;
    copy->functions = functions;
    copy->exportedVars = exportedVars;
    copy->integerVars = integerVars;
    copy->readonlyVars = readonlyVars;
    copy->positional = positional;
    copy->scriptName = scriptName;
    copy->posixMode = posixMode;
    copy->optErrexit = optErrexit;
    copy->optPipefail = optPipefail;
    copy->optNounset = optNounset;
    copy->optNullglob = optNullglob;
    copy->childSetup = childSetup;
    copy->liveJobs = liveJobs;
    copy->timeoutMs = 0;
    copy->maxGatheredBytes = maxGatheredBytes;
    copy->shellPid = shellPid + 1;
    // The job ends with the run that started it: same deadline, and a cancel reaches it too.
    copy->deadlineMs = deadlineMs;
    copy->running = true;
    return copy;
}

void QvShell::pruneBackgroundJobs()
{
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        if ((*it)->done) {
            (*it)->thread->wait();
            it = m_jobs.erase(it);
        } else {
            ++it;
        }
    }
}

void QvShell::cancelBackgroundJobs()
{
    for (const auto& job : m_jobs) {
        std::lock_guard<std::mutex> lock(job->mutex);
        if (job->shell)
            job->shell->cancelled = true;
    }
}

bool QvShell::hasRunningBackgroundJobs() const
{
    for (const auto& job : m_jobs)
        if (!job->done)
            return true;
    return false;
}

void QvShell::waitBackgroundJobs()
{
    cancelBackgroundJobs();
    for (const auto& job : m_jobs)
        job->thread->wait();
    m_jobs.clear();
}

QvShell::StageResult QvShell::builtinWait(const std::vector<std::string>&, const std::string&)
{
    while (hasRunningBackgroundJobs() && !interruptRequested())
        QvThread::msleep(kJobPollMs);
    pruneBackgroundJobs();
    StageResult r;
    r.status = !interruptRequested() ? 0 : cancelled ? 130 : 124;
    return r;
}

QvShell::StageResult QvShell::spawnBackground(const QvShellAst::NodePtr& node)
{
    pruneBackgroundJobs();
    // Every job is a thread: the jobs of one run, nested ones included, share one bound, so that a
    // self-spawning function ends with an error instead of exhausting the process.
    if (liveJobs->fetch_add(1) >= kMaxBackgroundJobs) {
        liveJobs->fetch_sub(1);
        StageResult r;
        r.status = 1;
        r.err = "后台任务太多: 一条命令最多同时运行 " + std::to_string(kMaxBackgroundJobs) + " 个后台任务";
        return r;
    }
    auto job = std::make_shared<BackgroundJob>();
    job->shell = forkForBackground();
    QvShellAst::NodePtr tree = deepCopy(node);
    tree->background = false;
    job->thread = std::make_unique<QvTaskThread>();
    BackgroundJob* raw = job.get();
    job->thread->setTask([raw, tree, live = liveJobs]() {
        std::shared_ptr<QvShell> shell;
        {
            std::lock_guard<std::mutex> lock(raw->mutex);
            shell = raw->shell;
        }
        const StageResult r = shell->runNode(tree);
        if (!r.err.empty()) {
            std::fputs(r.err.c_str(), stderr);
            if (r.err.back() != '\n')
                std::fputc('\n', stderr);
            std::fflush(stderr);
        }
        {
            std::lock_guard<std::mutex> lock(raw->mutex);
            raw->shell.reset();
        }
        shell.reset();
        live->fetch_sub(1);
        raw->done = true;
    });
    {
        // The task takes its shell under this lock, so it waits until the shell is on its thread;
        // a thread that cannot start leaves the shell here, to be dropped with the job.
        std::lock_guard<std::mutex> lock(raw->mutex);
        if (!job->thread->start()) {
            liveJobs->fetch_sub(1);
            StageResult r;
            r.status = 1;
            r.err = "无法启动后台任务: 系统线程不足";
            return r;
        }
        job->shell->moveToThread(job->thread.get());
    }
    m_jobs.push_back(std::move(job));
    return {};
}

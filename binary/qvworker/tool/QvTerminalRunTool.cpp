/*
 * Offers the terminal pool as two tools, one that runs a shell command and one that stops what is
 * running. A run checks its arguments, borrows a terminal and starts the command; a completion
 * later returns the terminal and answers the call. Tools hold a weak reference to the pool and
 * look it up on each use, since it may be destroyed before them. Each borrowed terminal must go
 * back once and each call be answered once, which a flag shared with the completion ensures.
 */
#include "binary/qvworker/tool/QvTerminalRunTool.h"

#include "binary/qvworker/tool/QvTerminalPool.h"
#include "binary/qvworker/tool/QvToolArgs.h"
#include "binary/qvworker/tool/QvVirtualTerminal.h"

namespace {

// The same number is written out in the tool's description and in the note about small limits;
// change them together.
constexpr int kDefaultRunTimeoutMs = 120000;
// Below this a time limit is taken for a mistake (seconds meant) and the default is used.
constexpr int kSmallestTimeoutMs = 1000;

} // namespace

QvTerminalToolBase::QvTerminalToolBase(const std::string&, QvTerminalPool* pool)
{
    if (pool)
        m_pool = pool->weakRef();
}

// The shared pointer holds the pool's address, not the pool, so locking it does not keep the pool
// alive. Use the result at once and do not store it.
QvTerminalPool* QvTerminalToolBase::pool() const
{
    const std::shared_ptr<QvTerminalPool*> pool = m_pool.lock();
    return pool ? *pool : nullptr;
}

// On null the call has already been answered with a failure, so the caller just returns.
QvTerminalPool* QvTerminalToolBase::poolFor(const ToolCall& call)
{
    QvTerminalPool* terminals = pool();
    if (!terminals)
        finish(call, false, "终端池未初始化");
    return terminals;
}

QvTerminalRunTool::QvTerminalRunTool(QvTerminalPool* pool) : QvTerminalToolBase("terminal_run", pool)
{
    ToolDefine define;
    define.name = "terminal_run";
    define.description =
        "在沙箱终端执行一条 shell 命令(本地单用户终端)。\n⭐ **执行是无状态的**: 每条命令都从工作区根开始, `cd` "
        "只对**这一条**有效(下一条又回根), `export` / 变量 / 函数 / alias "
        "同样过不到下一条。要进子目录就在同一条命令里写 "
        "`cd 子目录 && ...`;要带环境变量就写 `VAR=x cmd`。\n⭐ **并发**: 多条命令可以同时跑, 每条各自占一台终端; "
        "到并发上限会直接报忙。\n长任务用 timeout_ms 控制(到点强杀); "
        "命令一旦跑起来就停不了,所以别把不会自己退出的东西放前台(要起服务用 `&`, 但它之后也停不掉)。";
    // These names must match the ones call() reads from the arguments.
    define.parameters = {
        makeParam("command", ParamString, "要执行的命令"),
        makeParam("timeout_ms", ParamNumber, "超时毫秒(默认 120000; 到点强杀)"),
    };
    define.required = {"command"};
    setToolDefine(define);
}

void QvTerminalRunTool::call(const ToolCall& call)
{
    QvTerminalPool* terminals = poolFor(call);
    if (!terminals)
        return;
    QvToolArgs args(call.args);
    const std::string command = args.text("command");
    // A null time limit counts as 0, like the JSON library reads it.
    const bool timeoutGiven = call.args.isObject() && call.args.isMember("timeout_ms");
    int timeoutMs = args.number("timeout_ms", timeoutGiven ? 0 : kDefaultRunTimeoutMs);
    if (!args.error().empty()) {
        finish(call, false, args.error());
        return;
    }
    if (command.empty()) {
        finish(call, false, "command 不能为空");
        return;
    }
    std::string note;
    // A timeout_ms of 30 runs with 120000 and the answer says so. A missing one got the default
    // above and adds no note.
    if (timeoutMs < kSmallestTimeoutMs) {
        note = "\n[提示] timeout_ms=" + std::to_string(timeoutMs) + " 太小, 已按 120000 ms 处理";
        timeoutMs = kDefaultRunTimeoutMs;
    }
    std::string error;
    QvVirtualTerminal* terminal = terminals->acquire(std::string(), error);
    if (!terminal) {
        finish(call, false, error.empty() ? std::string("拿不到终端") : error);
        return;
    }
    // The tool and the pool may be gone when the completion comes; it then answers nobody.
    auto answered = std::make_shared<bool>(false);
    QvObjectPointer self = guardPointer();
    std::weak_ptr<QvTerminalPool*> poolRef = terminals->weakRef();
    // Captures by value because it may run long after call() has returned. `this` is touched only
    // after `self` shows the tool still exists.
    auto completion = [this, self, poolRef, call, terminal, note, answered](
                          bool ok, const std::string& output, const std::string& failure) {
        if (*answered)
            return;
        *answered = true;
        // Done even if the tool is gone, or the terminal would stay lent. If the pool is gone it
        // has destroyed the terminal, so the pointer must not be used.
        if (const std::shared_ptr<QvTerminalPool*> owner = poolRef.lock())
            (*owner)->release(terminal);
        std::string text = output;
        if (!failure.empty()) {
            // Puts the status text on a line of its own: output "a" with a failure gives "a", a
            // line break, then the marked failure.
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            // A successful run's status text is only a note.
            text += (ok ? "" : "[错误] ") + failure;
        }
        if (text.empty() && ok)
            text = "(无输出)";
        text += note;
        if (self)
            finish(call, ok, text);
    };
    const QvResult<void> started = terminal->run(command, timeoutMs, completion);
    // A run that did not start may not call the completion, so its work is done here. Setting the
    // flag first keeps a late completion from releasing the terminal twice.
    if (started.isError() && !*answered) {
        *answered = true;
        terminals->release(terminal);
        finish(call, false, started.errorMessage());
    }
}

// Ignores its argument and cancels the commands of all lent terminals, not just one call's.
void QvTerminalRunTool::cancel(const std::string&)
{
    if (QvTerminalPool* terminals = pool())
        terminals->cancelAll();
}

QvTerminalCancelTool::QvTerminalCancelTool(QvTerminalPool* pool) : QvTerminalToolBase("terminal_cancel", pool)
{
    ToolDefine define;
    define.name = "terminal_cancel";
    define.description =
        "停掉正在跑的命令(并发时**一起停**所有在跑的, 不需要参数)。\n`cmd &` 起的后台进程不在前台任务里, "
        "要停它用 `kill <pid>`。";
    setToolDefine(define);
}

void QvTerminalCancelTool::call(const ToolCall& call)
{
    QvTerminalPool* terminals = poolFor(call);
    if (!terminals)
        return;
    // Counts the terminals that accepted the cancel. Zero is answered as a failure, so the caller
    // learns that nothing was running.
    const int cancelled = terminals->cancelAll();
    if (cancelled > 0)
        finish(call, true, "已请求停止 " + std::to_string(cancelled) + " 条命令 —— 下一次分片检查时杀掉进程");
    else
        finish(call, false, "当前没有在跑的命令");
}

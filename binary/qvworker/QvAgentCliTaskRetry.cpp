// How a task object classifies the errors of its turns and retries them on the same conversation.
#include "QvCore/QvDebug.h"
#include "QvCore/QvString.h"
#include "QvCore/QvTimer.h"
#include "binary/qvworker/QvAgentCliTask.h"
#include "binary/qvworker/QvLogText.h"

#include <cctype>

namespace {

using Mode = QvAgentCliTask::RetryMode;

const char* modeWord(Mode mode)
{
    switch (mode) {
    case Mode::Fix: return "fix";
    case Mode::Continue: return "continue";
    default: return "none";
    }
}

// The status of an "HTTP <status>..." text; 0 when no number follows.
int httpStatusOf(const std::string& text)
{
    int status = 0;
    // Digits are read from index 5, just past "HTTP ", so "HTTP 503: busy" gives 503.
    for (size_t i = 5; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        status = status * 10 + (text[i] - '0');
        // Stops a long run of digits before the int overflows. The value returned is then above
        // 100000, which classifyError treats like a status of 500 or more.
        if (status > 100000)
            break;
    }
    return status;
}

} // namespace

QvAgentCliTask::RetryMode QvAgentCliTask::classifyError(QvAgent::AgentError kind, const std::string& text)
{
    using E = QvAgent::AgentError;
    // The kind alone decides, except for Http, where the text has to supply the status. Continue
    // means that the same work is taken up again, Fix that the model is told to change its
    // approach, None that no retry follows.
    switch (kind) {
    case E::Internal:
    case E::Connect:
    case E::Timeout:
    case E::Tool:
    case E::MaxRound: return Mode::Continue;
    case E::MaxToken:
    case E::Loop: return Mode::Fix;
    case E::Http: {
        if (text.compare(0, 5, "HTTP ") != 0)
            return Mode::Continue;
        const int status = httpStatusOf(text);
        // Of the 4xx statuses only 408, 409, 425 and 429 are retried: "HTTP 404" gives None, "HTTP
        // 429" and "HTTP 502" give Continue. A text without a number counts as status 0 and is
        // retried too.
        if (status <= 399 || status >= 500 || status == 408 || status == 409 || status == 425 || status == 429)
            return Mode::Continue;
        return Mode::None;
    }
    default: return Mode::None;
    }
}

void QvAgentCliTask::onError(const std::string& text)
{
    // Only records and reports the error. The retry itself starts in onFinished, which reads
    // errorSeen, lastError and lastErrorKind after the turn has ended.
    errorSeen.store(true);
    lastError = text;
    lastErrorKind = agent ? int(agent->errorKind()) : 1;
    agentLog("error: " + logSummary(text, 300));
    const Mode mode = classifyError(QvAgent::AgentError(lastErrorKind), text);
    // The same budget test as in onFinished, so the two must change together. Each mode spends its
    // own counter: with maxRetries at 3, transientRetries of 0, 1 and 2 still allow a retry.
    const bool retryable =
        (mode == Mode::Continue && transientRetries < maxRetries) || (mode == Mode::Fix && fixRetries < maxFixRetries);
    Json::Value data(Json::objectValue);
    data["text"] = text;
    data["round"] = verifyRound;
    data["loop_active"] = loopRunning;
    data["code"] = lastErrorKind;
    data["retry"] = mode == Mode::Fix ? fixRetries : transientRetries;
    data["retry_mode"] = modeWord(mode);
    data["retryable"] = retryable;
    data["canceled"] = lastErrorKind == int(QvAgent::AgentError::Cancel);
    pushEvent("error", data);
}

void QvAgentCliTask::onFinished()
{
    // onVerifyDone sets `stopping` around its agent->stop call, so a finish signalled during that
    // stop starts neither a retry nor the normal end of the turn.
    if (!loopRunning || stopping)
        return;
    if (!thinkLogged && !thinkText.empty()) {
        agentLog(logTextLine("think", thinkText));
        thinkLogged = true;
    }
    if (!replyText.empty())
        agentLog(logTextLine("reply", replyText));
    // A turn that was interrupted or ran for compression only goes on to onLoopFinished even after
    // an error, and so does an error whose mode is None or whose budget is spent.
    if (!interrupted && errorSeen.load() && !compressOnly) {
        const Mode mode = classifyError(QvAgent::AgentError(lastErrorKind), lastError);
        if ((mode == Mode::Continue && transientRetries < maxRetries)
            || (mode == Mode::Fix && fixRetries < maxFixRetries)) {
            scheduleErrorRetry(mode);
            return;
        }
    }
    onLoopFinished();
}

void QvAgentCliTask::scheduleErrorRetry(RetryMode mode)
{
    // The run number is kept so that a delayed step can tell whether its run is still the current
    // one.
    const int gen = runGen;
    const bool fix = mode == Mode::Fix;
    // One ahead of the counter, which rises only when the step really runs.
    const int attempt = (fix ? fixRetries : transientRetries) + 1;
    const int limit = fix ? maxFixRetries : maxRetries;
    // The copies must be taken before the reset below: lastError is cleared there, and the step
    // may run much later.
    const std::string error = lastError;
    const auto kind = QvAgent::AgentError(lastErrorKind);
    replyText.clear();
    lastError.clear();
    thinkLogged = false;
    // Must be false before the next turn, or onFinished would take a clean turn for a failed one
    // and retry again.
    errorSeen.store(false);
    Json::Value data(Json::objectValue);
    data["error"] = error;
    data["code"] = int(kind);
    data["mode"] = fix ? "fix" : "continue";
    data["retry"] = attempt;
    data["max_retries"] = limit;
    data["delay_ms"] = retryDelayMs;
    pushEvent("retry", data);
    qvWarning().nospace() << "agent 报错, 第 " << attempt << "/" << limit << (fix ? " 次修正式重试" : " 次自动重试")
                          << "(" << retryDelayMs << "ms 后): " << error;
    auto step = [this, gen, mode, fix, kind, error] {
        // During the delay the loop may have ended, another run may have begun or the agent may be
        // gone. The step then does nothing and no retry is counted.
        if (!loopRunning || runGen != gen || !busy.load() || !agent)
            return;
        (fix ? fixRetries : transientRetries) += 1;
        // Built after the counter has risen, because buildRetryPrompt prints fixRetries as the
        // number of this attempt: the first fix retry reads 1, not 0.
        const std::string prompt = buildRetryPrompt(mode, kind, error);
        agentLog(logTextLine(std::string("input(retry/") + (fix ? "fix" : "transient") + ")", prompt));
        sendTurn(prompt);
    };
    // A delay of 0 or less sends the turn at once, inside this call.
    if (retryDelayMs < 1)
        step();
    else
        QvTimer::singleShot(retryDelayMs, this, step);
}

std::string QvAgentCliTask::buildRetryPrompt(RetryMode mode, QvAgent::AgentError kind, const std::string& text) const
{
    std::string reason = text.empty() ? "(无错误信息)" : text;
    if (reason.size() > 300)
        reason = reason.substr(0, 300) + "…";
    if (mode == Mode::Fix && kind != QvAgent::AgentError::Loop)
        return "上一次请求被服务端拒绝了: " + reason + "\n这是第 " + std::to_string(fixRetries)
            + " 次修正尝试: 原样重发还会被拒, 请换一个做法把当前任务做完 —— 若上一条工具调用的参数不是合法 JSON, "
              "就重新发一个参数合法的调用; 若上下文太长, 不要再整段贴文件/整段贴命令输出, 改用搜索定位到具体行再看; "
              "已经完成的部分不要重复做, 已经确认的结论直接沿用。";
    // Only Loop gets here in Fix mode. The model must hear that it was repeating itself, since a
    // plain request to go on would invite the same calls again.
    if (mode == Mode::Fix)
        return "上一轮被中止了, 原因不是任务失败, 而是检测到你在原地打转:\n" + reason
            + "\n这一轮请**不要再重复**: "
              "不要用完全相同的参数再调用同一个工具(不要重复读同一个文件、不要重复跑同一条命令), "
              "也不要把同样的内容反复写出来。先换做法(换目标/换参数/换工具确认现状), 如果信息其实已经足够, "
              "就直接给出最终结论。";
    return "上一次请求因错误中断: " + reason
        + "\n这是一次自动重试, 请从中断处继续完成当前任务: 已经完成的部分不要重复做, 已经确认的结论直接沿用; "
          "若任务其实已经完成, 直接给出最终结论即可。";
}

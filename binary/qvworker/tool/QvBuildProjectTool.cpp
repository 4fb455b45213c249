/*
 * Starts a build on the host and holds the call until the host's finished signal arrives.
 * m_pending is the single waiting call; it is set only after the build was accepted, so refusals
 * are answered at once and leave nothing waiting.
 */
#include "binary/qvworker/tool/QvBuildProjectTool.h"

QvBuildProjectTool::QvBuildProjectTool()
{
    ToolDefine define;
    define.name = "build";
    define.description = "编译当前工作区的 TS 工程, 等于在工作区执行 tsc";
    setToolDefine(define);
}

void QvBuildProjectTool::call(const ToolCall& call)
{
    ICodeToolHost* const h = host();
    if (!h) {
        finish(call, false, "工具没有绑定宿主，无法打包");
        return;
    }
    QvSignal<bool, const std::string&>* const finished = h->toolBuildFinished();
    if (!finished) {
        finish(call, false, "当前宿主不支持打包/发布");
        return;
    }
    // A call already waiting would otherwise be replaced and never answered.
    if (h->toolIsBuildRunning() || !m_pending.id.empty()) {
        finish(call, false, "已有任务进行中，请等待其完成后再试");
        return;
    }
    // A second connection would run onBuildDone twice for each report.
    if (!m_connected) {
        connect(finished, this, &QvBuildProjectTool::onBuildDone);
        m_connected = true;
    }
    std::string error;
    if (!h->toolBuildProject(error)) {
        finish(call, false, error);
        return;
    }
    m_pending = call;
}

void QvBuildProjectTool::cancel(const std::string& id)
{
    if (!m_pending.id.empty() && id == m_pending.id)
        m_pending = ToolCall();
}

void QvBuildProjectTool::onBuildDone(bool ok, const std::string& text)
{
    if (m_pending.id.empty())
        return;
    // Cleared before finish, so that a call made from within it is not refused as already waiting.
    const ToolCall call = std::move(m_pending);
    m_pending = ToolCall();
    if (ok)
        finish(call, true, "编译通过，运行: 在产物目录跑 `scriptvm`（缺省入口 main.js）。");
    else
        finish(call, false, text);
}

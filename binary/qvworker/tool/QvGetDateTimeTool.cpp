/*
 * Answers with the current time in one of two shapes: the caller's own strftime format, or a JSON
 * object when the trimmed format is empty. The clock is read once per call and broken down as UTC
 * or local time, and the texts are formatted from that one result.
 */
#include "binary/qvworker/tool/QvGetDateTimeTool.h"

#include "QvCore/QvString.h"
#include "binary/qvworker/tool/QvToolArgs.h"

#include <json/json.h>

#include <cstdint>
#include <ctime>

namespace {

// Indexed by tm_wday, in which Sunday is 0.
const char* const kWeekday[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};

// The expansion, or an empty text when it does not fit: strftime leaves the buffer undefined then.
std::string formatTime(const char* format, const std::tm& tm)
{
    char buffer[256] = {};
    const size_t size = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, size);
}

} // namespace

QvGetDateTimeTool::QvGetDateTimeTool()
{
    ToolDefine define;
    define.name = "get_datetime";
    define.description = "获取当前的日期和时间。模型在需要“今天 / 现在 / "
                         "星期几”这类信息时，应优先调用本工具而不是依赖自身训练数据中的时间。默认返回结构化 JSON（含 "
                         "date/time/weekday/timestamp/datetime 字段）；也可传 format 用 strftime 风格字符串（如 "
                         "\"%Y-%m-%d %H:%M:%S\"）自定义输出。utc=true 时返回 UTC 时间而非本地时间。";
    define.parameters = {
        makeParam("format", ParamString,
            "自定义输出格式（strftime 风格，如 \"%Y-%m-%d "
            "%H:%M:%S\"）。留空则返回包含 date/time/weekday/timestamp/datetime 的结构化 JSON。"),
        makeParam("utc", ParamBoolean, "是否返回 UTC 时间而非本地时间，默认 false（本地时间）。"),
    };
    setToolDefine(define);
}

void QvGetDateTimeTool::call(const ToolCall& call)
{
    QvToolArgs args(call.args);
    const bool utc = args.flag("utc", false);
    const std::string format = str_trimmed(args.text("format"));
    if (!args.error().empty())
        return finish(call, false, args.error());

    // One reading for all fields, so date, time and timestamp can't fall on different sides of
    // midnight.
    const std::time_t now = std::time(nullptr);
    std::tm tm = {};
    if (utc)
        gmtime_r(&now, &tm);
    else
        localtime_r(&now, &tm);
    if (!format.empty())
        return finish(call, true, formatTime(format.c_str(), tm));

    Json::Value value(Json::objectValue);
    value["date"] = formatTime("%Y-%m-%d", tm);
    value["time"] = formatTime("%H:%M:%S", tm);
    // The arithmetic keeps the index within 0 to 6 even for a negative value: -1 gives 6.
    value["weekday"] = kWeekday[((tm.tm_wday % 7) + 7) % 7];
    // Counts from the epoch, so it is the same with or without utc; the other fields follow the
    // chosen zone.
    value["timestamp"] = Json::Int64(int64_t(now));
    value["datetime"] = formatTime("%Y-%m-%dT%H:%M:%S", tm);
    finish(call, true, Json::FastWriter().write(value));
}

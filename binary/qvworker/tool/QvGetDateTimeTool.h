#pragma once

// get_datetime: the machine's current date and time, as a small JSON object or formatted with
// strftime, so that the model does not rely on the dates of its training data.
#include "binary/qvworker/tool/QvCodeTool.h"

class QvGetDateTimeTool : public QvCodeTool
{
public:
    QvGetDateTimeTool();

    void call(const ToolCall& call) override;
};

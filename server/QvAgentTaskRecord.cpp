/*
 * Matches whole, case-sensitive names, so an empty or unrecognised state reads as final.
 */
#include "server/QvAgentTaskRecord.h"

bool qvTaskStateActive(const std::string& state)
{
    return state == "TASK_STATE_SUBMITTED" || state == "TASK_STATE_WORKING" || state == "TASK_STATE_INPUT_REQUIRED"
        || state == "TASK_STATE_AUTH_REQUIRED";
}

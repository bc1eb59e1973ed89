// The whole-status functions: a fixed series of queries, each waited for before the next.
#define ORVO_BUILDING_LIBRARY
#define ORVO_POINTER_OUTPUTS

#include "OrvoMotionApi.h"

#include "OrvoApiSupport.h"

namespace {

struct StatusStep {
    uint8_t nCmd, nType, nMotorId;
    int32_t tagMotorStatus::*pField;
};

// The series in its order on the wire, from the table of status values.
constexpr StatusStep kSteps[] = {
#define ORVO_STATUS_QUERY(member, command, type, bank) {command, type, bank, &tagMotorStatus::member},
#include "OrvoParameters.h"
#undef ORVO_STATUS_QUERY
};

bool Wanted(const StatusStep& step, const tagMotorStatus& request) {
    if (step.pField == &tagMotorStatus::nActualSpeed)
        return request.nActualSpeed != 0 || request.nMoving != 0;
    return request.*step.pField != 0;
}

// Runs the wanted steps into result (zeroed first) and returns 100 when every one of them was
// answered with 100, else the result of the first that was not. No step is retried, and a failed
// step does not stop the series.
int RunSeries(int nPortNum, uint8_t nModuleId, const tagMotorStatus* pRequest, tagMotorStatus& result) {
    result = tagMotorStatus{};
    int outcome = orvo::kResultSuccess;
    for (const StatusStep& step : kSteps) {
        if (pRequest && !Wanted(step, *pRequest)) continue;
        int value = 0;  // stays 0 unless a reply with a correct checksum is taken
        const int stepResult =
            g_Cmd.SendCommand(nPortNum, nModuleId, step.nCmd, step.nType, step.nMotorId, 0, value);
        if (stepResult != orvo::kResultSuccess && outcome == orvo::kResultSuccess) outcome = stepResult;
        result.*step.pField = value;
        if (step.pField == &tagMotorStatus::nActualSpeed) result.nMoving = value != 0 ? 1 : 0;
    }
    return outcome;
}

}  // namespace

extern "C" {

int ORVO_CALL ORVOTech_QDRV_GetAllStatus(int nPortNum, unsigned char nModuleId, tagMotorStatus* moStatus) {
    if (!moStatus) return orvo::kResultOutOfRange;
    return RunSeries(nPortNum, nModuleId, nullptr, *moStatus);
}

int ORVO_CALL ORVOTech_QDRV_GetAllStatus2(int nPortNum, unsigned char nModuleId,
                                          const tagMotorStatus* moReqField, tagMotorStatus* moRetStatus) {
    if (!moReqField || !moRetStatus) return orvo::kResultOutOfRange;
    const tagMotorStatus request = *moReqField;  // read whole before the result, which may be the same record
    return RunSeries(nPortNum, nModuleId, &request, *moRetStatus);
}

}  // extern "C"

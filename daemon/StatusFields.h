// The whole-status record's fields by the names the tools use, from the one table of names.
#pragma once

#include <cstdint>
#include <vector>

#include "OrvoMotionApi.h"

namespace orvod {

struct StatusField {
    const char* name;
    int32_t tagMotorStatus::*member;
    const char* unit;  // "steps", "steps/s", "mA", or "" where the module gives none
    const char* meaning;
};

inline const std::vector<StatusField>& StatusFields() {
    static const std::vector<StatusField> fields = {
#define ORVO_STATUS_VALUE(name, member, unit, meaning) {#name, &tagMotorStatus::member, unit, meaning},
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
    };
    return fields;
}

}  // namespace orvod

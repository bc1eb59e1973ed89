// The whole-status record's fields by the names the tools use, from the one table of names.
#pragma once

#include <cstdint>
#include <vector>

#include "OrvoMotionApi.h"

namespace orvod {

struct StatusField {
    const char* name;
    int32_t tagMotorStatus::*member;
};

inline const std::vector<StatusField>& StatusFields() {
    static const std::vector<StatusField> fields = {
#define ORVO_STATUS_FIELD(name, member, meaning) {#name, &tagMotorStatus::member},
#include "OrvoParameters.h"
#undef ORVO_STATUS_FIELD
    };
    return fields;
}

}  // namespace orvod

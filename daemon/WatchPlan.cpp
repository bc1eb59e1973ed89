/*
 * Turns value names into the frames that read them, and splits a bus's exchange budget into
 * sampling rates. The lookups expand OrvoParameters.h under a different macro each time, so names,
 * members and queries come from one table. A watch checks its names with WatchFieldFrame, derives
 * a budget from BusExchangesPerSecond, and lets GrantRates fill in the rates.
 */
#include "WatchPlan.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "ModuleFrames.h"

namespace orvod {

namespace {

struct StatusQuery {
    const char* member;
    uint8_t command, type, bank;
};

// Joins a status value to its query by the member's spelling; null when no query reads that
// member.
const StatusQuery* QueryOf(const char* member) {
    static const StatusQuery queries[] = {
#define ORVO_STATUS_QUERY(member, command, type, bank) {#member, command, type, bank},
#include "OrvoParameters.h"
#undef ORVO_STATUS_QUERY
    };
    for (const StatusQuery& query : queries) {
        if (std::strcmp(query.member, member) == 0) return &query;
    }
    return nullptr;
}

struct NamedValue {
    const char* name;
    const char* member;
};

struct NamedParameter {
    const char* name;
    bool global;
    int number;
};

// The table's bank word is pasted onto this prefix, so a bank other than AXIS or GLOBAL does not
// compile.
#define ORVO_BANK_IS_GLOBAL_AXIS false
#define ORVO_BANK_IS_GLOBAL_GLOBAL true

}  // namespace

double BusExchangesPerSecond(int nBaud) {
    if (nBaud <= 0) return 0;
    const double bits = 2.0 * ORVO_FRAME_SIZE * 10.0;
    return 1.0 / (bits / nBaud + 0.0005);
}

std::optional<Frame> WatchFieldFrame(const std::string& name, uint8_t nModuleId) {
    // A status value reads as the whole-status series reads it; any other name is a parameter.
    static const NamedValue values[] = {
#define ORVO_STATUS_VALUE(name, member, unit, meaning) {#name, #member},
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
    };
    for (const NamedValue& value : values) {
        if (name != value.name) continue;
        const StatusQuery* query = QueryOf(value.member);
        // Without a query the name is still tried as a parameter below.
        if (query) return MakeFrame(nModuleId, query->command, query->type, query->bank, 0);
    }
    static const NamedParameter parameters[] = {
#define ORVO_PARAMETER(bank, name, number, access, minimum, maximum, unit, meaning) \
    {#name, ORVO_BANK_IS_GLOBAL_##bank, number},
#include "OrvoParameters.h"
#undef ORVO_PARAMETER
    };
    for (const NamedParameter& parameter : parameters) {
        if (name == parameter.name)
            return frames::GetParam(0, nModuleId, parameter.global, static_cast<uint8_t>(parameter.number));
    }
    return std::nullopt;
}

void GrantRates(std::vector<WatchField>& fields, size_t nModules, double budget) {
    std::vector<size_t> order(fields.size());
    std::iota(order.begin(), order.end(), 0);
    // Slowest first, so what a slow field leaves of its share passes to the faster ones. With one
    // module, budget 100 and requests 200, 1, 1, the slow two get 1 each and the fast one 98.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return fields[a].requested < fields[b].requested; });
    size_t left = 0;
    for (WatchField& field : fields) {
        field.granted = 0;
        if (field.requested >= kWatchMinRate) ++left;
    }
    if (nModules == 0) return;
    double remaining = std::max(0.0, budget);
    for (size_t index : order) {
        WatchField& field = fields[index];
        if (field.requested < kWatchMinRate) continue;
        // left still counts this field, so the divisor is never zero.
        const double share = remaining / (static_cast<double>(left) * static_cast<double>(nModules));
        field.granted = std::min({field.requested, kWatchMaxRate, share});
        remaining -= field.granted * static_cast<double>(nModules);
        --left;
    }
}

}  // namespace orvod

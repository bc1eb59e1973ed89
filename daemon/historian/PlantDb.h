// The plant's history in PostgreSQL: every machine's module samples, events and availability in
// three tables that one historian writes and any number of readers (orvod's plant page, Grafana)
// query. The rows here are what the writer takes from the broker; the schema and its version
// table are made and brought up to date by Migrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pqxx {
class connection_base;
}

namespace orvo_plant {

// The status fields in the order of the parameter table, with their units ("" where the module gives
// none): the samples table has one column of each name, as orvod's own history does.
struct PlantField {
    const char* name;
    const char* unit;
};
const std::vector<PlantField>& PlantFields();
int PlantFieldIndex(const std::string& name);  // -1 when there is none of that name

struct SampleRow {
    std::string machine;
    int nBus = 0;
    int nModule = 0;
    int64_t timeMs = 0;  // when orvod sampled it, milliseconds since 1970 UTC
    int nResult = 0;
    std::vector<std::optional<int32_t>> values;  // one per PlantFields(); empty: no usable reply
};

struct EventRow {
    std::string machine;
    int64_t timeMs = 0;
    std::string kind;  // orvod's event kinds where one fits (move, stop, bus_down, ...)
    std::optional<int> nBus, nModule;
    std::string who;
    std::optional<int> nResult;
    std::string parameter;
    std::optional<int64_t> oldValue, newValue;
    std::string detail;
};

struct AvailabilityRow {
    std::string machine;
    std::optional<int> nBus;  // none: the machine itself (online, offline)
    int64_t timeMs = 0;
    std::string state;  // online, offline; a bus: up, down, reopening
};

using PlantRow = std::variant<SampleRow, EventRow, AvailabilityRow>;
int64_t RowTimeMs(const PlantRow& row);

constexpr int kPlantSchemaVersion = 1;

// Creates the tables or brings them to this version, under an advisory lock so that two writers
// starting together do not race; a database of a newer version is left alone (throws with the
// reason). Throws pqxx's exceptions when the server cannot be used.
void Migrate(pqxx::connection_base& connection);

// Where the connection settings come from: "env" (or empty) leaves them to libpq (PGHOST,
// PGPORT, PGUSER, PGDATABASE, PGPASSFILE or ~/.pgpass, PGSERVICE); anything else names a file holding
// a conninfo string ("host=db1 dbname=plant user=historian password=..."), refused when its group
// or others may read it. option is the flag named in the errors.
bool LoadConninfo(const std::string& source, const std::string& option, std::string& conninfo,
                  std::string& error);

// The conninfo with a connection time-out of seconds when neither it nor PGCONNECT_TIMEOUT sets one:
// a server whose packets go nowhere is given up on in seconds, not at TCP's minutes.
std::string WithConnectTimeout(const std::string& conninfo, int seconds);

// The wall clock, milliseconds since 1970 UTC.
int64_t NowMs();

// "2026-03-01 12:00:00.125+00": a time as PostgreSQL reads it in COPY and parameters.
std::string PgTimeUtc(int64_t timeMs);

}  // namespace orvo_plant

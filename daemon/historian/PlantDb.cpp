#include "PlantDb.h"

#include <pqxx/pqxx>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvo_plant {

const std::vector<PlantField>& PlantFields() {
    static const std::vector<PlantField> fields = {
#define ORVO_STATUS_VALUE(name, member, unit, meaning) {#name, unit},
#include "OrvoParameters.h"
#undef ORVO_STATUS_VALUE
    };
    return fields;
}

int PlantFieldIndex(const std::string& name) {
    const auto& fields = PlantFields();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (name == fields[i].name) return static_cast<int>(i);
    }
    return -1;
}

int64_t RowTimeMs(const PlantRow& row) {
    return std::visit([](const auto& r) { return r.timeMs; }, row);
}

namespace {

// Any number, so that it does not meet another program's advisory locks by chance: "orvo" in ASCII.
constexpr int64_t kMigrationLock = 0x6f72766f;

// Version 1: the three tables. The samples' key is the index every trend and Grafana query walks
// (one module's range is one run of the index) and what makes a status delivered twice (a retained
// message after a reconnection) one row.
void CreateVersion1(pqxx::work& work) {
    std::string samples =
        "CREATE TABLE samples (machine text NOT NULL, bus integer NOT NULL, module integer NOT NULL, "
        "time timestamptz NOT NULL, result integer NOT NULL";
    for (const PlantField& field : PlantFields()) samples += ", " + work.quote_name(field.name) + " integer";
    samples += ", PRIMARY KEY (machine, bus, module, time))";
    work.exec(samples);
    work.exec(
        "CREATE TABLE events (id bigserial PRIMARY KEY, machine text NOT NULL, time timestamptz NOT NULL, "
        "kind text NOT NULL, bus integer, module integer, who text NOT NULL DEFAULT '', result integer, "
        "parameter text NOT NULL DEFAULT '', old_value bigint, new_value bigint, detail text NOT NULL "
        "DEFAULT '')");
    work.exec("CREATE INDEX events_by_module ON events (machine, bus, module, time)");
    work.exec("CREATE INDEX events_by_time ON events (time)");
    work.exec(
        "CREATE TABLE availability (machine text NOT NULL, bus integer, time timestamptz NOT NULL, "
        "state text NOT NULL)");
    work.exec("CREATE INDEX availability_by_machine ON availability (machine, bus, time)");
}

}  // namespace

void Migrate(pqxx::connection_base& connection) {
    pqxx::work work(connection);
    work.exec_params("SELECT pg_advisory_xact_lock($1)", kMigrationLock);
    work.exec(
        "CREATE TABLE IF NOT EXISTS orvo_schema (version integer NOT NULL, migrated timestamptz NOT NULL "
        "DEFAULT now())");
    pqxx::row row = work.exec1("SELECT coalesce(max(version), 0) FROM orvo_schema");
    int version = row[0].as<int>();
    if (version > kPlantSchemaVersion) {
        throw std::runtime_error("the database holds schema version " + std::to_string(version) +
                                 ", written by a newer orvo-historian; this one knows version " +
                                 std::to_string(kPlantSchemaVersion) + " and leaves it alone");
    }
    if (version < 1) {
        CreateVersion1(work);
        work.exec_params("INSERT INTO orvo_schema (version) VALUES ($1)", 1);
    }
    // A status field added to the parameter table later becomes a column of its own, without a
    // version of its own.
    for (const PlantField& field : PlantFields())
        work.exec("ALTER TABLE samples ADD COLUMN IF NOT EXISTS " + work.quote_name(field.name) + " integer");
    work.commit();
}

bool LoadConninfo(const std::string& source, const std::string& option, std::string& conninfo,
                  std::string& error) {
    conninfo.clear();
    if (source.empty() || source == "env") return true;
    struct stat info {};
    if (stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = option + " " + source + ": cannot be read (a file holding a conninfo string, or env)";
        return false;
    }
    // It may hold the password: as libpq does with ~/.pgpass, nobody else may read it.
    if (info.st_mode & (S_IRWXG | S_IRWXO)) {
        error =
            option + " " + source + ": its group or other users may read it (chmod go-rwx " + source + ")";
        return false;
    }
    std::ifstream in(source);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        error = option + " " + source + ": cannot be read";
        return false;
    }
    // One string, whatever the lines: the file may put each setting on a line of its own.
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        conninfo += (conninfo.empty() ? "" : " ") + line;
    }
    if (conninfo.empty()) {
        error = option + " " + source + ": holds no connection settings";
        return false;
    }
    return true;
}

std::string WithConnectTimeout(const std::string& conninfo, int seconds) {
    if (conninfo.find("connect_timeout") != std::string::npos || std::getenv("PGCONNECT_TIMEOUT"))
        return conninfo;
    return conninfo + (conninfo.empty() ? "" : " ") + "connect_timeout=" + std::to_string(seconds);
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string PgTimeUtc(int64_t timeMs) {
    int64_t seconds = timeMs >= 0 ? timeMs / 1000 : (timeMs - 999) / 1000;
    int millis = static_cast<int>(timeMs - seconds * 1000);
    time_t t = static_cast<time_t>(seconds);
    struct tm parts {};
    gmtime_r(&t, &parts);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
    return text;
}

}  // namespace orvo_plant

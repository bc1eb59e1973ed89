// The few pieces of the SQLite C API that the history uses, each owning what it opens.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvod {

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) : m_db(db) {
        m_rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_stmt, nullptr);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_rc == SQLITE_OK; }
    std::string Error() const { return sqlite3_errmsg(m_db); }
    sqlite3_stmt* Get() { return m_stmt; }

    void Bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void Bind(int index, const std::string& text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void BindBlob(int index, const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) {
            sqlite3_bind_null(m_stmt, index);
        } else {
            sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        }
    }
    template <typename T>
    void Bind(int index, const std::optional<T>& value) {
        if (value) {
            Bind(index, static_cast<int64_t>(*value));
        } else {
            sqlite3_bind_null(m_stmt, index);
        }
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(m_stmt); }
    // Ready for the next row's values.
    void Reset() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    bool IsNull(int column) { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    int64_t Int(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::optional<int64_t> MaybeInt(int column) {
        if (IsNull(column)) return std::nullopt;
        return Int(column);
    }
    std::string Text(int column) {
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                    : std::string();
    }
    std::vector<uint8_t> Blob(int column) {
        const uint8_t* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
        return bytes ? std::vector<uint8_t>(bytes, bytes + sqlite3_column_bytes(m_stmt, column))
                     : std::vector<uint8_t>();
    }

  private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

// Runs SQL without results; false with error on failure.
inline int Exec(sqlite3* db, const std::string& sql, std::string* error = nullptr) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK && error) *error = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return rc;
}

// A pragma's single integer value; nullopt when it cannot be read (a damaged file).
inline std::optional<int64_t> PragmaInt(sqlite3* db, const char* pragma, int* rcOut = nullptr) {
    Statement statement(db, std::string("PRAGMA ") + pragma);
    int rc = statement.Ok() ? statement.Step() : sqlite3_errcode(db);
    if (rcOut) *rcOut = rc;
    if (rc != SQLITE_ROW) return std::nullopt;
    return statement.Int(0);
}

// The samples are also kept per second and per minute, each period of a module in a row with each
// field's extremes: a long range is answered from these and only its ragged ends from the samples.
struct RollupTier {
    const char* table;
    int64_t periodMs;
};
constexpr RollupTier kRollupTiers[] = {{"samples_second", 1000}, {"samples_minute", 60000}};
constexpr int64_t kMinuteMs = 60000;  // the longest period: retention cuts on it

inline int64_t FloorTo(int64_t timeMs, int64_t periodMs) {
    return (timeMs >= 0 ? timeMs : timeMs - (periodMs - 1)) / periodMs * periodMs;
}
inline int64_t MinuteOf(int64_t timeMs) {
    return FloorTo(timeMs, kMinuteMs);
}

// Identifiers that come from the program's own tables, never from a caller's text.
inline std::string Quoted(const std::string& identifier) {
    return "\"" + identifier + "\"";
}

}  // namespace orvod

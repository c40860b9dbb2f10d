/*
 * Wraps one compiled SQLite statement, owned by a single object and finalized with it. Values are
 * bound, step() moves to a row, and the column readers take from that row until the next step or
 * reset. A statement that failed to compile stays null: binds on it do nothing and step() reports
 * Failed, so a chained prepare, bind and run needs one check at its end. After a step, reset()
 * must come before new binds, which SQLite otherwise refuses.
 */
#include "platform/store/Statement.h"

#include <sqlite3.h>

#include <utility>

namespace platform {

Statement::Statement(sqlite3* db, std::string_view sql) {
    if (!db) return;
    // The length is passed because a string_view need not end in a zero byte. Only the first
    // statement in the text is compiled.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(_statement);
        _statement = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(_statement); }

// The source is left null, so its destructor finalizes nothing.
Statement::Statement(Statement&& other) noexcept : _statement(std::exchange(other._statement, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(_statement);
        _statement = std::exchange(other._statement, nullptr);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    sqlite3_bind_int64(_statement, index, value);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    sqlite3_bind_double(_statement, index, value);
    return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so a temporary may be bound.
Statement& Statement::bind(int index, std::string_view text) {
    // A non-null pointer for the empty text, so that it binds as '' and not NULL.
    sqlite3_bind_text64(_statement, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, const Data& blob) {
    // A null pointer would bind NULL, so an empty blob needs some address; with size 0 the byte is
    // never read.
    static const std::uint8_t kEmpty = 0;
    sqlite3_bind_blob64(_statement, index, blob.empty() ? &kEmpty : blob.data(), blob.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    sqlite3_bind_null(_statement, index);
    return *this;
}

Statement::Step Statement::step() {
    if (!_statement) return Step::Failed;
    switch (sqlite3_step(_statement)) {
        case SQLITE_ROW: return Step::Row;
        case SQLITE_DONE: return Step::Done;
        default: return Step::Failed;
    }
}

void Statement::reset() { sqlite3_reset(_statement); }

void Statement::clearBindings() { sqlite3_clear_bindings(_statement); }

int Statement::columnCount() const { return sqlite3_column_count(_statement); }

Statement::ColumnType Statement::columnType(int column) const {
    switch (sqlite3_column_type(_statement, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(_statement, column); }

double Statement::real(int column) const { return sqlite3_column_double(_statement, column); }

std::string Statement::text(int column) const {
    // Fetched before the byte count: this call may convert the value to UTF-8, which changes its
    // length.
    const unsigned char* p = sqlite3_column_text(_statement, column);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(_statement, column)));
}

Data Statement::blob(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(_statement, column));
    // SQLite also returns null for a zero-length blob; columnType() tells it from NULL.
    if (!p) return {};
    return Data(p, p + sqlite3_column_bytes(_statement, column));
}

}  // namespace platform

// One prepared SQLite statement: values go in through bound parameters only,
// never into the SQL text, and come out as typed columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Data.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

class Statement {
public:
    enum class Step { Row, Done, Failed };
    enum class ColumnType { Integer, Real, Text, Blob, Null };

    // Prepares `sql` on `db`; ok() tells whether it compiled.
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return _statement != nullptr; }

    // Parameters count from 1, as in the SQL text's "?1".
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const Data& blob);
    Statement& bind(int index, std::nullopt_t);
    Statement& bindNull(int index) { return bind(index, std::nullopt); }

    // Runs to the next row (Row), to the end (Done), or fails (the reason is
    // the connection's last error).
    Step step();
    // Steps a statement that returns no rows; true when it ran to the end.
    bool run() { return step() == Step::Done; }
    // Back to before the first row, with the bindings kept.
    void reset();
    void clearBindings();

    // Columns count from 0. A NULL reads as 0, "" or empty data.
    int columnCount() const;
    ColumnType columnType(int column) const;
    bool isNull(int column) const { return columnType(column) == ColumnType::Null; }
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    Data blob(int column) const;

    sqlite3_stmt* handle() const { return _statement; }

private:
    sqlite3_stmt* _statement = nullptr;
};

}  // namespace platform

#pragma once

// The one layer over SQLite's statements: a connection, and a statement that either runs a text
// once with named parameters (the call-record worker: one connection per request, one statement
// at a time) or is compiled once and stepped again and again with numbered parameters (the local
// store). Nothing here throws; every operation answers with SQLite's result codes (or rows), and
// the code and text of the first failure stay readable for an error reply.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kvl {

// One column value of a result row.
struct SqlValue {
    enum Type : int { Invalid = -1, Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

    std::int64_t integer = 0;
    double real = 0;
    std::vector<std::uint8_t> blob;
    std::string text;
    std::string name;  // the column's name in the result
    int type = Invalid;

    // Integer and Real as a text stream writes them ("3.14159"), Text as is, Blob "BLOB", Null
    // "NULL", Invalid "invalid", any other type "".
    std::string toString() const;
};

using SqlRow = std::vector<SqlValue>;

// The database connection of one request: opened read-write (created when missing) on the path,
// closed when the object goes, also when the request ends by an exception. An empty path opens a
// private temporary database that disappears on close. A connection and its statements are used by
// one thread at a time.
class SqlConnection {
  public:
    explicit SqlConnection(const std::string& path);
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;
    ~SqlConnection();

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    // Whether sqlite3_open_v2 succeeded; openCode() is its result.
    bool isOpen() const { return openCode_ == 0; }
    int openCode() const { return openCode_; }
    // The connection's current error text ("not an error" when there is none).
    std::string errorText() const;

  private:
    sqlite3* db_ = nullptr;
    std::string path_;
    int openCode_ = 0;
};

// One statement on an open connection. The SQL text is built in sql() (or given at construction);
// parameters queued with bindText/bindBlob/bindNull are bound by name when the statement runs.
class SqlStatement {
  public:
    explicit SqlStatement(SqlConnection& connection, const std::string& text = {});
    // On a connection handle opened elsewhere, which outlives the statement.
    explicit SqlStatement(sqlite3* db, const std::string& text = {});
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;
    ~SqlStatement();

    std::ostringstream& sql() { return sql_; }

    // Queue a named parameter (":name", "@name" or "$name" as written in the SQL). Text and blob
    // are bound without copying: the caller keeps them alive until the statement has run.
    void bindText(const std::string& name, const std::string& value);
    void bindBlob(const std::string& name, const std::vector<std::uint8_t>& value);
    void bindNull(const std::string& name);

    // Compiles `text` (or, when it is empty, the statement's own SQL text) as one statement - only
    // the first statement of the text runs - binds, steps once and finalizes. 0 when the step
    // finished the statement; otherwise the first failing code (a statement that yields a row
    // gives SQLITE_ROW). A text without any statement gives 0 and runs nothing.
    int exec(const std::string& text = {});
    // Compiles the SQL text as one statement, binds, and gives the first row (see nextRow); an
    // empty row when compiling or binding failed or there is no row.
    SqlRow query();
    // Steps once: the row's values in column order, by their storage type; an empty row (the
    // statement finalized) once the rows end or a step fails.
    SqlRow nextRow();
    // Binds every queued parameter by name; stops at the first failing bind and gives its code.
    // The queue is empty afterwards.
    int bindAll();

    // A statement compiled once and run again and again. prepare compiles the SQL text (as exec
    // does); the binds copy their values into the statement at once (parameters numbered from
    // 1; an empty blob stays a blob, not NULL); step gives SQLITE_ROW, SQLITE_DONE or the failing
    // code; reset readies it for another run with the same bindings, clearBindings drops them.
    // The column readers (columns numbered from 0) read the row of the last step.
    int prepare();
    int bind(int index, std::int64_t value);
    int bind(int index, const std::string& value);
    int bind(int index, const std::vector<std::uint8_t>& value);
    int bindNull(int index);
    int step();
    int reset();
    int clearBindings();
    // Whether a statement is compiled (a text of only comments or spaces compiles to none).
    bool isPrepared() const { return statement_ != nullptr; }
    int columnCount() const;
    // The column's name in the result; empty when SQLite has none for it.
    std::string columnName(int column) const;
    int columnType(int column) const;  // SQLITE_INTEGER .. SQLITE_NULL
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    // The text without a copy: valid until the next step, reset or finalize.
    std::string_view textView(int column) const;
    std::vector<std::uint8_t> blob(int column) const;
    const void* blobData(int column, int* size) const;

    // The first failure of the statement so far: its SQLite code (0 when none) and text. A
    // statement whose rows simply ended has not failed.
    int errorCode() const { return errorCode_; }
    const std::string& errorText() const { return errorText_; }
    // The text of a failure that code just reported: the connection's message for it.
    std::string failureText(int code) const;

  private:
    struct Binding {
        std::string name;
        enum Kind { Text, Blob, Null } kind = Null;
        const std::string* text = nullptr;
        const std::vector<std::uint8_t>* blob = nullptr;
    };

    int prepare(const std::string& text);
    int fail(int code);
    // The code, with a failure recorded unless it is SQLITE_OK.
    int checked(int code);
    void finalize();

    sqlite3* db_ = nullptr;
    int openCode_ = 0;
    sqlite3_stmt* statement_ = nullptr;
    std::ostringstream sql_;
    std::vector<Binding> bindings_;
    int errorCode_ = 0;
    std::string errorText_;
};

}  // namespace kvl

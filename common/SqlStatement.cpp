#include "common/SqlStatement.h"

#include <sqlite3.h>

#include <utility>

namespace kvl {

std::string SqlValue::toString() const {
    std::ostringstream out;
    switch (type) {
        case Integer:
            out << integer;
            return out.str();
        case Real:
            out << real;
            return out.str();
        case Text:
            return text;
        case Blob:
            return "BLOB";
        case Null:
            return "NULL";
        case Invalid:
            return "invalid";
        default:
            return {};
    }
}

SqlConnection::SqlConnection(const std::string& path) : path_(path) {
    // One thread uses a connection: SQLite need not lock it around every call (reading a
    // column's value is one call, and a large result has millions of them).
    openCode_ =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
}

SqlConnection::~SqlConnection() {
    // A handle comes back even from a failed open (unless memory ran out) and must be closed.
    sqlite3_close_v2(db_);
}

std::string SqlConnection::errorText() const {
    return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(openCode_);
}

SqlStatement::SqlStatement(SqlConnection& connection, const std::string& text)
    : db_(connection.handle()), openCode_(connection.openCode()) {
    sql_ << text;
}

SqlStatement::SqlStatement(sqlite3* db, const std::string& text) : db_(db) {
    sql_ << text;
}

SqlStatement::~SqlStatement() {
    finalize();
}

void SqlStatement::bindText(const std::string& name, const std::string& value) {
    bindings_.push_back({name, Binding::Text, &value, nullptr});
}

void SqlStatement::bindBlob(const std::string& name, const std::vector<std::uint8_t>& value) {
    bindings_.push_back({name, Binding::Blob, nullptr, &value});
}

void SqlStatement::bindNull(const std::string& name) {
    bindings_.push_back({name, Binding::Null, nullptr, nullptr});
}

std::string SqlStatement::failureText(int code) const {
    // The connection's text belongs to the most recent failing call, which is this one.
    return db_ && sqlite3_errcode(db_) != SQLITE_OK ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
}

int SqlStatement::fail(int code) {
    if (errorCode_ == 0) {
        errorCode_ = code;
        errorText_ = failureText(code);
    }
    return code;
}

void SqlStatement::finalize() {
    if (statement_) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

int SqlStatement::prepare(const std::string& text) {
    finalize();
    const std::string source = text.empty() ? sql_.str() : text;
    sql_.str({});
    sql_.clear();
    if (!db_)
        return fail(openCode_ ? openCode_ : SQLITE_CANTOPEN);
    // Only the first statement is compiled; the tail of the text is ignored.
    const int rc = sqlite3_prepare_v2(db_, source.data(), static_cast<int>(source.size()),
                                      &statement_, nullptr);
    if (rc != SQLITE_OK) {
        fail(rc);
        finalize();
        return rc;
    }
    return SQLITE_OK;
}

int SqlStatement::bindAll() {
    std::vector<Binding> queued = std::exchange(bindings_, {});
    if (!statement_)
        return queued.empty() ? SQLITE_OK : fail(SQLITE_RANGE);
    for (const Binding& binding : queued) {
        const int index = sqlite3_bind_parameter_index(statement_, binding.name.c_str());
        int rc = SQLITE_RANGE;
        if (index > 0) {
            switch (binding.kind) {
                case Binding::Text:
                    rc = sqlite3_bind_text64(statement_, index, binding.text->data(),
                                             binding.text->size(), SQLITE_STATIC, SQLITE_UTF8);
                    break;
                case Binding::Blob:
                    rc = sqlite3_bind_blob64(statement_, index, binding.blob->data(),
                                             binding.blob->size(), SQLITE_STATIC);
                    break;
                case Binding::Null:
                    rc = sqlite3_bind_null(statement_, index);
                    break;
            }
        }
        if (rc != SQLITE_OK)
            return fail(rc);
    }
    return SQLITE_OK;
}

int SqlStatement::exec(const std::string& text) {
    int rc = prepare(text);
    if (rc != SQLITE_OK)
        return rc;
    if (!statement_) {
        bindings_.clear();
        return SQLITE_OK;  // only white space or comments
    }
    rc = bindAll();
    if (rc != SQLITE_OK) {
        finalize();
        return rc;
    }
    rc = sqlite3_step(statement_);
    if (rc == SQLITE_DONE) {
        rc = sqlite3_finalize(statement_);
        statement_ = nullptr;
        return rc == SQLITE_OK ? 0 : fail(rc);
    }
    if (rc != SQLITE_ROW)
        fail(rc);
    finalize();
    return rc;
}

SqlRow SqlStatement::query() {
    if (prepare({}) != SQLITE_OK || !statement_) {
        bindings_.clear();
        return {};
    }
    if (bindAll() != SQLITE_OK) {
        finalize();
        return {};
    }
    return nextRow();
}

SqlRow SqlStatement::nextRow() {
    SqlRow row;
    if (!statement_)
        return row;
    const int rc = sqlite3_step(statement_);
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE)
            fail(rc);
        finalize();
        return row;
    }
    const int columns = sqlite3_column_count(statement_);
    row.resize(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
        SqlValue& value = row[static_cast<std::size_t>(i)];
        value.name = columnName(i);
        switch (columnType(i)) {
            case SQLITE_INTEGER:
                value.type = SqlValue::Integer;
                value.integer = integer(i);
                break;
            case SQLITE_FLOAT:
                value.type = SqlValue::Real;
                value.real = real(i);
                break;
            case SQLITE_TEXT:
                value.type = SqlValue::Text;
                value.text = text(i);
                break;
            case SQLITE_BLOB:
                value.type = SqlValue::Blob;
                value.blob = blob(i);
                break;
            case SQLITE_NULL:
                value.type = SqlValue::Null;
                break;
            default:
                value.type = SqlValue::Integer;
                value.integer = 0;
                break;
        }
    }
    return row;
}

int SqlStatement::checked(int code) {
    return code == SQLITE_OK ? code : fail(code);
}

int SqlStatement::prepare() {
    return prepare({});
}

int SqlStatement::bind(int index, std::int64_t value) {
    return checked(sqlite3_bind_int64(statement_, index, value));
}

int SqlStatement::bind(int index, const std::string& value) {
    return checked(sqlite3_bind_text64(statement_, index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8));
}

int SqlStatement::bind(int index, const std::vector<std::uint8_t>& value) {
    static const std::uint8_t kNothing = 0;
    return checked(sqlite3_bind_blob64(statement_, index, value.empty() ? &kNothing : value.data(),
                                       value.size(), SQLITE_TRANSIENT));
}

int SqlStatement::bindNull(int index) {
    return checked(sqlite3_bind_null(statement_, index));
}

int SqlStatement::step() {
    const int rc = sqlite3_step(statement_);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? rc : fail(rc);
}

int SqlStatement::reset() {
    return sqlite3_reset(statement_);
}

int SqlStatement::clearBindings() {
    return sqlite3_clear_bindings(statement_);
}

int SqlStatement::columnCount() const {
    return sqlite3_column_count(statement_);
}

std::string SqlStatement::columnName(int column) const {
    const char* name = sqlite3_column_name(statement_, column);
    return name ? std::string(name) : std::string();
}

int SqlStatement::columnType(int column) const {
    return sqlite3_column_type(statement_, column);
}

std::int64_t SqlStatement::integer(int column) const {
    return sqlite3_column_int64(statement_, column);
}

double SqlStatement::real(int column) const {
    return sqlite3_column_double(statement_, column);
}

std::string SqlStatement::text(int column) const {
    return std::string(textView(column));
}

std::string_view SqlStatement::textView(int column) const {
    const auto* data = sqlite3_column_text(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string_view(reinterpret_cast<const char*>(data),
                                   static_cast<std::size_t>(size))
                : std::string_view();
}

std::vector<std::uint8_t> SqlStatement::blob(int column) const {
    int size = 0;
    const auto* data = static_cast<const std::uint8_t*>(blobData(column, &size));
    return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

const void* SqlStatement::blobData(int column, int* size) const {
    const void* data = sqlite3_column_blob(statement_, column);
    *size = sqlite3_column_bytes(statement_, column);
    return data;
}

}  // namespace kvl

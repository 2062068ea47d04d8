#include "workers/cdrview/SqlStatement.h"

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
    openCode_ =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
}

SqlConnection::~SqlConnection() {
    // A handle comes back even from a failed open (unless memory ran out) and must be closed.
    sqlite3_close_v2(db_);
}

std::string SqlConnection::errorText() const {
    return db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(openCode_);
}

SqlStatement::SqlStatement(SqlConnection& connection, const std::string& text)
    : connection_(connection) {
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

int SqlStatement::fail(int code) {
    if (errorCode_ == 0) {
        errorCode_ = code;
        sqlite3* db = connection_.handle();
        // The connection's text belongs to the most recent failing call, which is this one.
        errorText_ =
            db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(code);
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
    if (!connection_.handle())
        return fail(connection_.openCode() ? connection_.openCode() : SQLITE_CANTOPEN);
    // Only the first statement is compiled; the tail of the text is ignored.
    const int rc = sqlite3_prepare_v2(connection_.handle(), source.data(),
                                      static_cast<int>(source.size()), &statement_, nullptr);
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
        if (const char* name = sqlite3_column_name(statement_, i))
            value.name = name;
        switch (sqlite3_column_type(statement_, i)) {
            case SQLITE_INTEGER:
                value.type = SqlValue::Integer;
                value.integer = sqlite3_column_int64(statement_, i);
                break;
            case SQLITE_FLOAT:
                value.type = SqlValue::Real;
                value.real = sqlite3_column_double(statement_, i);
                break;
            case SQLITE_TEXT: {
                value.type = SqlValue::Text;
                const auto* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(statement_, i));
                if (text)
                    value.text.assign(
                        text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, i)));
                break;
            }
            case SQLITE_BLOB: {
                value.type = SqlValue::Blob;
                const auto* bytes =
                    static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, i));
                if (bytes)
                    value.blob.assign(bytes, bytes + static_cast<std::size_t>(
                                                         sqlite3_column_bytes(statement_, i)));
                break;
            }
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

}  // namespace kvl

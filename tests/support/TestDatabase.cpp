/*
 * Builds a fresh SQLite database in a temporary folder by running the schema file's SQL on a raw
 * sqlite3 connection, then offers exec, scalar and count helpers on that connection. Any failure
 * in the constructor leaves m_db null. Each helper checks for that and returns false, an invalid
 * QVariant or -1. The query helpers prepare, step and finalize their own statement each time.
 */
#include "TestDatabase.h"

#include <QDebug>
#include <QFile>
#include <sqlite3.h>

TestDatabase::TestDatabase() {
    if (!m_dir.isValid())
        return;
    m_path = m_dir.filePath("workstation.db");
    QFile schema(QStringLiteral(TAVO_SCHEMA_SQL));
    if (!schema.open(QIODevice::ReadOnly)) {
        qWarning() << "TestDatabase: cannot read" << schema.fileName();
        return;
    }
    const QByteArray sql = schema.readAll();
    if (sqlite3_open_v2(m_path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        qWarning() << "TestDatabase: cannot create" << m_path;
        // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed before being
        // dropped.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        return;
    }
    // A schema that fails to run leaves no connection, so isValid() reports the database as
    // unusable.
    if (!exec(QString::fromUtf8(sql))) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

TestDatabase::~TestDatabase() {
    if (m_db)
        sqlite3_close_v2(m_db);
}

bool TestDatabase::exec(const QString& sql) {
    if (!m_db)
        return false;
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        qWarning() << "TestDatabase:" << (error ? error : "unknown error") << "in" << sql;
        sqlite3_free(error);
        return false;
    }
    return true;
}

QVariant TestDatabase::scalar(const QString& sql) {
    if (!m_db)
        return {};
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in sql is compiled; any text after it is ignored because the tail
    // pointer is null.
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        qWarning() << "TestDatabase:" << sqlite3_errmsg(m_db) << "in" << sql;
        return {};
    }
    QVariant result;
    // No row, or a step error, leaves result as an invalid QVariant.
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        switch (sqlite3_column_type(stmt, 0)) {
        case SQLITE_INTEGER:
            result = QVariant(qlonglong(sqlite3_column_int64(stmt, 0)));
            break;
        case SQLITE_FLOAT:
            result = QVariant(sqlite3_column_double(stmt, 0));
            break;
        case SQLITE_NULL:
            // SELECT NULL thus gives a null but valid QVariant, told apart from the invalid one
            // for no row.
            result = QVariant(QVariant::String); // a null QVariant of text type
            break;
        default:
            result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
    }
    sqlite3_finalize(stmt);
    return result;
}

int TestDatabase::count(const QString& sql) {
    if (!m_db)
        return -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
        qWarning() << "TestDatabase:" << sqlite3_errmsg(m_db) << "in" << sql;
        return -1;
    }
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
        ++rows;
    sqlite3_finalize(stmt);
    // Two rows followed by a step error gives -1, not 2: only a clean SQLITE_DONE returns the
    // count.
    return rc == SQLITE_DONE ? rows : -1;
}

#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <sqlite3.h>

// Reads a workstation database through a connection of its own, the way another program on the
// workstation would while the agent works on the file. Integers come back as qlonglong, texts as
// QString, NULL as a null QVariant.
class WorkstationDb {
public:
    explicit WorkstationDb(const QString& path, bool writable = false) {
        const int flags = writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, flags, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return;
        }
        // The agent may hold a write lock for a moment.
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~WorkstationDb() { sqlite3_close_v2(m_db); }
    WorkstationDb(const WorkstationDb&) = delete;
    WorkstationDb& operator=(const WorkstationDb&) = delete;

    bool isOpen() const { return m_db != nullptr; }

    QList<QVariantList> rows(const QString& sql) {
        QList<QVariantList> result;
        sqlite3_stmt* stmt = nullptr;
        if (!m_db || sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
            return result;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QVariantList row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    row << QVariant();
                    break;
                case SQLITE_INTEGER:
                    row << QVariant(qlonglong(sqlite3_column_int64(stmt, i)));
                    break;
                default:
                    row << QVariant(
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))));
                }
            }
            result << row;
        }
        sqlite3_finalize(stmt);
        return result;
    }

    QVariant scalar(const QString& sql) {
        const auto r = rows(sql);
        return r.isEmpty() ? QVariant() : r.first().value(0);
    }

    bool exec(const QString& sql) {
        return m_db && sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

private:
    sqlite3* m_db = nullptr;
};

#pragma once

#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <string>

struct sqlite3;

// A workstation database built from workstation/schema.sql in a fresh temporary folder, as the
// workstation application would create it. The folder and the file are removed with the object.
// The helper keeps its own connection (foreign keys off, as a plain sqlite3 connection has them),
// so tests can set up rows that the agent's own connection would refuse, and read back what the
// agent wrote.
class TestDatabase {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool isValid() const { return m_db != nullptr; }
    QString path() const { return m_path; }
    std::string pathUtf8() const { return m_path.toStdString(); }
    QString folder() const { return m_dir.path(); }

    // Runs one or more statements; on failure prints SQLite's message through qWarning and
    // returns false.
    bool exec(const QString& sql);
    // First column of the first row, or an invalid QVariant when there is no row or the query
    // fails. Integers come back as qlonglong, texts as QString, NULL as a null QVariant.
    QVariant scalar(const QString& sql);
    // Number of rows the query yields (-1 on failure).
    int count(const QString& sql);

private:
    QTemporaryDir m_dir;
    QString m_path;
    sqlite3* m_db = nullptr;
};

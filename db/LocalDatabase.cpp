#include "db/LocalDatabase.h"

#include <QDebug>
#include <QString>
#include <cstring>
#include <iostream>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>

namespace {

// Finalizes a statement that is left prepared when a step, a check or a callback throws.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using PreparedStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The workstation application may leave NULL in columns the agent reads as text; NULL reads as the
// empty text.
std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

bool columnIsNull(sqlite3_stmt* statement, int column) {
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
}

bool columnIsNonEmptyText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text && text[0] != '\0';
}

// A parameter that fails to bind would otherwise leave NULL in its place and the statement would
// still run, writing NULL over real data; the failure is reported like any statement failure.
void checkBind(int rc) {
    if (rc == SQLITE_OK)
        return;
    const std::string message = sqlite3_errstr(rc);
    qDebug() << "[DB] Query execution error" << message.c_str();
    throw std::runtime_error(message);
}

void bindInt(sqlite3_stmt* statement, int index, int value) {
    checkBind(sqlite3_bind_int(statement, index, value));
}

void bindInt64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    checkBind(sqlite3_bind_int64(statement, index, value));
}

const char* const notOpenMessage = "database connection is not open";

const char* const selectUsersSql =
    "SELECT p.id, p.name, p.surname, p.username, p.password, p.role FROM USERS p ORDER BY SURNAME "
    "COLLATE NOCASE;";

const char* const selectPatientsToSyncSql =
    "SELECT p.id, p.name, p.surname, p.fiscalcode, p.phone, p.email, p.birthdate, p.sex, p.height, "
    "p.weight, p.status, p.note, p.pacemaker, p.synced_at FROM PATIENTS p WHERE p.synced_at IS NULL "
    "ORDER BY SURNAME COLLATE NOCASE;";

const char* const selectSessionsToSyncSql =
    "SELECT s.patientFC, s.startRecDate, s.startSetupDate, s.status, s.dataPathName, s.cloudId, "
    "s.endRecDate, s.id, u.username, p.username FROM SESSIONS s LEFT JOIN USERS u ON u.id = "
    "s.whoOpenedID LEFT JOIN USERS p ON p.id = s.whoImportedID WHERE s.status != 'OPEN' AND "
    "s.synced_at IS NULL";

const char* const selectSessionSql =
    "SELECT s.id, s.patientFC, s.status, s.whoOpenedID, s.whoImportedID, s.whoAnalyzedID, "
    "s.startRecDate, s.startSetupDate, s.importDate, s.reportGenerationDate, s.reportPathName, "
    "s.dataPathName FROM Sessions s JOIN Patients p ON s.patientFC = p.fiscalcode WHERE s.id = ?1";

const char* const selectSessionWithCloudIdSql =
    "SELECT s.id, s.patientFC, s.status, s.whoOpenedID, s.whoImportedID, s.whoAnalyzedID, "
    "s.startRecDate, s.startSetupDate, s.importDate, s.reportGenerationDate, s.reportPathName, "
    "s.dataPathName, s.cloudId FROM Sessions s JOIN Patients p ON s.patientFC = p.fiscalcode WHERE "
    "s.id = ?1";

const char* const selectSettingValueSql = "SELECT s.value FROM Settings s WHERE s.id = ?;";

const char* const setPatientSyncDateSql = "UPDATE Patients SET synced_at=?1WHERE fiscalcode=?2; ";

const char* const setSessionSyncDateSql = "UPDATE Sessions SET synced_at=?1WHERE cloudId=?2;";

const char* const setSessionCloudIdSql = "UPDATE Sessions SET cloudId=?1 WHERE id=?2;";

const char* const setSettingValueSql = "UPDATE Settings SET value=?1 WHERE id=?2;";

const char* const updatePatientSql =
    "UPDATE Patients SET name=?1, surname=?2, phone=?3, email=?4, birthplace=?5, birthdate=?6, sex=?7, "
    "height=?8, weight=?9, cons_pers=?10, cons_sens=?11, note=?12, pacemaker=?13,  synced_at=?14 WHERE "
    "fiscalcode=?15;";

const char* const insertPatientSql =
    "INSERT INTO Patients ('name', 'surname', 'phone', 'email', 'birthplace', 'birthdate' , 'sex', "
    "'height', 'weight', 'cons_pers', 'cons_sens', 'note', 'pacemaker', 'synced_at', 'fiscalcode' ) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15 WHERE (Select Changes() = "
    "0);";

// Shared by the two lookups by session number: columns 1 to 10 are read alike.
void readSessionColumns(sqlite3_stmt* statement, SessionRecord& session) {
    session.patientFC = columnText(statement, 1);
    session.status = columnText(statement, 2);
    session.whoOpenedID = sqlite3_column_int(statement, 3);
    session.whoImportedID = sqlite3_column_int(statement, 4);
    session.whoAnalyzedID = sqlite3_column_int(statement, 5);
    session.startRecDate = sqlite3_column_int64(statement, 6);
    session.startSetupDate = sqlite3_column_int64(statement, 7);
    session.importDate = sqlite3_column_int64(statement, 8);
    session.reportGenerationDate = sqlite3_column_int64(statement, 9);
    session.reportPathName = columnText(statement, 10);
}

} // namespace

LocalDatabase::LocalDatabase(const char* path) : path(path ? path : "") {
    // SQLite reads an empty name as a private temporary database; an unset database path must
    // fail like a missing file instead of silently syncing against an empty scratch database.
    if (this->path.empty() ||
        sqlite3_open_v2(this->path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        qDebug() << "[DB] Can't load database file: " << this->path.c_str();
        sqlite3_close_v2(db);
        db = nullptr;
        return;
    }
    sqlite3_busy_timeout(db, DefaultBusyTimeoutMs);
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        qDebug() << "[DB] Can't set PRAGMAs for database database file {}";
        sqlite3_close_v2(db);
        db = nullptr;
        return;
    }
    qDebug() << "[DB] loaded file " << this->path.c_str();
    std::vector<UserRecord> users;
    selectUsers(users);
}

LocalDatabase::~LocalDatabase() {
    close();
}

void LocalDatabase::close() {
    if (!db)
        return;
    const int rc = sqlite3_close_v2(db);
    // Even a failed close_v2 leaves the handle unusable for us: never touch it again.
    db = nullptr;
    if (rc != SQLITE_OK)
        qDebug() << "[DB] Error closing database file " << path.c_str();
    else
        qDebug() << "[DB] file {} closed successfully" << path.c_str();
}

bool LocalDatabase::setBusyTimeout(int milliseconds) {
    if (!db)
        return false;
    return sqlite3_busy_timeout(db, milliseconds) == SQLITE_OK;
}

void LocalDatabase::fail(const std::string& message) {
    qDebug() << "[DB] Query execution error" << message.c_str();
    throw std::runtime_error(message);
}

void LocalDatabase::checkResult(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
        return;
    const char* message = db ? sqlite3_errmsg(db) : nullptr;
    fail(message ? std::string(message) : std::string());
}

void LocalDatabase::bindText(sqlite3_stmt* statement, int index, const std::string& text, bool isStatic) {
    checkBind(sqlite3_bind_text(statement, index, text.c_str(), static_cast<int>(std::strlen(text.c_str())),
                                isStatic ? SQLITE_STATIC : SQLITE_TRANSIENT));
}

void LocalDatabase::runStatement(const SqlStatement& statement) {
    // After a failed open or a close the handle is gone; report it like any statement failure.
    if (!db)
        fail(notOpenMessage);
    if (!statement.sql)
        fail("no SQL text");
    const RowCallback onRow = statement.onRow;
    const RowCallback bind = statement.bind;

    sqlite3_stmt* raw = nullptr;
    const int prepareResult = sqlite3_prepare_v2(
        db, statement.sql, static_cast<int>(std::strlen(statement.sql)) + 1, &raw, nullptr);
    PreparedStatement prepared(raw);
    checkResult(prepareResult);
    // Text holding only blanks or comments compiles to no statement: nothing to run.
    if (!prepared)
        return;

    if (bind)
        bind(prepared.get());
    int rc;
    while ((rc = sqlite3_step(prepared.get())) == SQLITE_ROW) {
        if (onRow)
            onRow(prepared.get());
    }
    checkResult(rc);
    checkResult(sqlite3_finalize(prepared.release()));
}

bool LocalDatabase::execute(const SqlStatement& statement) {
    try {
        runStatement(statement);
        return true;
    } catch (const std::exception& error) {
        std::cout << error.what() << std::endl;
        return false;
    }
}

bool LocalDatabase::executeTransaction(const std::list<SqlStatement>& statements) {
    // Without a connection there is nothing to begin, and nothing to roll back.
    if (!db) {
        qDebug() << "[DB] Query execution error" << notOpenMessage;
        return false;
    }
    try {
        checkResult(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr));
        for (const SqlStatement& statement : statements)
            runStatement(statement);
        checkResult(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        return true;
    } catch (...) {
        // The failing statement has already been finalized on the way out of runStatement, so the
        // rollback meets no pending statement.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

bool LocalDatabase::selectUsers(std::vector<UserRecord>& userList) {
    SqlStatement statement;
    statement.sql = selectUsersSql;
    statement.onRow = [&userList](sqlite3_stmt* row) {
        UserRecord user;
        user.id = sqlite3_column_int(row, 0);
        user.name = columnText(row, 1);
        user.surname = columnText(row, 2);
        user.username = columnText(row, 3);
        user.password = columnText(row, 4);
        user.role = columnText(row, 5);
        userList.push_back(std::move(user));
    };
    return execute(statement);
}

bool LocalDatabase::selectPatientsToSync(std::vector<PatientRecord>& patients) {
    SqlStatement statement;
    statement.sql = selectPatientsToSyncSql;
    statement.onRow = [&patients](sqlite3_stmt* row) {
        PatientRecord patient;
        patient.id = sqlite3_column_int(row, 0);
        patient.name = columnText(row, 1);
        patient.surname = columnText(row, 2);
        patient.fiscalCode = columnText(row, 3);
        if (columnIsNonEmptyText(row, 4))
            patient.phone = columnText(row, 4);
        if (columnIsNonEmptyText(row, 5))
            patient.email = columnText(row, 5);
        patient.birthDate = sqlite3_column_int64(row, 6);
        const std::string sex = columnText(row, 7);
        patient.male = !sex.empty() && sex[0] == 'M';
        patient.height = static_cast<uint8_t>(sqlite3_column_int(row, 8));
        patient.weight = static_cast<uint8_t>(sqlite3_column_int(row, 9));
        patient.status = columnText(row, 10);
        if (columnIsNonEmptyText(row, 11))
            patient.note = columnText(row, 11);
        if (columnIsNonEmptyText(row, 12))
            patient.pacemaker = columnText(row, 12);
        const int syncedAt = sqlite3_column_int(row, 13);
        if (syncedAt != 0)
            patient.syncedAt = syncedAt;
        patients.push_back(std::move(patient));
    };
    return execute(statement);
}

bool LocalDatabase::selectSessionsToSync(std::vector<SessionRecord>& sessions) {
    SqlStatement statement;
    statement.sql = selectSessionsToSyncSql;
    statement.onRow = [&sessions](sqlite3_stmt* row) {
        SessionRecord session;
        session.patientFC = columnText(row, 0);
        session.startRecDate = sqlite3_column_int64(row, 1);
        session.startSetupDate = sqlite3_column_int64(row, 2);
        if (!columnIsNull(row, 3))
            session.status = columnText(row, 3);
        if (!columnIsNull(row, 4))
            session.dataPathName = columnText(row, 4);
        if (!columnIsNull(row, 5))
            session.cloudId = columnText(row, 5);
        session.endRecDate = sqlite3_column_int64(row, 6);
        session.id = static_cast<int32_t>(sqlite3_column_int64(row, 7));
        const std::string opener = columnText(row, 8);
        const std::string importer = columnText(row, 9);
        qDebug() << QString::fromStdString(opener);
        qDebug() << QString::fromStdString(importer);
        session.operatorUsername = opener.empty() ? importer : opener;
        sessions.push_back(std::move(session));
    };
    return execute(statement);
}

bool LocalDatabase::selectSession(int sessionId, SessionRecord& session) {
    session.id = sessionId;
    bool found = false;
    SqlStatement statement;
    statement.sql = selectSessionSql;
    statement.bind = [sessionId](sqlite3_stmt* prepared) { bindInt(prepared, 1, sessionId); };
    statement.onRow = [&session, &found](sqlite3_stmt* row) {
        readSessionColumns(row, session);
        session.dataPathName = columnText(row, 11);
        found = true;
    };
    const bool executed = execute(statement);
    return executed && found;
}

bool LocalDatabase::selectSessionWithCloudId(int sessionId, SessionRecord& session) {
    session.id = sessionId;
    bool found = false;
    SqlStatement statement;
    statement.sql = selectSessionWithCloudIdSql;
    statement.bind = [sessionId](sqlite3_stmt* prepared) { bindInt(prepared, 1, sessionId); };
    statement.onRow = [&session, &found](sqlite3_stmt* row) {
        readSessionColumns(row, session);
        if (!columnIsNull(row, 11))
            session.dataPathName = columnText(row, 11);
        if (!columnIsNull(row, 12))
            session.cloudId = columnText(row, 12);
        found = true;
    };
    const bool executed = execute(statement);
    return executed && found;
}

bool LocalDatabase::selectSettingValue(std::string settingId, std::string& value) {
    bool found = false;
    SqlStatement statement;
    statement.sql = selectSettingValueSql;
    statement.bind = [&settingId](sqlite3_stmt* prepared) { bindText(prepared, 1, settingId, true); };
    statement.onRow = [&value, &found](sqlite3_stmt* row) {
        value = columnText(row, 0);
        found = true;
    };
    const bool executed = execute(statement);
    return executed && found;
}

bool LocalDatabase::setPatientSyncDate(std::string fiscalCode, int syncedAt) {
    qDebug() << "inside setPatientSyncDate";
    SqlStatement statement;
    statement.sql = setPatientSyncDateSql;
    statement.bind = [&fiscalCode, syncedAt](sqlite3_stmt* prepared) {
        bindInt(prepared, 1, syncedAt);
        bindText(prepared, 2, fiscalCode, true);
    };
    return execute(statement);
}

bool LocalDatabase::setSessionSyncDate(std::string cloudId, int syncedAt) {
    SqlStatement statement;
    statement.sql = setSessionSyncDateSql;
    statement.bind = [&cloudId, syncedAt](sqlite3_stmt* prepared) {
        bindInt(prepared, 1, syncedAt);
        bindText(prepared, 2, cloudId, true);
    };
    return execute(statement);
}

bool LocalDatabase::setSessionCloudId(int sessionId, std::string cloudId) {
    SqlStatement statement;
    statement.sql = setSessionCloudIdSql;
    statement.bind = [&cloudId, sessionId](sqlite3_stmt* prepared) {
        bindText(prepared, 1, cloudId, true);
        bindInt(prepared, 2, sessionId);
    };
    return execute(statement);
}

bool LocalDatabase::setSettingValue(std::string settingId, std::string value) {
    SqlStatement statement;
    statement.sql = setSettingValueSql;
    statement.bind = [&settingId, &value](sqlite3_stmt* prepared) {
        bindText(prepared, 1, value, true);
        bindText(prepared, 2, settingId, true);
    };
    return execute(statement);
}

bool LocalDatabase::upsertPatientFromCloud(QList<PatientRecord> patients, int syncedAt) {
    qDebug() << "inside upsertPatientFromCloud -------------";
    std::list<SqlStatement> statements;
    // The binders refer to the records inside `patients`, which stays untouched until the
    // transaction has run.
    for (const PatientRecord& patient : qAsConst(patients)) {
        const RowCallback bindPatient = [&patient, syncedAt](sqlite3_stmt* prepared) {
            bindText(prepared, 1, patient.name, false);
            bindText(prepared, 2, patient.surname, false);
            bindText(prepared, 3, patient.phone, false);
            bindText(prepared, 4, patient.email, false);
            bindText(prepared, 5, patient.birthPlace, false);
            bindInt64(prepared, 6, patient.birthDate);
            bindText(prepared, 7, patient.male ? "M" : "F", false);
            bindInt(prepared, 8, patient.height);
            bindInt(prepared, 9, patient.weight);
            bindInt(prepared, 10, patient.consPers);
            bindInt(prepared, 11, patient.consSens);
            bindText(prepared, 12, patient.note, false);
            bindText(prepared, 13, patient.pacemaker, false);
            bindInt(prepared, 14, syncedAt);
            bindText(prepared, 15, patient.fiscalCode, false);
        };
        SqlStatement update;
        update.sql = updatePatientSql;
        update.bind = bindPatient;
        statements.push_back(update);
        SqlStatement insert;
        insert.sql = insertPatientSql;
        insert.bind = bindPatient;
        statements.push_back(insert);
    }
    return executeTransaction(statements);
}

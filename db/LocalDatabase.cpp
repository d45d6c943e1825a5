#include "db/LocalDatabase.h"

#include "db/WorkstationText.h"

#include <QDebug>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QString>
#include <array>
#include <cstring>
#include <iostream>
#include <memory>
#include <sqlite3.h>
#include <stdexcept>
#include <unordered_map>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.db.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcDb, "tavo.db", QtInfoMsg)
} // namespace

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

// The column's bytes in full: patient texts travel to the cloud and back, so an embedded NUL must
// not cut them short.
std::string columnBytes(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

bool columnIsWholeOrNull(sqlite3_stmt* statement, int column) {
    const int type = sqlite3_column_type(statement, column);
    return type == SQLITE_INTEGER || type == SQLITE_NULL;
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
    qCDebug(lcDb) << "[DB] Query execution error" << message.c_str();
    throw std::runtime_error(message);
}

void bindInt(sqlite3_stmt* statement, int index, int value) {
    checkBind(sqlite3_bind_int(statement, index, value));
}

void bindInt64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    checkBind(sqlite3_bind_int64(statement, index, value));
}

// Binds every byte of the text, embedded NULs included.
void bindBytes(sqlite3_stmt* statement, int index, const std::string& text) {
    checkBind(
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

const char* const notOpenMessage = "database connection is not open";

const char* const selectUsersSql =
    "SELECT p.id, p.name, p.surname, p.username, p.password, p.role FROM USERS p ORDER BY SURNAME "
    "COLLATE NOCASE;";

const char* const selectPatientsToSyncSql =
    "SELECT p.id, p.name, p.surname, p.fiscalcode, p.phone, p.email, p.birthdate, p.sex, p.height, "
    "p.weight, p.status, p.note, p.pacemaker, p.synced_at, p.birthplace, p.cons_pers, p.cons_sens FROM "
    "PATIENTS p WHERE p.synced_at IS NULL "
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

// The local row a downloaded patient meets, read inside the upsert's transaction: columns 0 to 12
// in the order of the update's parameters ?1 to ?13, then whether the row is unsynchronised.
const char* const selectPatientForUpsertSql =
    "SELECT name, surname, phone, email, birthplace, birthdate, sex, height, weight, cons_pers, cons_sens, "
    "note, pacemaker, synced_at IS NULL FROM Patients WHERE fiscalcode=?1;";

// A row with unsynchronised local changes (synced_at NULL) is never overwritten: it is uploaded
// in the same cycle instead.
const char* const updatePatientSql =
    "UPDATE Patients SET name=?1, surname=?2, phone=?3, email=?4, birthplace=?5, birthdate=?6, sex=?7, "
    "height=?8, weight=?9, cons_pers=?10, cons_sens=?11, note=?12, pacemaker=?13,  synced_at=?14 WHERE "
    "fiscalcode=?15 AND synced_at IS NOT NULL;";

// Inserts only a patient the workstation does not have at all; "changes() = 0" would also insert
// after an update that left an unsynchronised row alone, and fail on the fiscal code's uniqueness.
const char* const insertPatientSql =
    "INSERT INTO Patients ('name', 'surname', 'phone', 'email', 'birthplace', 'birthdate' , 'sex', "
    "'height', 'weight', 'cons_pers', 'cons_sens', 'note', 'pacemaker', 'synced_at', 'fiscalcode' ) "
    "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15 WHERE NOT EXISTS (SELECT 1 "
    "FROM Patients WHERE fiscalcode=?15);";

// The thirteen data columns of the upsert, by parameter number - 1.
enum PatientColumn {
    ColName,
    ColSurname,
    ColPhone,
    ColEmail,
    ColBirthPlace,
    ColBirthDate,
    ColSex,
    ColHeight,
    ColWeight,
    ColConsPers,
    ColConsSens,
    ColNote,
    ColPacemaker,
    PatientColumnCount
};

const unsigned patientColumnField[PatientColumnCount] = {
    PatientField::Name,       PatientField::Surname,   PatientField::Phone,    PatientField::Email,
    PatientField::BirthPlace, PatientField::BirthDate, PatientField::Sex,      PatientField::Height,
    PatientField::Weight,     PatientField::ConsPers,  PatientField::ConsSens, PatientField::Note,
    PatientField::Pacemaker};

const std::string& patientText(const PatientRecord& p, int column) {
    switch (column) {
    case ColName:
        return p.name;
    case ColSurname:
        return p.surname;
    case ColPhone:
        return p.phone;
    case ColEmail:
        return p.email;
    case ColBirthPlace:
        return p.birthPlace;
    case ColSex:
        return p.sex;
    case ColNote:
        return p.note;
    default:
        return p.pacemaker;
    }
}

int64_t patientNumber(const PatientRecord& p, int column) {
    switch (column) {
    case ColBirthDate:
        return p.birthDate;
    case ColHeight:
        return p.height;
    case ColWeight:
        return p.weight;
    case ColConsPers:
        return p.consPers;
    default:
        return p.consSens;
    }
}

bool isTextColumn(int column) {
    return column != ColBirthDate && column != ColHeight && column != ColWeight && column != ColConsPers &&
           column != ColConsSens;
}

// One downloaded patient on its way through the upsert, with the local row it meets (if any).
struct UpsertEntry {
    explicit UpsertEntry(const PatientRecord& record) : patient(record) {}
    ~UpsertEntry() {
        for (sqlite3_value* value : local)
            sqlite3_value_free(value);
    }
    UpsertEntry(const UpsertEntry&) = delete;
    UpsertEntry& operator=(const UpsertEntry&) = delete;

    const PatientRecord& patient;
    bool found = false;
    bool unsynchronised = false;
    std::array<sqlite3_value*, PatientColumnCount> local{};
};

// The value's bytes as text. Reading a value as text converts it in place, so this reads a copy:
// the local value itself must be written back with its own type.
std::string valueBytes(sqlite3_value* value) {
    sqlite3_value* copy = value ? sqlite3_value_dup(value) : nullptr;
    if (!copy)
        return std::string();
    const unsigned char* text = sqlite3_value_text(copy);
    std::string bytes = text ? std::string(reinterpret_cast<const char*>(text),
                                           static_cast<std::size_t>(sqlite3_value_bytes(copy)))
                             : std::string();
    sqlite3_value_free(copy);
    return bytes;
}

// The sex a record stores: its text, or "M"/"F" after `male` when it has none.
std::string storedSex(const PatientRecord& p) {
    return p.sex.empty() ? std::string(p.male ? "M" : "F") : p.sex;
}

// Whether the local column already holds what the cloud sends, in the form the upload gave it:
// an empty text for NULL, the same text in either encoding, the same sex letter whatever its case
// or spelling, 0 for a NULL number, any non-zero number for a set consent flag. Such a column is
// left exactly as it is, so a patient that goes up and comes back down is unchanged.
bool localHoldsCloudValue(sqlite3_value* local, const PatientRecord& cloud, int column) {
    const int type = local ? sqlite3_value_type(local) : SQLITE_NULL;
    if (isTextColumn(column)) {
        const std::string localBytes = type == SQLITE_NULL ? std::string() : valueBytes(local);
        if (column == ColSex)
            return canonicalSex(workstationText(localBytes)) ==
                   canonicalSex(workstationText(storedSex(cloud)));
        return sameWorkstationText(localBytes, patientText(cloud, column));
    }
    if (type != SQLITE_INTEGER && type != SQLITE_NULL)
        return false;
    const int64_t localNumber = type == SQLITE_NULL ? 0 : sqlite3_value_int64(local);
    const int64_t cloudNumber = patientNumber(cloud, column);
    if (column == ColConsPers || column == ColConsSens)
        return (localNumber != 0) == (cloudNumber != 0);
    return localNumber == cloudNumber;
}

// Binds ?1 to ?15 for the update or the insert. keepLocal: columns whose local value already
// means what the cloud sends, or that the cloud left out, keep the local value as it is.
void bindUpsertedPatient(sqlite3_stmt* prepared, const UpsertEntry& entry, int64_t syncedAt, bool keepLocal) {
    const PatientRecord& p = entry.patient;
    for (int column = 0; column < PatientColumnCount; ++column) {
        const int index = column + 1;
        const bool absent = (p.absentFields & patientColumnField[column]) != 0;
        if (keepLocal && entry.found &&
            (absent || localHoldsCloudValue(entry.local[static_cast<std::size_t>(column)], p, column))) {
            sqlite3_value* local = entry.local[static_cast<std::size_t>(column)];
            checkBind(local ? sqlite3_bind_value(prepared, index, local)
                            : sqlite3_bind_null(prepared, index));
            continue;
        }
        if (column == ColSex && !absent) {
            bindBytes(prepared, index, storedSex(p));
        } else if (isTextColumn(column)) {
            if (absent)
                checkBind(sqlite3_bind_null(prepared, index));
            else
                bindBytes(prepared, index, patientText(p, column));
        } else {
            bindInt64(prepared, index, absent ? 0 : patientNumber(p, column));
        }
    }
    bindInt64(prepared, 14, syncedAt);
    bindBytes(prepared, 15, p.fiscalCode);
}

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
        qCDebug(lcDb) << "[DB] Can't load database file: " << this->path.c_str();
        sqlite3_close_v2(db);
        db = nullptr;
        return;
    }
    sqlite3_busy_timeout(db, DefaultBusyTimeoutMs);
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        qCDebug(lcDb) << "[DB] Can't set PRAGMAs for database database file {}";
        sqlite3_close_v2(db);
        db = nullptr;
        return;
    }
    qCDebug(lcDb) << "[DB] loaded file " << this->path.c_str();
    if (sqlite3_db_readonly(db, "main") == 1)
        qCDebug(lcDb) << "[DB] Database file opened read-only: " << this->path.c_str();
    std::vector<UserRecord> users;
    selectUsers(users);
}

LocalDatabase::~LocalDatabase() {
    close();
}

void LocalDatabase::close() {
    if (!db)
        return;
    commitGroup();
    const int rc = sqlite3_close_v2(db);
    // Even a failed close_v2 leaves the handle unusable for us: never touch it again.
    db = nullptr;
    if (rc != SQLITE_OK)
        qCDebug(lcDb) << "[DB] Error closing database file " << path.c_str();
    else
        qCDebug(lcDb) << "[DB] file {} closed successfully" << path.c_str();
}

bool LocalDatabase::isWritable() {
    if (!db || sqlite3_db_readonly(db, "main") != 0)
        return false;
    // The rollback journal is created beside the file at the first write.
    const QFileInfo file(QString::fromStdString(path));
    if (!QFileInfo(file.absolutePath()).isWritable())
        return false;
    // A write transaction that SQLite refuses outright; a busy database (the workstation writing)
    // is writable, only later.
    const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    const int primary = rc & 0xff;
    return primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN && primary != SQLITE_PERM &&
           primary != SQLITE_AUTH;
}

bool LocalDatabase::setBusyTimeout(int milliseconds) {
    if (!db)
        return false;
    return sqlite3_busy_timeout(db, milliseconds) == SQLITE_OK;
}

void LocalDatabase::fail(const std::string& message) {
    qCDebug(lcDb) << "[DB] Query execution error" << message.c_str();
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

struct LocalDatabase::StatementCache {
    std::unordered_map<const char*, PreparedStatement> prepared;
};

void LocalDatabase::runStatement(const SqlStatement& statement, StatementCache* cache) {
    // After a failed open or a close the handle is gone; report it like any statement failure.
    if (!db)
        fail(notOpenMessage);
    if (!statement.sql)
        fail("no SQL text");
    const RowCallback onRow = statement.onRow;
    const RowCallback bind = statement.bind;

    sqlite3_stmt* handle = nullptr;
    if (cache) {
        const auto cached = cache->prepared.find(statement.sql);
        if (cached != cache->prepared.end())
            handle = cached->second.get();
    }
    PreparedStatement prepared;
    if (!handle) {
        sqlite3_stmt* raw = nullptr;
        const int prepareResult = sqlite3_prepare_v2(
            db, statement.sql, static_cast<int>(std::strlen(statement.sql)) + 1, &raw, nullptr);
        prepared.reset(raw);
        checkResult(prepareResult);
        // Text holding only blanks or comments compiles to no statement: nothing to run.
        if (!prepared)
            return;
        handle = prepared.get();
        if (cache)
            cache->prepared.emplace(statement.sql, std::move(prepared));
    }

    if (bind)
        bind(handle);
    int rc;
    while ((rc = sqlite3_step(handle)) == SQLITE_ROW) {
        if (onRow)
            onRow(handle);
    }
    checkResult(rc);
    if (prepared) {
        checkResult(sqlite3_finalize(prepared.release()));
    } else {
        // Kept for the next run of the same text: no longer active, and no binding left over.
        checkResult(sqlite3_reset(handle));
        sqlite3_clear_bindings(handle);
    }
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

bool LocalDatabase::beginGroup() {
    if (grouping)
        return true;
    if (!db) {
        qCDebug(lcDb) << "[DB] Query execution error" << notOpenMessage;
        return false;
    }
    try {
        checkResult(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    } catch (...) {
        return false;
    }
    grouping = true;
    return true;
}

bool LocalDatabase::commitGroup() {
    if (!grouping)
        return true;
    grouping = false;
    try {
        checkResult(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        return true;
    } catch (...) {
        // A commit that failed (the lock was not granted in time, a full disk) leaves the
        // transaction open; nothing of it may stay pending behind the next statement.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
}

bool LocalDatabase::executeTransaction(const std::list<SqlStatement>& statements, bool immediate) {
    // Without a connection there is nothing to begin, and nothing to roll back.
    if (!db) {
        qCDebug(lcDb) << "[DB] Query execution error" << notOpenMessage;
        return false;
    }
    // SQLite has no nested transactions; the group's writes come first.
    commitGroup();
    try {
        checkResult(sqlite3_exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr));
        {
            StatementCache cache;
            for (const SqlStatement& statement : statements)
                runStatement(statement, &cache);
        }
        checkResult(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        return true;
    } catch (...) {
        // Every statement of the transaction has been finalized on the way out of the cache's
        // block, so the rollback meets no pending statement.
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
        patient.name = columnBytes(row, 1);
        patient.surname = columnBytes(row, 2);
        patient.fiscalCode = columnBytes(row, 3);
        if (columnIsNonEmptyText(row, 4))
            patient.phone = columnBytes(row, 4);
        if (columnIsNonEmptyText(row, 5))
            patient.email = columnBytes(row, 5);
        patient.birthDate = sqlite3_column_int64(row, 6);
        patient.sex = columnBytes(row, 7);
        patient.male = !patient.sex.empty() && (patient.sex[0] == 'M' || patient.sex[0] == 'm');
        patient.height = sqlite3_column_int64(row, 8);
        patient.weight = sqlite3_column_int64(row, 9);
        patient.status = columnText(row, 10);
        if (columnIsNonEmptyText(row, 11))
            patient.note = columnBytes(row, 11);
        if (columnIsNonEmptyText(row, 12))
            patient.pacemaker = columnBytes(row, 12);
        const int64_t syncedAt = sqlite3_column_int64(row, 13);
        if (syncedAt != 0)
            patient.syncedAt = syncedAt;
        // Read so that the upload sends what the workstation holds: patients come back from the
        // cloud in the next download.
        if (columnIsNonEmptyText(row, 14))
            patient.birthPlace = columnBytes(row, 14);
        patient.consPers = sqlite3_column_int64(row, 15) != 0 ? 1 : 0;
        patient.consSens = sqlite3_column_int64(row, 16) != 0 ? 1 : 0;
        const std::pair<int, const char*> numbers[] = {
            {8, "height"}, {9, "weight"}, {6, "birthdate"}, {15, "cons_pers"}, {16, "cons_sens"}};
        for (const auto& number : numbers) {
            if (!columnIsWholeOrNull(row, number.first)) {
                patient.unsendableColumn = number.second;
                break;
            }
        }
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
        qCDebug(lcDb) << QString::fromStdString(opener);
        qCDebug(lcDb) << QString::fromStdString(importer);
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

bool LocalDatabase::setPatientSyncDate(std::string fiscalCode, int64_t syncedAt) {
    qCDebug(lcDb) << "inside setPatientSyncDate";
    SqlStatement statement;
    statement.sql = setPatientSyncDateSql;
    statement.bind = [&fiscalCode, syncedAt](sqlite3_stmt* prepared) {
        bindInt64(prepared, 1, syncedAt);
        bindText(prepared, 2, fiscalCode, true);
    };
    return execute(statement);
}

bool LocalDatabase::setSessionSyncDate(std::string cloudId, int64_t syncedAt) {
    SqlStatement statement;
    statement.sql = setSessionSyncDateSql;
    statement.bind = [&cloudId, syncedAt](sqlite3_stmt* prepared) {
        bindInt64(prepared, 1, syncedAt);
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

bool LocalDatabase::upsertPatientFromCloud(QList<PatientRecord> patients, int64_t syncedAt, int* keptLocal) {
    qCDebug(lcDb) << "inside upsertPatientFromCloud -------------";
    if (keptLocal)
        *keptLocal = 0;
    // The entries refer to the records inside `patients`, which stays untouched until the
    // transaction has run; the statements refer to the entries.
    std::vector<std::unique_ptr<UpsertEntry>> entries;
    entries.reserve(static_cast<std::size_t>(patients.size()));
    std::list<SqlStatement> statements;
    for (const PatientRecord& patient : qAsConst(patients)) {
        entries.push_back(std::make_unique<UpsertEntry>(patient));
        UpsertEntry* entry = entries.back().get();

        SqlStatement read;
        read.sql = selectPatientForUpsertSql;
        read.bind = [entry](sqlite3_stmt* prepared) { bindBytes(prepared, 1, entry->patient.fiscalCode); };
        read.onRow = [entry](sqlite3_stmt* row) {
            for (int column = 0; column < PatientColumnCount; ++column) {
                sqlite3_value*& slot = entry->local[static_cast<std::size_t>(column)];
                sqlite3_value_free(slot);
                slot = sqlite3_value_dup(sqlite3_column_value(row, column));
                if (!slot)
                    throw std::runtime_error("out of memory");
            }
            entry->unsynchronised = sqlite3_column_int(row, PatientColumnCount) != 0;
            entry->found = true;
        };
        statements.push_back(read);

        SqlStatement update;
        update.sql = updatePatientSql;
        update.bind = [entry, syncedAt](sqlite3_stmt* prepared) {
            bindUpsertedPatient(prepared, *entry, syncedAt, true);
        };
        statements.push_back(update);

        SqlStatement insert;
        insert.sql = insertPatientSql;
        insert.bind = [entry, syncedAt](sqlite3_stmt* prepared) {
            bindUpsertedPatient(prepared, *entry, syncedAt, false);
        };
        statements.push_back(insert);
    }
    // The rows are read before they are written: taking the write lock first lets the busy timeout
    // wait for another writer (a read lock that must become a write lock fails at once instead).
    const bool ok = executeTransaction(statements, true);
    if (ok && keptLocal) {
        for (const auto& entry : entries) {
            if (entry->found && entry->unsynchronised)
                ++*keptLocal;
        }
    }
    return ok;
}

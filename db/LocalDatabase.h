#pragma once

#include "db/Records.h"

#include <QList>
#include <functional>
#include <list>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// Receives the prepared statement: binders set its parameters, row readers read the current row.
using RowCallback = std::function<void(sqlite3_stmt*)>;

// One SQL statement with its callbacks. The callbacks capture by reference what they bind or
// fill; the caller keeps those, and the text behind `sql`, alive until the executing call returns.
struct SqlStatement {
    RowCallback onRow; // called once per result row; may be empty
    RowCallback bind;  // called once after prepare, before the first step; may be empty
    const char* sql = nullptr;
};

// The agent's one connection to the workstation's SQLite database. Used from a single thread;
// no statement stays prepared between calls. Every operation reports failure as `false` (the
// details go to the debug stream). Only an exception of a caller's own callback that is not a
// std::exception passes through `execute`, after the statement has been finalized.
//
// The workstation application writes the same file while the agent runs, so the connection waits
// up to a busy timeout for a lock held by another process before a statement fails.
class LocalDatabase {
public:
    // How long a statement waits, from the open onwards, for a lock held by another process.
    static constexpr int DefaultBusyTimeoutMs = 5000;

    // Opens an existing file read-write (a missing file is not created) and enables foreign keys.
    // A failure is only logged; the object then stays usable, and every statement on it returns
    // false.
    explicit LocalDatabase(const char* path);
    // Closes the connection if it is still open.
    ~LocalDatabase();
    LocalDatabase(const LocalDatabase&) = delete;
    LocalDatabase& operator=(const LocalDatabase&) = delete;

    // Releases the connection. Only the first call closes and logs; later calls do nothing.
    void close();
    bool isOpen() const { return db != nullptr; }
    // Whether this connection can write the file now. SQLite opens a write-protected file
    // read-only without a word, and every update then fails while the requests that preceded it
    // have already reached the cloud; a cycle must not start on such a connection. False as well
    // when there is no connection, or the database's folder cannot take a journal.
    bool isWritable();
    // Changes that wait; false when there is no connection.
    bool setBusyTimeout(int milliseconds);

    // Runs one statement in autocommit mode (inside the open group, see beginGroup); true when
    // prepare, every step and finalize succeeded. On failure the SQLite message also goes to
    // standard output.
    bool execute(const SqlStatement& statement);
    // Grouped writes. beginGroup() opens one transaction, taking the write lock first (or waiting
    // for it like any statement); every statement after it runs inside that transaction until
    // commitGroup() commits them together, so several small updates cost one set of disk syncs
    // instead of one each. Until then nothing of the group is in the file: a process that ends
    // before the commit leaves none of it behind. A failed commit rolls the whole group back and
    // returns false. executeTransaction() and close() commit an open group first. beginGroup()
    // returns false without a connection or when the transaction cannot begin.
    bool beginGroup();
    bool commitGroup();
    bool inGroup() const { return grouping; }
    // Runs the statements in order between BEGIN (BEGIN IMMEDIATE when immediate: the write lock
    // is taken, or waited for, first) and COMMIT; on the first failure rolls everything back,
    // skips the rest and returns false. Statements whose `sql` points at the same text are
    // compiled once per transaction (the download's upsert runs three texts per patient).
    bool executeTransaction(const std::list<SqlStatement>& statements, bool immediate = false);
    // Throws std::runtime_error carrying the connection's error message unless rc is SQLITE_OK,
    // SQLITE_ROW or SQLITE_DONE; logs "[DB] Query execution error" first.
    void checkResult(int rc);
    // Binds `text` up to its first NUL byte. isStatic: the string outlives the statement, so
    // SQLite need not copy it. A failed bind is logged like a failed statement and thrown as
    // std::runtime_error, which the executing primitive turns into false.
    static void bindText(sqlite3_stmt* statement, int index, const std::string& text, bool isStatic);

    bool selectUsers(std::vector<UserRecord>& userList);
    // Patients never synchronised (synced_at NULL), by surname regardless of case. Appends. Texts
    // keep every byte of their column.
    bool selectPatientsToSync(std::vector<PatientRecord>& patients);
    // Sessions no longer open and not yet synchronised. Appends.
    bool selectSessionsToSync(std::vector<SessionRecord>& sessions);
    // True only when the session exists and its patient exists too.
    bool selectSession(int sessionId, SessionRecord& session);
    bool selectSessionWithCloudId(int sessionId, SessionRecord& session);
    // True only when the setting row exists.
    bool selectSettingValue(std::string settingId, std::string& value);
    // The four updates succeed also when no row matches. Times are seconds since the epoch, stored
    // in 64 bits.
    bool setPatientSyncDate(std::string fiscalCode, int64_t syncedAt);
    bool setSessionSyncDate(std::string cloudId, int64_t syncedAt);
    bool setSessionCloudId(int sessionId, std::string cloudId);
    bool setSettingValue(std::string settingId, std::string value);
    // Inserts or updates (by fiscal code) every patient in one transaction: all or none. Every
    // stored row gets synced_at = syncedAt.
    //  - A local row with unsynchronised changes (synced_at NULL) is left as it is: the local
    //    edit wins and is uploaded next (keptLocal, when given, counts these rows).
    //  - In a row that is updated, a column whose value already means what the cloud sends (see
    //    the upload's conversions) or that the cloud left out (absentFields) keeps its value and
    //    its bytes; the others take the cloud's values, texts with every byte.
    //  - A patient the workstation does not have is inserted.
    bool upsertPatientFromCloud(QList<PatientRecord> patients, int64_t syncedAt, int* keptLocal = nullptr);

private:
    // The statements one transaction has prepared, by the address of their text.
    struct StatementCache;
    // Prepares, binds, steps and finalizes one statement; throws on any failure. With a cache, a
    // text the cache holds is not compiled again (it is reset and its bindings cleared after its
    // run), and a new one is kept there instead of being finalized.
    void runStatement(const SqlStatement& statement, StatementCache* cache = nullptr);
    [[noreturn]] void fail(const std::string& message);

    std::string path;
    sqlite3* db = nullptr;
    bool grouping = false;
};

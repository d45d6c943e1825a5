/*
 * Keeps the reference cloud's patients, sessions and uploaded files: metadata as rows and JSON
 * text in a SQLite database in the data folder, and file bytes under files/<session id>. Each
 * public operation first checks its JSON input, throwing InvalidInput before touching storage,
 * then takes m_mutex and, when it writes, a Transaction that rolls back if anything later throws.
 * Patients are keyed by fiscal code and carry updated_ms for change queries. Sessions keep their
 * creation order through seq. Files are keyed by session and type. session_requests lets a
 * repeated session creation get its earlier session back. state() reads all of it back for
 * inspection.
 */
#include "cloud/CloudStore.h"

#include "cloud/Digest.h"
#include "cloud/IsoTime.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using nlohmann::json;

namespace tavo_cloud {

namespace {

// Text members of a patient as the cloud returns it (besides id, created_at and updated_at).
constexpr const char* kPatientTexts[] = {
    "profile_id", "name",   "surname",          "phone",     "email", "birthplace", "birthdate",
    "fiscalcode", "gender", "associated_medic", "pacemaker", "notes"};
// Numeric patient members: 0 in a new patient, and when present they must be JSON numbers of any
// kind.
constexpr const char* kPatientNumbers[] = {"weight", "height"};
// Boolean patient members: false in a new patient, and when present they must be true or false.
constexpr const char* kPatientFlags[] = {"cons_pers", "cons_sens"};

// Text members of a session taken from the client's body; "id", "patient_id", "created_at" and
// "updated_at" are the service's own.
constexpr const char* kSessionTexts[] = {
    "type",           "name",      "date",   "start",       "end",      "duration",
    "actualduration", "signals",   "status", "calibration", "medic_id", "results",
    "sleep_start",    "sleep_end", "report", "data_path",   "imei"};
// Boolean session members; a session stores false for any of them that the body leaves out.
constexpr const char* kSessionFlags[] = {"ecg_analysis_done", "psg_analysis_done"};

// A member explicitly set to null counts as missing, so null never overwrites a default or a
// stored value.
bool absent(const json& body, const char* key) {
    const auto it = body.find(key);
    return it == body.end() || it->is_null();
}

// Passes when the member is missing or null; fails only for a present value that is not a string,
// such as 5 or true.
void requireText(const json& body, const char* key) {
    if (!absent(body, key) && !body.at(key).is_string())
        throw InvalidInput(std::string("\"") + key + "\" must be a text");
}

// Precondition: requireText has passed for key, otherwise get<std::string> throws nlohmann's type
// error instead of InvalidInput.
std::string textOr(const json& body, const char* key, const std::string& fallback) {
    return absent(body, key) ? fallback : body.at(key).get<std::string>();
}

// The fiscal code is the patient's primary key, so it must be present, a string and non-empty; ""
// is rejected with the second message.
std::string requireFiscalcode(const json& body, const char* key) {
    if (absent(body, key))
        throw InvalidInput(std::string("missing fiscal code \"") + key + "\"");
    if (!body.at(key).is_string() || body.at(key).get<std::string>().empty())
        throw InvalidInput(std::string("\"") + key + "\" must be a non-empty text");
    return body.at(key).get<std::string>();
}

// A complete patient in which every known member has a value (texts "", numbers 0, flags false),
// with a fresh id and both timestamps at now; callers overlay the client's values on it.
json defaultPatient(const std::string& fiscalcode, int64_t now) {
    json p = json::object();
    p["id"] = newUuid();
    for (const char* key : kPatientTexts)
        p[key] = "";
    for (const char* key : kPatientNumbers)
        p[key] = 0;
    for (const char* key : kPatientFlags)
        p[key] = false;
    p["fiscalcode"] = fiscalcode;
    p["created_at"] = formatIsoMs(now);
    p["updated_at"] = formatIsoMs(now);
    return p;
}

} // namespace

// Prepared statement owned for one use; throws std::runtime_error with SQLite's message.
class CloudStore::Statement {
public:
    // On failure SQLite leaves the statement pointer null, and the throw from fail() carries the
    // connection's latest error message.
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            fail();
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, const std::string& text) {
        // Indexes are 1-based to match ?1, ?2 in the SQL. SQLITE_TRANSIENT makes SQLite copy the
        // text, so a temporary such as patient.dump() may be destroyed as soon as bind returns.
        check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, int64_t value) {
        check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    // True while a row is available.
    bool step() {
        // SQLITE_DONE ends the rows and returns false; any other code, such as a UNIQUE violation
        // on an INSERT, throws. Write statements call step() once for this check.
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail();
        return false;
    }
    std::string text(int column) const {
        // A NULL column gives a null pointer and so an empty string. The length is taken from
        // sqlite3_column_bytes after the text is fetched, so embedded zero bytes are kept.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(m_stmt, column))) : std::string();
    }
    // A NULL column reads as 0.
    int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            fail();
    }
    [[noreturn]] void fail() { throw std::runtime_error(std::string("storage: ") + sqlite3_errmsg(m_db)); }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

namespace {

// Rolls back unless committed, so a throwing operation leaves the database as it was.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the database write lock at the start, so a transaction either throws
    // here or gets the lock before it has done any work.
    explicit Transaction(sqlite3* db) : m_db(db) { run("BEGIN IMMEDIATE"); }
    // A destructor must not throw, so a failed ROLLBACK is ignored.
    ~Transaction() {
        if (!m_done)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // m_done is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
    void commit() {
        run("COMMIT");
        m_done = true;
    }

private:
    void run(const char* sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("storage: ") + sqlite3_errmsg(m_db));
    }
    sqlite3* m_db;
    bool m_done = false;
};

} // namespace

// The temporary folder is emptied and recreated on every start, so leftovers from uploads that a
// previous run never finished are removed.
CloudStore::CloudStore(const std::string& dataDir) : m_dataDir(dataDir) {
    std::error_code ec;
    fs::create_directories(m_dataDir + "/files", ec);
    if (ec)
        throw std::runtime_error("cannot create the data folder " + m_dataDir + ": " + ec.message());
    fs::remove_all(tempDir(), ec);
    fs::create_directories(tempDir(), ec);
    if (ec)
        throw std::runtime_error("cannot create " + tempDir() + ": " + ec.message());
    const std::string path = m_dataDir + "/cloud.sqlite";
    // FULLMUTEX makes SQLite serialise use of the connection as well. Even a failed open can
    // return a handle that must be closed; m_db stays null only when SQLite could not allocate
    // one.
    if (sqlite3_open_v2(path.c_str(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw std::runtime_error("cannot open " + path + ": " + message);
    }
    try {
        // WAL with synchronous=NORMAL: readers do not block the writer, and commits do not sync
        // the database file each time.
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        // Each patient row holds the whole patient as JSON text. updated_ms duplicates its
        // updated_at in milliseconds so that change queries can filter and sort on an indexed
        // integer.
        exec("CREATE TABLE IF NOT EXISTS patients ("
             " fiscalcode TEXT PRIMARY KEY NOT NULL,"
             " body TEXT NOT NULL,"
             " updated_ms INTEGER NOT NULL)");
        exec("CREATE INDEX IF NOT EXISTS patients_updated ON patients(updated_ms)");
        // seq gives creation order for state(), while id is the UUID clients see.
        exec("CREATE TABLE IF NOT EXISTS sessions ("
             " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
             " id TEXT UNIQUE NOT NULL,"
             " body TEXT NOT NULL,"
             " acquired INTEGER NOT NULL DEFAULT 0)");
        // UNIQUE(session_id, type) allows one file per type in each session; a new upload of the
        // same type updates that row.
        exec("CREATE TABLE IF NOT EXISTS files ("
             " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
             " session_id TEXT NOT NULL,"
             " type TEXT NOT NULL,"
             " file_name TEXT NOT NULL,"
             " size INTEGER NOT NULL,"
             " sha256 TEXT NOT NULL,"
             " patient_fiscalcode TEXT NOT NULL,"
             " UNIQUE(session_id, type))");
        // The client's own identifier of a session creation ("id" of the posted body) and the
        // session it created, so that a repeated creation gets the same session back.
        exec("CREATE TABLE IF NOT EXISTS session_requests ("
             " client_id TEXT PRIMARY KEY NOT NULL,"
             " session_id TEXT NOT NULL,"
             " repeats INTEGER NOT NULL DEFAULT 0)");
    } catch (...) {
        // A throwing constructor never runs the destructor, so the handle is closed here before
        // the exception goes on.
        sqlite3_close_v2(m_db);
        m_db = nullptr;
        throw;
    }
}

CloudStore::~CloudStore() {
    sqlite3_close_v2(m_db);
}

// SQLite allocates the error text, so it is copied into message before sqlite3_free releases it.
void CloudStore::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("storage: " + message);
    }
}

// Takes no lock; callers hold m_mutex and an open Transaction. A missing patient comes back as
// JSON null, which callers test with is_null().
json CloudStore::readPatient(const std::string& fiscalcode) {
    Statement st(m_db, "SELECT body FROM patients WHERE fiscalcode = ?1");
    st.bind(1, fiscalcode);
    if (!st.step())
        return nullptr;
    return json::parse(st.text(0));
}

// An upsert keyed by the patient's own fiscalcode member; for an existing patient it replaces both
// the body and updated_ms.
void CloudStore::writePatient(const json& patient, int64_t updatedMs) {
    Statement st(
        m_db,
        "INSERT INTO patients (fiscalcode, body, updated_ms) VALUES (?1, ?2, ?3)"
        " ON CONFLICT(fiscalcode) DO UPDATE SET body = excluded.body, updated_ms = excluded.updated_ms");
    st.bind(1, patient.at("fiscalcode").get<std::string>()).bind(2, patient.dump()).bind(3, updatedMs);
    st.step();
}

// Builds the patient from defaults, so known members the body leaves out are reset. Example: a
// stored weight of 70 and a body with no weight give weight 0. Only id, created_at and, unless the
// body sets it, profile_id come from the stored patient. updated_at is always now, any id in the
// body is ignored, and members outside the three lists are dropped.
json CloudStore::savePatient(const json& body, bool& created) {
    if (!body.is_object())
        throw InvalidInput("the patient must be a JSON object");
    const std::string fiscalcode = requireFiscalcode(body, "fiscalcode");
    for (const char* key : kPatientTexts)
        requireText(body, key);
    for (const char* key : kPatientNumbers) {
        if (!absent(body, key) && !body.at(key).is_number())
            throw InvalidInput(std::string("\"") + key + "\" must be a number");
    }
    for (const char* key : kPatientFlags) {
        if (!absent(body, key) && !body.at(key).is_boolean())
            throw InvalidInput(std::string("\"") + key + "\" must be true or false");
    }
    const std::string birthdate = textOr(body, "birthdate", "");
    // birthdate may be "", but any other text must parse as ISO 8601.
    if (!birthdate.empty() && !parseIsoMs(birthdate))
        throw InvalidInput("\"birthdate\" must be an ISO 8601 date or date-time");

    // The clock is read before the lock, so the timestamp is when the request was checked, not
    // when its write happened.
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    const json existing = readPatient(fiscalcode);
    created = existing.is_null();
    json patient = defaultPatient(fiscalcode, now);
    if (!created) {
        // The stored id is kept, so a patient keeps one id across saves; only a stored patient
        // without an id gets the fresh one.
        patient["id"] = existing.value("id", patient["id"].get<std::string>());
        patient["profile_id"] = existing.value("profile_id", json(""));
        patient["created_at"] = existing.value("created_at", patient["created_at"]);
    }
    for (const char* key : kPatientTexts) {
        if (!absent(body, key))
            patient[key] = body.at(key);
    }
    for (const char* key : kPatientNumbers) {
        if (!absent(body, key))
            patient[key] = body.at(key);
    }
    for (const char* key : kPatientFlags) {
        if (!absent(body, key))
            patient[key] = body.at(key);
    }
    writePatient(patient, now);
    tx.commit();
    return patient;
}

// Unlike savePatient, merges each item into the stored patient and copies every member given,
// including id and unknown ones. A single object is taken as a one-item list. All items share one
// transaction, so one bad item throws and stores none of them.
json CloudStore::seedPatients(const json& patients) {
    const json list = patients.is_object() ? json::array({patients}) : patients;
    if (!list.is_array())
        throw InvalidInput("expected a JSON array of patients");
    const int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    json stored = json::array();
    for (const json& item : list) {
        if (!item.is_object())
            throw InvalidInput("every patient must be a JSON object");
        const std::string fiscalcode = requireFiscalcode(item, "fiscalcode");
        int64_t updated = now;
        // An explicit updated_at lets a seeded patient be backdated for patientsChangedSince; a
        // non-string value becomes nullopt and is rejected like unparseable text.
        if (!absent(item, "updated_at")) {
            const auto parsed = item.at("updated_at").is_string()
                                    ? parseIsoMs(item.at("updated_at").get<std::string>())
                                    : std::nullopt;
            if (!parsed)
                throw InvalidInput("\"updated_at\" of " + fiscalcode + " must be an ISO 8601 date-time");
            updated = *parsed;
        }
        json patient = readPatient(fiscalcode);
        if (patient.is_null())
            patient = defaultPatient(fiscalcode, now);
        for (const auto& member : item.items())
            patient[member.key()] = member.value();
        // Overwrites the updated_at that the loop copied with the parsed time in the service's own
        // format, so the text always matches updated_ms.
        patient["updated_at"] = formatIsoMs(updated);
        writePatient(patient, updated);
        stored.push_back(patient);
    }
    tx.commit();
    return stored;
}

json CloudStore::patientsChangedSince(std::optional<int64_t> fromMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement st(m_db, "SELECT body FROM patients WHERE updated_ms >= ?1 ORDER BY updated_ms, fiscalcode");
    // The bound is inclusive, so a patient updated exactly at fromMs is returned. With no bound,
    // INT64_MIN returns every patient. Ties in updated_ms are ordered by fiscal code.
    st.bind(1, fromMs ? *fromMs : INT64_MIN);
    json out = json::array();
    while (st.step())
        out.push_back(json::parse(st.text(0)));
    return out;
}

// All checks and the new session body come before the lock. created reports whether a new session
// was stored or an earlier one was returned for a repeated creation.
json CloudStore::createSession(const json& body, bool& created) {
    if (!body.is_object())
        throw InvalidInput("the session must be a JSON object");
    const std::string fiscalcode = requireFiscalcode(body, "patient_fiscalcode");
    // local_id is required and must be a JSON integer; 3.0 or "3" is rejected.
    if (absent(body, "local_id") || !body.at("local_id").is_number_integer())
        throw InvalidInput("\"local_id\" must be an integer number");
    for (const char* key : kSessionTexts)
        requireText(body, key);
    for (const char* key : kSessionFlags) {
        if (!absent(body, key) && !body.at(key).is_boolean())
            throw InvalidInput(std::string("\"") + key + "\" must be true or false");
    }

    const std::string now = formatIsoMs(nowMs());
    json session = json::object();
    session["id"] = newUuid();
    for (const char* key : kSessionTexts)
        session[key] = textOr(body, key, "");
    for (const char* key : kSessionFlags)
        session[key] = absent(body, key) ? false : body.at(key).get<bool>();
    session["patient_fiscalcode"] = fiscalcode;
    // local_id is copied as the same JSON value, which the repeat check compares exactly.
    session["local_id"] = body.at("local_id");
    session["created_at"] = now;
    session["updated_at"] = now;

    // The client names each creation with an identifier of its own ("id"). A client that did not
    // learn the outcome of a creation (its reply was lost, or the client stopped before storing
    // it) sends the same creation again: it gets the session it created the first time, provided
    // the repeat is for the same patient and the same local session.
    requireText(body, "id");
    // An empty or missing id turns off repeat detection, so every such request creates a new
    // session.
    const std::string clientId = absent(body, "id") ? std::string() : body.at("id").get<std::string>();

    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    // A repeat counts only with the same patient and local_id. Example: id "k" first sent with
    // local_id 3, then again with local_id 4, creates a second session, and the INSERT OR REPLACE
    // below moves "k" to that new session.
    if (!clientId.empty()) {
        Statement st(m_db, "SELECT s.body FROM session_requests r JOIN sessions s ON s.id = r.session_id"
                           " WHERE r.client_id = ?1");
        st.bind(1, clientId);
        if (st.step()) {
            json earlier = json::parse(st.text(0));
            if (earlier.value("patient_fiscalcode", std::string()) == fiscalcode &&
                earlier.value("local_id", json()) == body.at("local_id")) {
                // The repeats counter feeds repeated_creations in state().
                Statement count(m_db,
                                "UPDATE session_requests SET repeats = repeats + 1 WHERE client_id = ?1");
                count.bind(1, clientId);
                count.step();
                tx.commit();
                created = false;
                return earlier;
            }
        }
    }
    // The session may name a patient the cloud has not stored; patient_id is then "".
    const json patient = readPatient(fiscalcode);
    session["patient_id"] = patient.is_object() ? patient.value("id", json("")) : json("");
    {
        Statement st(m_db, "INSERT INTO sessions (id, body) VALUES (?1, ?2)");
        st.bind(1, session["id"].get<std::string>()).bind(2, session.dump());
        st.step();
    }
    if (!clientId.empty()) {
        // REPLACE deletes the old mapping and inserts a new one, so its repeats count restarts at
        // 0.
        Statement st(m_db, "INSERT OR REPLACE INTO session_requests (client_id, session_id) VALUES (?1, ?2)");
        st.bind(1, clientId).bind(2, session["id"].get<std::string>());
        st.step();
    }
    tx.commit();
    created = true;
    return session;
}

bool CloudStore::sessionExists(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement st(m_db, "SELECT 1 FROM sessions WHERE id = ?1");
    st.bind(1, id);
    return st.step();
}

// Reads only m_dataDir, so it needs no lock.
std::string CloudStore::sessionFolder(const std::string& id) const {
    // Identifiers are the service's own UUIDs, so they are safe as folder names.
    return m_dataDir + "/files/" + id;
}

// Steps in order: check the session, note whether this type existed, upsert its row, list the
// session's types, then move the file. A rename failure throws before commit, so the row is rolled
// back. The result lists types in first-upload order, because the upsert keeps a row's seq.
// Example: uploads a, b, a give ["a", "b"], with replaced true on the last.
std::vector<std::string> CloudStore::storeFile(const std::string& sessionId, const StoredFile& file,
                                               const std::string& tempPath, bool& replaced) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Transaction tx(m_db);
    {
        Statement st(m_db, "SELECT 1 FROM sessions WHERE id = ?1");
        st.bind(1, sessionId);
        if (!st.step())
            throw InvalidInput("unknown session " + sessionId);
    }
    {
        Statement st(m_db, "SELECT 1 FROM files WHERE session_id = ?1 AND type = ?2");
        st.bind(1, sessionId).bind(2, file.type);
        replaced = st.step();
    }
    {
        Statement st(m_db, "INSERT INTO files (session_id, type, file_name, size, sha256, patient_fiscalcode)"
                           " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id, type) DO UPDATE SET"
                           " file_name = excluded.file_name, size = excluded.size, sha256 = excluded.sha256,"
                           " patient_fiscalcode = excluded.patient_fiscalcode");
        st.bind(1, sessionId)
            .bind(2, file.type)
            .bind(3, file.fileName)
            .bind(4, file.size)
            .bind(5, file.sha256);
        st.bind(6, file.patientFiscalcode);
        st.step();
    }
    std::vector<std::string> types;
    {
        Statement st(m_db, "SELECT type FROM files WHERE session_id = ?1 ORDER BY seq");
        st.bind(1, sessionId);
        while (st.step())
            types.push_back(st.text(0));
    }
    std::error_code ec;
    const std::string folder = sessionFolder(sessionId);
    // The session's folder is created with its first file.
    fs::create_directories(folder, ec);
    if (ec)
        throw std::runtime_error("cannot create " + folder + ": " + ec.message());
    // The type is one of the service's fixed names, never client text, so it is safe as a file name.
    fs::rename(tempPath, folder + "/" + file.type, ec);
    if (ec)
        throw std::runtime_error("cannot store the upload in " + folder + ": " + ec.message());
    tx.commit();
    return types;
}

// sqlite3_changes counts rows the UPDATE matched, so an already acquired session still returns
// true; false only for an unknown id.
bool CloudStore::markAcquired(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement st(m_db, "UPDATE sessions SET acquired = 1 WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return sqlite3_changes(m_db) > 0;
}

// A full snapshot taken under the lock: patients in change order, and sessions in creation order,
// each with acquired, repeated_creations and its files.
json CloudStore::state() {
    std::lock_guard<std::mutex> lock(m_mutex);
    json patients = json::array();
    {
        Statement st(m_db, "SELECT body FROM patients ORDER BY updated_ms, fiscalcode");
        while (st.step())
            patients.push_back(json::parse(st.text(0)));
    }
    json sessions = json::array();
    {
        // The correlated subquery sums repeats over every client id mapped to the session;
        // COALESCE gives 0 when none is.
        Statement st(m_db,
                     "SELECT id, body, acquired, (SELECT COALESCE(SUM(repeats), 0) FROM session_requests"
                     " r WHERE r.session_id = sessions.id) FROM sessions ORDER BY seq");
        while (st.step()) {
            json session = json::parse(st.text(1));
            session["acquired"] = st.integer(2) != 0;
            session["repeated_creations"] = st.integer(3);
            json files = json::array();
            // One more statement per session, run while the outer one is still stepping over the
            // same connection.
            Statement fst(m_db, "SELECT type, file_name, size, sha256, patient_fiscalcode FROM files"
                                " WHERE session_id = ?1 ORDER BY seq");
            fst.bind(1, st.text(0));
            while (fst.step()) {
                files.push_back({{"type", fst.text(0)},
                                 {"file_name", fst.text(1)},
                                 {"size", fst.integer(2)},
                                 {"sha256", fst.text(3)},
                                 {"patient_fiscalcode", fst.text(4)}});
            }
            session["files"] = std::move(files);
            sessions.push_back(std::move(session));
        }
    }
    return {{"patients", std::move(patients)}, {"sessions", std::move(sessions)}};
}

} // namespace tavo_cloud

// The named queries on a real workstation database: what they read, what they write, and the rows
// the workstation application may leave in unexpected shapes.
#include "db/LocalDatabase.h"
#include "support/Capture.h"
#include "support/TestDatabase.h"

#include <QtTest>
#include <memory>

namespace {

// Converts a std::string to a QString with QString::fromStdString, which reads the bytes as UTF-8,
// so comparisons below report readable text on failure.
QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The fields a reader fills, by name, so data tables can point at one of them.
QVariant patientField(const PatientRecord& p, const QString& field) {
    if (field == "id")
        return p.id;
    if (field == "name")
        return text(p.name);
    if (field == "surname")
        return text(p.surname);
    if (field == "fiscalCode")
        return text(p.fiscalCode);
    if (field == "male")
        return p.male;
    // Height and weight are widened to int so that QVariant(300) and QVariant(256) in the data
    // table compare equal as ints, and values above 255 are checked unclipped.
    if (field == "height")
        return int(p.height);
    if (field == "weight")
        return int(p.weight);
    if (field == "unsendableColumn")
        return text(p.unsendableColumn);
    // birthDate and syncedAt are returned as qlonglong to match the QVariant(qlonglong(...))
    // expectations, which hold values beyond 32 bits such as 4102444800.
    if (field == "birthDate")
        return qlonglong(p.birthDate);
    if (field == "status")
        return text(p.status);
    if (field == "note")
        return text(p.note);
    if (field == "phone")
        return text(p.phone);
    if (field == "email")
        return text(p.email);
    if (field == "pacemaker")
        return text(p.pacemaker);
    if (field == "syncedAt")
        return qlonglong(p.syncedAt);
    return {};
}

// Does for SessionRecord what patientField does for patients. An unknown name gives an invalid
// QVariant, so sessionListReaderEdgeCases_data may only name the fields listed here.
QVariant sessionField(const SessionRecord& s, const QString& field) {
    if (field == "id")
        return s.id;
    if (field == "patientFC")
        return text(s.patientFC);
    if (field == "status")
        return text(s.status);
    if (field == "dataPathName")
        return text(s.dataPathName);
    if (field == "reportPathName")
        return text(s.reportPathName);
    if (field == "cloudId")
        return text(s.cloudId);
    if (field == "endRecDate")
        return qlonglong(s.endRecDate);
    if (field == "startRecDate")
        return qlonglong(s.startRecDate);
    if (field == "operatorUsername")
        return text(s.operatorUsername);
    return {};
}

// Builds a downloaded patient with every uploaded field non-empty. The apostrophe in the surname
// and the SQL-like note check that values are bound rather than spliced into SQL. The birth date
// works out as -86400 * 3650 = -315360000, the number expected in the concatenated rows further
// down.
PatientRecord cloudPatient(const std::string& fiscalCode, const std::string& name) {
    PatientRecord p;
    p.fiscalCode = fiscalCode;
    p.name = name;
    p.surname = "D'Angelo";
    p.phone = "+39 070 123";
    p.email = "x@example.org";
    p.birthPlace = "Nuoro";
    p.birthDate = -86400 * 365LL * 10; // before 1970
    p.male = true;
    p.height = 181;
    p.weight = 77;
    p.consPers = 1;
    p.consSens = 0;
    p.note = "note; DROP TABLE Patients; --";
    p.pacemaker = "no";
    return p;
}

// Sets a field of a downloaded record by name: texts from their bytes, numbers as they are.
void setCloudField(PatientRecord& p, const QString& field, const QVariant& value) {
    const std::string bytes = value.toByteArray().toStdString();
    if (field == "name")
        p.name = bytes;
    else if (field == "phone")
        p.phone = bytes;
    else if (field == "birthPlace")
        p.birthPlace = bytes;
    else if (field == "note")
        p.note = bytes;
    else if (field == "sex")
        p.sex = bytes;
    else if (field == "consPers")
        p.consPers = static_cast<uint8_t>(value.toInt());
    else if (field == "height")
        p.height = value.toLongLong();
    else if (field == "birthDate")
        p.birthDate = value.toLongLong();
}

} // namespace

// Qt Test calls init before and cleanup after every private slot, so each test function starts
// with a fresh database file holding only the three USERS rows.
class TestDbQueries : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void selectUsers();
    void selectPatientsToSync();
    void patientReaderEdgeCases_data();
    void patientReaderEdgeCases();
    void selectSessionsToSync();
    void sessionListReaderEdgeCases_data();
    void sessionListReaderEdgeCases();
    void selectSession();
    void selectSessionNotFound_data();
    void selectSessionNotFound();
    void selectSessionNullTexts();
    void selectSessionWithCloudId();
    void settings();
    void syncMarksAndCloudId();
    void upsertInsertsAndUpdates();
    void upsertSameFiscalCodeTwice();
    void upsertRollsBackOnConstraintViolation();
    void upsertEmptyList();
    void upsertKeepsUnsynchronisedRow();
    void upsertKeepsWhatTheColumnAlreadyMeans_data();
    void upsertKeepsWhatTheColumnAlreadyMeans();

private:
    // Owns the test's database file. The tests also use it to seed rows with raw SQL and to read
    // results back behind the connection under test.
    std::unique_ptr<TestDatabase> file;
    // The connection under test, opened on the same file that the file member writes to.
    std::unique_ptr<LocalDatabase> db;
};

// Seeds the users first and opens LocalDatabase afterwards. A failed QVERIFY here aborts the test
// function before it runs.
void TestDbQueries::init() {
    file = std::make_unique<TestDatabase>();
    QVERIFY(file->isValid());
    // The lower-case surname 'rossi' is what lets selectUsers show that ordering ignores case.
    QVERIFY(file->exec("INSERT INTO USERS (id, name, surname, username, password, role) VALUES "
                       "(1, 'Anna', 'rossi', 'arossi', 'pw1', 'doctor'),"
                       "(2, 'Bruno', 'Bianchi', 'bbianchi', 'pw2', 'operator'),"
                       "(3, 'Carla', 'Zeta', 'czeta', 'pw3', 'admin');"));
    // pathUtf8() returns a std::string, and c_str() hands LocalDatabase a pointer that is only
    // valid while that temporary lives, that is, during this constructor call.
    db = std::make_unique<LocalDatabase>(file->pathUtf8().c_str());
    QVERIFY(db->isOpen());
}

// The connection is reset before the TestDatabase it was opened on is destroyed.
void TestDbQueries::cleanup() {
    db.reset();
    file.reset();
}

void TestDbQueries::selectUsers() {
    // The vector starts with one default element, so the three rows land at indexes 1 to 3 and the
    // size becomes 4. The element at index 0 is left in place.
    std::vector<UserRecord> users(1); // appended to, never cleared
    QVERIFY(db->selectUsers(users));
    // A case-sensitive ordering would put 'rossi' after 'Zeta', because 'r' sorts after 'Z' in
    // ASCII. The expected order Bianchi, rossi, Zeta rules that out.
    QCOMPARE(users.size(), size_t(4));
    QCOMPARE(users[1].id, 2);
    QCOMPARE(text(users[1].name), QStringLiteral("Bruno"));
    QCOMPARE(text(users[1].surname), QStringLiteral("Bianchi"));
    QCOMPARE(text(users[1].username), QStringLiteral("bbianchi"));
    QCOMPARE(text(users[1].password), QStringLiteral("pw2"));
    QCOMPARE(text(users[1].role), QStringLiteral("operator"));
    // By surname, regardless of case.
    QCOMPARE(text(users[2].surname), QStringLiteral("rossi"));
    QCOMPARE(text(users[3].surname), QStringLiteral("Zeta"));
}

void TestDbQueries::selectPatientsToSync() {
    // Patient 9 has synced_at 123 and must be skipped. Patients 7 and 8 have NULL synced_at and
    // are the two expected back. Patient 8 has NULLs in most optional columns.
    QVERIFY(file->exec(
        "INSERT INTO Patients (id, name, surname, fiscalcode, phone, email, birthdate, sex, height, weight, "
        "status, note, pacemaker, birthplace, cons_pers, cons_sens, synced_at) VALUES "
        "(7, 'Nicolò', 'verdi', 'VRDNCL', '333', 'n@v.it', -1000, 'M', 180, 80, 'ACTIVE', 'allergie', 'sì',"
        " 'Cagliari', 1, 1, NULL),"
        "(8, 'Ada', 'Abis', 'BSADAA', NULL, NULL, 0, 'F', 160, 55, 'ACTIVE', NULL, NULL, NULL, 0, 0, NULL),"
        "(9, 'Sync', 'Done', 'SYNCED', NULL, NULL, 0, 'F', 0, 0, 'ACTIVE', NULL, NULL, NULL, 0, 0, 123);"));
    std::vector<PatientRecord> patients;
    QVERIFY(db->selectPatientsToSync(patients));
    QCOMPARE(patients.size(), size_t(2));
    QCOMPARE(text(patients[0].fiscalCode), QStringLiteral("BSADAA")); // "Abis" before "verdi"
    const PatientRecord& p = patients[1];
    QCOMPARE(p.id, 7);
    QCOMPARE(text(p.name), QStringLiteral("Nicolò"));
    QCOMPARE(text(p.surname), QStringLiteral("verdi"));
    QCOMPARE(text(p.fiscalCode), QStringLiteral("VRDNCL"));
    QCOMPARE(text(p.phone), QStringLiteral("333"));
    QCOMPARE(text(p.email), QStringLiteral("n@v.it"));
    QCOMPARE(p.birthDate, int64_t(-1000));
    QVERIFY(p.male);
    QCOMPARE(int(p.height), 180);
    QCOMPARE(int(p.weight), 80);
    QCOMPARE(text(p.status), QStringLiteral("ACTIVE"));
    QCOMPARE(text(p.note), QStringLiteral("allergie"));
    QCOMPARE(text(p.pacemaker), QStringLiteral("sì"));
    // A NULL synced_at is read as 0.
    QCOMPARE(p.syncedAt, int64_t(0));
    // Read so that the upload sends them.
    QCOMPARE(text(p.birthPlace), QStringLiteral("Cagliari"));
    QCOMPARE(int(p.consPers), 1);
    QCOMPARE(int(p.consSens), 1);
    // Patient 8's NULL birthplace and cons_sens of 0 come back as an empty string and 0.
    QVERIFY(patients[0].birthPlace.empty());
    QCOMPARE(int(patients[0].consSens), 0);
}

// Each row overwrites one column of a complete patient row with a raw SQL expression, then names
// the record field to inspect and its expected value. Text literals therefore carry their own
// quotes, and NULL is the SQL keyword.
void TestDbQueries::patientReaderEdgeCases_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("phone NULL") << "phone"
                                << "NULL"
                                << "phone" << QVariant(QString());
    QTest::newRow("phone empty") << "phone"
                                 << "''"
                                 << "phone" << QVariant(QString());
    QTest::newRow("email NULL") << "email"
                                << "NULL"
                                << "email" << QVariant(QString());
    QTest::newRow("email empty") << "email"
                                 << "''"
                                 << "email" << QVariant(QString());
    QTest::newRow("note NULL") << "note"
                               << "NULL"
                               << "note" << QVariant(QString());
    QTest::newRow("note empty") << "note"
                                << "''"
                                << "note" << QVariant(QString());
    QTest::newRow("pacemaker NULL") << "pacemaker"
                                    << "NULL"
                                    << "pacemaker" << QVariant(QString());
    QTest::newRow("pacemaker empty") << "pacemaker"
                                     << "''"
                                     << "pacemaker" << QVariant(QString());
    QTest::newRow("name NULL") << "name"
                               << "NULL"
                               << "name" << QVariant(QString());
    QTest::newRow("surname NULL") << "surname"
                                  << "NULL"
                                  << "surname" << QVariant(QString());
    // These rows show how sex maps to male: NULL, empty, 'F' and 'f' give false, while 'm', 'M'
    // and 'Maschio' give true.
    QTest::newRow("sex NULL") << "sex"
                              << "NULL"
                              << "male" << QVariant(false);
    QTest::newRow("sex empty") << "sex"
                               << "''"
                               << "male" << QVariant(false);
    QTest::newRow("sex m lower case") << "sex"
                                      << "'m'"
                                      << "male" << QVariant(true);
    QTest::newRow("sex M") << "sex"
                           << "'M'"
                           << "male" << QVariant(true);
    QTest::newRow("sex Maschio") << "sex"
                                 << "'Maschio'"
                                 << "male" << QVariant(true);
    QTest::newRow("sex F") << "sex"
                           << "'F'"
                           << "male" << QVariant(false);
    // Values above 255 must reach the record intact: height 300 and weight 256 are both expected
    // unchanged.
    QTest::newRow("height 300") << "height"
                                << "300"
                                << "height" << QVariant(300);
    QTest::newRow("height 255") << "height"
                                << "255"
                                << "height" << QVariant(255);
    QTest::newRow("weight 256") << "weight"
                                << "256"
                                << "weight" << QVariant(256);
    // 4102444800 is larger than the 32-bit signed maximum of 2147483647, so the birth date has to
    // be read as a 64-bit integer.
    QTest::newRow("birthdate 64-bit") << "birthdate"
                                      << "4102444800"
                                      << "birthDate" << QVariant(qlonglong(4102444800LL));
    // The expected QString is built with an explicit length of 5, so the reader must keep the
    // bytes after the NUL rather than stop at it.
    QTest::newRow("text with NUL") << "name"
                                   << "'Ann' || char(0) || 'x'"
                                   << "name" << QVariant(QString::fromUtf8("Ann\0x", 5));
    QTest::newRow("sex f lower case") << "sex"
                                      << "'f'"
                                      << "male" << QVariant(false);
    // Values the cloud could not be given unaltered are named, so the upload can refuse them.
    QTest::newRow("height not whole") << "height"
                                      << "170.5"
                                      << "unsendableColumn" << QVariant(QStringLiteral("height"));
    QTest::newRow("weight as text") << "weight"
                                    << "'80 kg'"
                                    << "unsendableColumn" << QVariant(QStringLiteral("weight"));
    QTest::newRow("whole numbers are sendable") << "weight"
                                                << "80"
                                                << "unsendableColumn" << QVariant(QString());
}

// Inserts one complete patient, overwrites one column with the row's expression, reads it back
// through selectPatientsToSync and compares the chosen field.
void TestDbQueries::patientReaderEdgeCases() {
    QFETCH(QString, column);
    QFETCH(QString, value);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    QVERIFY(file->exec(
        "INSERT INTO Patients (name, surname, fiscalcode, phone, email, sex, height, weight, note, "
        "pacemaker) VALUES ('N', 'S', 'FC1', '1', 'e', 'M', 1, 1, 'n', 'p');"));
    // The column and value are spliced in verbatim with arg, which is why the data table spells
    // SQL literals itself.
    QVERIFY(file->exec(QStringLiteral("UPDATE Patients SET %1 = %2;").arg(column, value)));
    std::vector<PatientRecord> patients;
    QVERIFY(db->selectPatientsToSync(patients));
    QCOMPARE(patients.size(), size_t(1));
    const QVariant actual = patientField(patients[0], field);
    // String expectations are compared through toString, so only the text counts, not which type
    // the QVariant holds.
    if (expected.type() == QVariant::String)
        QCOMPARE(actual.toString(), expected.toString());
    else
        QCOMPARE(actual, expected);
}

// Session 11 is OPEN and session 12 already has synced_at 99, so only sessions 10 (CLOSED) and 13
// (ANALYZED) are expected. Session 10's startRecDate needs 64 bits.
void TestDbQueries::selectSessionsToSync() {
    QVERIFY(file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                       "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, whoImportedID, "
                       "startRecDate, startSetupDate, "
                       "endRecDate, dataPathName, cloudId, synced_at) VALUES "
                       "(10, 'FC1', 'CLOSED', 1, 2, 4102444800, 1600000000, 1600003600, 'S10', NULL, NULL),"
                       "(11, 'FC1', 'OPEN', 1, NULL, 1, 1, 2, 'S11', NULL, NULL),"
                       "(12, 'FC1', 'ANALYZED', 1, NULL, 1, 1, 2, 'S12', 'cloud-12', 99),"
                       "(13, 'FC1', 'ANALYZED', 2, NULL, 1, 1, 2, 'S13', 'cloud-13', NULL);"));
    // Collects debug output for the duration of this scope, which the end of the test inspects.
    DebugCapture debug;
    std::vector<SessionRecord> sessions;
    QVERIFY(db->selectSessionsToSync(sessions));
    QCOMPARE(sessions.size(), size_t(2));
    // Sorted by id because this test does not assert the query's own order.
    std::sort(sessions.begin(), sessions.end(),
              [](const SessionRecord& a, const SessionRecord& b) { return a.id < b.id; });
    const SessionRecord& s = sessions[0];
    QCOMPARE(s.id, 10);
    QCOMPARE(text(s.patientFC), QStringLiteral("FC1"));
    QCOMPARE(text(s.status), QStringLiteral("CLOSED"));
    QCOMPARE(s.startRecDate, int64_t(4102444800LL));
    QCOMPARE(s.startSetupDate, int64_t(1600000000));
    QCOMPARE(s.endRecDate, int64_t(1600003600));
    QCOMPARE(text(s.dataPathName), QStringLiteral("S10"));
    QVERIFY(s.cloudId.empty());
    // Session 10 has opener 1 and importer 2, and the opener's username is the one chosen.
    QCOMPARE(text(s.operatorUsername), QStringLiteral("arossi"));
    // Not read by this query.
    QCOMPARE(s.whoOpenedID, 0);
    QVERIFY(s.reportPathName.empty());
    // Session 13 is returned even though it already has a cloudId, because its synced_at is NULL.
    QCOMPARE(sessions[1].id, 13);
    QCOMPARE(text(sessions[1].cloudId), QStringLiteral("cloud-13"));
    QCOMPARE(text(sessions[1].operatorUsername), QStringLiteral("bbianchi"));

    // Both user names of every row go to the debug stream, quoted, one per line.
    QStringList names = debug.lines();
    names.sort();
    // Each of the two rows prints its opener and its importer name. Session 10 gives arossi and
    // bbianchi. Session 13 gives bbianchi and, with no importer, an empty name printed as "".
    // Sorted, that makes the four lines listed.
    QCOMPARE(names, (QStringList{"\"\"", "\"arossi\"", "\"bbianchi\"", "\"bbianchi\""}));
}

// Each row is a SET clause applied to one session, with the field to check and its expected value.
void TestDbQueries::sessionListReaderEdgeCases_data() {
    QTest::addColumn<QString>("assignments");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("expected");

    QTest::newRow("endRecDate NULL") << "endRecDate = NULL"
                                     << "endRecDate" << QVariant(qlonglong(0));
    // An opener id with no USERS row falls back to the importer: whoOpenedID 99 is unmatched, so
    // importer 3, czeta, is chosen.
    QTest::newRow("opener without user row: importer")
        << "whoOpenedID = 99, whoImportedID = 3"
        << "operatorUsername" << QVariant(QStringLiteral("czeta"));
    QTest::newRow("no opener: importer") << "whoOpenedID = NULL, whoImportedID = 2"
                                         << "operatorUsername" << QVariant(QStringLiteral("bbianchi"));
    QTest::newRow("opener wins") << "whoOpenedID = 1, whoImportedID = 2"
                                 << "operatorUsername" << QVariant(QStringLiteral("arossi"));
    // With neither user set, the operator username is empty. NULL dates are read as 0.
    QTest::newRow("neither user") << "whoOpenedID = NULL, whoImportedID = NULL"
                                  << "operatorUsername" << QVariant(QString());
    QTest::newRow("dataPathName NULL") << "dataPathName = NULL"
                                       << "dataPathName" << QVariant(QString());
    QTest::newRow("dataPathName empty") << "dataPathName = ''"
                                        << "dataPathName" << QVariant(QString());
    QTest::newRow("startRecDate NULL") << "startRecDate = NULL"
                                       << "startRecDate" << QVariant(qlonglong(0));
}

// Inserts session 5 with both users and both dates set, applies the row's assignments, then reads
// the single session through selectSessionsToSync.
void TestDbQueries::sessionListReaderEdgeCases() {
    QFETCH(QString, assignments);
    QFETCH(QString, field);
    QFETCH(QVariant, expected);

    QVERIFY(
        file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                   "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, whoImportedID, startRecDate, "
                   "endRecDate, dataPathName) VALUES (5, 'FC1', 'CLOSED', 1, 2, 100, 200, 'S5');"));
    // The assignments are spliced into the UPDATE verbatim, so they must be valid SQL.
    QVERIFY(file->exec(QStringLiteral("UPDATE Sessions SET %1;").arg(assignments)));
    // Captures the username lines so they do not clutter the test log. This test does not inspect
    // them.
    DebugCapture debug;
    std::vector<SessionRecord> sessions;
    QVERIFY(db->selectSessionsToSync(sessions));
    QCOMPARE(sessions.size(), size_t(1));
    const QVariant actual = sessionField(sessions[0], field);
    if (expected.type() == QVariant::String)
        QCOMPARE(actual.toString(), expected.toString());
    else
        QCOMPARE(actual, expected);
}

// Fills every column selectSession reads, plus cloudId and endRecDate, to show which ones it
// leaves untouched.
void TestDbQueries::selectSession() {
    QVERIFY(file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                       "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, whoImportedID, "
                       "whoAnalyzedID, startRecDate, "
                       "startSetupDate, importDate, reportGenerationDate, reportPathName, dataPathName, "
                       "endRecDate, cloudId) "
                       "VALUES (21, 'FC1', 'CLOSED', 1, 2, 3, 4102444800, 11, 12, 13, 'report.pdf', 'S21', "
                       "14, 'cloud-21');"));
    SessionRecord s;
    // A startRecDate of 4102444800 checks that this query also reads dates as 64-bit values.
    QVERIFY(db->selectSession(21, s));
    QCOMPARE(s.id, 21);
    QCOMPARE(text(s.patientFC), QStringLiteral("FC1"));
    QCOMPARE(text(s.status), QStringLiteral("CLOSED"));
    QCOMPARE(s.whoOpenedID, 1);
    QCOMPARE(s.whoImportedID, 2);
    QCOMPARE(s.whoAnalyzedID, 3);
    QCOMPARE(s.startRecDate, int64_t(4102444800LL));
    QCOMPARE(s.startSetupDate, int64_t(11));
    QCOMPARE(s.importDate, int64_t(12));
    QCOMPARE(s.reportGenerationDate, int64_t(13));
    QCOMPARE(text(s.reportPathName), QStringLiteral("report.pdf"));
    QCOMPARE(text(s.dataPathName), QStringLiteral("S21"));
    // Not read by this query.
    QVERIFY(s.cloudId.empty());
    QCOMPARE(s.endRecDate, int64_t(0));
}

// Both rows ask for session 31. The first has no row at all. The second has a session whose
// patientFC matches no patient, and selectSession still reports it as not found.
void TestDbQueries::selectSessionNotFound_data() {
    QTest::addColumn<QString>("setup");
    QTest::newRow("no such session") << QString();
    // Written by a connection without foreign keys, as an older workstation build could.
    QTest::newRow("patient missing") << "INSERT INTO Sessions (id, patientFC, status, dataPathName) "
                                        "VALUES (31, 'GONE', 'CLOSED', 'S31');";
}

// Both lookups must return false, set only the requested id, leave the text fields empty and write
// nothing to the debug stream or stdout.
void TestDbQueries::selectSessionNotFound() {
    QFETCH(QString, setup);
    if (!setup.isEmpty())
        QVERIFY(file->exec(setup));
    DebugCapture debug;
    StdoutCapture out;
    SessionRecord s;
    QVERIFY(!db->selectSession(31, s));
    // The id is written even when nothing is found: 31 comes back in the record.
    QCOMPARE(s.id, 31);
    QVERIFY(s.patientFC.empty());
    QVERIFY(s.dataPathName.empty());
    QVERIFY(s.status.empty());
    SessionRecord c;
    QVERIFY(!db->selectSessionWithCloudId(31, c));
    QCOMPARE(c.id, 31);
    QVERIFY(c.patientFC.empty());
    // A missing row is not a failure report.
    QVERIFY(debug.lines().isEmpty());
    QVERIFY(out.text().empty());
}

// NULL path columns clear the values the record held before the call ("stale" becomes empty). A
// NULL startRecDate reads as 0.
void TestDbQueries::selectSessionNullTexts() {
    QVERIFY(file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                       "INSERT INTO Sessions (id, patientFC, status) VALUES (41, 'FC1', 'CLOSED');"));
    SessionRecord s;
    s.reportPathName = "stale";
    s.dataPathName = "stale";
    QVERIFY(db->selectSession(41, s));
    QVERIFY(s.reportPathName.empty());
    QVERIFY(s.dataPathName.empty());
    QCOMPARE(s.startRecDate, int64_t(0));
}

// Session 51 has every column selectSessionWithCloudId reads. Session 52 has NULL dataPathName and
// cloudId, to show what happens to a record's earlier values.
void TestDbQueries::selectSessionWithCloudId() {
    QVERIFY(
        file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"
                   "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, reportPathName, dataPathName, "
                   "cloudId, startRecDate) VALUES "
                   "(51, 'FC1', 'CLOSED', 2, 'r', 'S51', 'cloud-51', 77),"
                   "(52, 'FC1', 'CLOSED', 2, 'r', NULL, NULL, 78);"));
    SessionRecord s;
    QVERIFY(db->selectSessionWithCloudId(51, s));
    QCOMPARE(s.id, 51);
    QCOMPARE(text(s.patientFC), QStringLiteral("FC1"));
    QCOMPARE(s.whoOpenedID, 2);
    QCOMPARE(s.startRecDate, int64_t(77));
    QCOMPARE(text(s.dataPathName), QStringLiteral("S51"));
    QCOMPARE(text(s.cloudId), QStringLiteral("cloud-51"));

    // NULL data path and cloud id leave what the record held.
    SessionRecord t;
    t.cloudId = "kept";
    QVERIFY(db->selectSessionWithCloudId(52, t));
    // Unlike selectSession, this query leaves a field alone on NULL: "kept" survives the NULL
    // cloudId.
    QCOMPARE(text(t.cloudId), QStringLiteral("kept"));
    QVERIFY(t.dataPathName.empty());
    QCOMPARE(t.startRecDate, int64_t(78));
}

// The 'nil' key exists with a NULL value, unlike 'absent', which has no row at all.
void TestDbQueries::settings() {
    QVERIFY(file->exec(
        "INSERT INTO Settings (id, value) VALUES ('last', '2016-03-05T14:07:09Z'), ('nil', NULL);"));
    std::string value = "unchanged";
    QVERIFY(db->selectSettingValue("last", value));
    QCOMPARE(text(value), QStringLiteral("2016-03-05T14:07:09Z"));
    value = "unchanged";
    // A missing key returns false and leaves the output string as it was.
    QVERIFY(!db->selectSettingValue("absent", value));
    QCOMPARE(text(value), QStringLiteral("unchanged"));
    // An existing key with a NULL value returns true and clears the output.
    QVERIFY(db->selectSettingValue("nil", value));
    QVERIFY(value.empty());

    QVERIFY(db->setSettingValue("last", "2020-01-01T00:00:00Z"));
    QCOMPARE(file->scalar("SELECT value FROM Settings WHERE id = 'last'").toString(),
             QStringLiteral("2020-01-01T00:00:00Z"));
    // A missing key is not created, and that is no failure.
    QVERIFY(db->setSettingValue("absent", "x"));
    QCOMPARE(file->count("SELECT * FROM Settings"), 2);
    // Quotes are data, not SQL.
    QVERIFY(db->setSettingValue("last", "it's'); DROP TABLE Settings; --"));
    QVERIFY(db->selectSettingValue("last", value));
    QCOMPARE(text(value), QStringLiteral("it's'); DROP TABLE Settings; --"));
}

// Marks patient and session synchronisation and session cloud ids, checking that only the targeted
// row changes and that unknown keys still return true.
void TestDbQueries::syncMarksAndCloudId() {
    QVERIFY(file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1'), ('FC2');"
                       "INSERT INTO Sessions (id, patientFC, status) VALUES (61, 'FC1', 'CLOSED'), "
                       "(62, 'FC1', 'CLOSED');"));
    DebugCapture debug;
    QVERIFY(db->setPatientSyncDate("FC1", 1700000000));
    // setPatientSyncDate prints exactly one debug line per call.
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("inside setPatientSyncDate")});
    QCOMPARE(file->scalar("SELECT synced_at FROM Patients WHERE fiscalcode = 'FC1'").toLongLong(),
             1700000000LL);
    QVERIFY(file->scalar("SELECT synced_at FROM Patients WHERE fiscalcode = 'FC2'").isNull());
    QVERIFY(db->setPatientSyncDate("NOBODY", 1));
    // Times after January 2038 do not fit 32 bits.
    QVERIFY(db->setPatientSyncDate("FC1", 4102444800LL));
    QCOMPARE(file->scalar("SELECT synced_at FROM Patients WHERE fiscalcode = 'FC1'").toLongLong(),
             4102444800LL);
    // With FC1 marked, only FC2 is still returned as needing upload.
    std::vector<PatientRecord> unsynced;
    QVERIFY(db->selectPatientsToSync(unsynced));
    QCOMPARE(unsynced.size(), size_t(1));
    QCOMPARE(text(unsynced[0].fiscalCode), QStringLiteral("FC2"));

    QVERIFY(db->setSessionCloudId(61, "3f2c-61"));
    QCOMPARE(file->scalar("SELECT cloudId FROM Sessions WHERE id = 61").toString(),
             QStringLiteral("3f2c-61"));
    QVERIFY(file->scalar("SELECT cloudId FROM Sessions WHERE id = 62").isNull());
    QVERIFY(db->setSessionCloudId(99, "nowhere"));
    // Cloud identifiers are unique: a second session cannot take the same one.
    StdoutCapture out;
    // The UNIQUE constraint on Sessions.cloudId makes the call return false, and the SQLite error
    // text goes to stdout.
    QVERIFY(!db->setSessionCloudId(62, "3f2c-61"));
    QCOMPARE(out.text(), std::string("UNIQUE constraint failed: Sessions.cloudId\n"));

    // setSessionSyncDate finds the session by its cloud id, so session 61 is marked and session 62
    // is not.
    QVERIFY(db->setSessionSyncDate("3f2c-61", 1700000001));
    QCOMPARE(file->scalar("SELECT synced_at FROM Sessions WHERE id = 61").toLongLong(), 1700000001LL);
    QVERIFY(file->scalar("SELECT synced_at FROM Sessions WHERE id = 62").isNull());
    QVERIFY(db->setSessionSyncDate("unknown", 5));
    QVERIFY(db->setSessionSyncDate("3f2c-61", 4102444800LL));
    QCOMPARE(file->scalar("SELECT synced_at FROM Sessions WHERE id = 61").toLongLong(), 4102444800LL);
    // The final count proves that the unknown cloud id 'unknown' marked no row.
    QCOMPARE(file->count("SELECT * FROM Sessions WHERE synced_at IS NOT NULL"), 1);
}

// Updates one existing patient and inserts one new one in a single call, then checks which columns
// each path writes.
void TestDbQueries::upsertInsertsAndUpdates() {
    // Synchronised earlier; a row with unsynchronised changes is never overwritten (see below).
    QVERIFY(file->exec("INSERT INTO Patients (id, name, fiscalcode, status, phone, synced_at) VALUES "
                       "(5, 'Old', 'EXIST', 'ARCHIVED', '111', 1600000000);"));
    PatientRecord fresh = cloudPatient("NEW1", "Nuovo");
    // The database assigns ids for inserted rows, so the record's id does not reach the table.
    fresh.id = 999;           // never written
    fresh.status = "IGNORED"; // never written
    PatientRecord update = cloudPatient("EXIST", "Aggiornato");
    // With male false the stored sex of the updated row is expected to be 'F'.
    update.male = false;
    update.phone.clear();

    DebugCapture debug;
    QVERIFY(db->upsertPatientFromCloud({fresh, update}, 1700000000));
    QCOMPARE(debug.lines(), QStringList{QStringLiteral("inside upsertPatientFromCloud -------------")});
    QCOMPARE(file->count("SELECT * FROM Patients"), 2);

    // The existing row keeps its id of 5 and its status of ARCHIVED. The downloaded values replace
    // name, sex and phone, and synced_at takes the time passed to the call.
    QCOMPARE(file->scalar("SELECT id FROM Patients WHERE fiscalcode = 'EXIST'").toInt(), 5);
    QCOMPARE(file->scalar("SELECT status FROM Patients WHERE fiscalcode = 'EXIST'").toString(),
             QStringLiteral("ARCHIVED"));
    QCOMPARE(file->scalar("SELECT name FROM Patients WHERE fiscalcode = 'EXIST'").toString(),
             QStringLiteral("Aggiornato"));
    QCOMPARE(file->scalar("SELECT sex FROM Patients WHERE fiscalcode = 'EXIST'").toString(),
             QStringLiteral("F"));
    QCOMPARE(file->scalar("SELECT phone FROM Patients WHERE fiscalcode = 'EXIST'").toString(), QString(""));
    QCOMPARE(file->scalar("SELECT synced_at FROM Patients WHERE fiscalcode = 'EXIST'").toLongLong(),
             1700000000LL);

    QVERIFY(file->scalar("SELECT id FROM Patients WHERE fiscalcode = 'NEW1'").toInt() != 999);
    // A new row gets status ACTIVE whatever the record carries.
    QCOMPARE(file->scalar("SELECT status FROM Patients WHERE fiscalcode = 'NEW1'").toString(),
             QStringLiteral("ACTIVE"));
    // Concatenating every column with || returns NULL if any column is NULL, so one comparison
    // proves that all of them are set and hold the expected values.
    const QString row =
        QStringLiteral("SELECT name || '|' || surname || '|' || phone || '|' || email || '|' || birthplace "
                       "|| '|' || birthdate "
                       "|| '|' || sex || '|' || height || '|' || weight || '|' || cons_pers || '|' || "
                       "cons_sens || '|' || note "
                       "|| '|' || pacemaker || '|' || synced_at FROM Patients WHERE fiscalcode = 'NEW1'");
    QCOMPARE(file->scalar(row).toString(),
             QStringLiteral("Nuovo|D'Angelo|+39 070 123|x@example.org|Nuoro|-315360000|M|181|77|1|0|"
                            "note; DROP TABLE Patients; --|no|1700000000"));

    // Patients from the cloud are not sent back.
    std::vector<PatientRecord> unsynced;
    // Inserted and updated rows carry synced_at, so none is offered for upload.
    QVERIFY(db->selectPatientsToSync(unsynced));
    QVERIFY(unsynced.empty());
}

// Two records with the same fiscal code in one call leave one row, holding the later record's
// name.
void TestDbQueries::upsertSameFiscalCodeTwice() {
    QVERIFY(
        db->upsertPatientFromCloud({cloudPatient("TWICE", "First"), cloudPatient("TWICE", "Second")}, 10));
    QCOMPARE(file->count("SELECT * FROM Patients"), 1);
    QCOMPARE(file->scalar("SELECT name FROM Patients").toString(), QStringLiteral("Second"));
}

// The empty fiscal code fails the CHECK constraint, and the whole batch is rolled back: the
// earlier update of EXIST and the later insert of NEW2 are both undone.
void TestDbQueries::upsertRollsBackOnConstraintViolation() {
    QVERIFY(file->exec("INSERT INTO Patients (name, fiscalcode, synced_at) VALUES ('Before', 'EXIST', 5);"));
    DebugCapture debug;
    StdoutCapture out;
    QVERIFY(!db->upsertPatientFromCloud(
        {cloudPatient("EXIST", "Changed"), cloudPatient("", "Invalid"), cloudPatient("NEW2", "Never")}, 10));
    // This error goes to the debug stream, while setSessionCloudId's constraint error goes to
    // stdout.
    QVERIFY(debug.contains("[DB] Query execution error CHECK constraint failed: length(fiscalcode) > 0"));
    QVERIFY(out.text().empty());
    QCOMPARE(file->count("SELECT * FROM Patients"), 1);
    QCOMPARE(file->scalar("SELECT name FROM Patients").toString(), QStringLiteral("Before"));
    QCOMPARE(file->scalar("SELECT synced_at FROM Patients").toLongLong(), 5LL);

    // The connection is usable again, outside any transaction.
    QVERIFY(db->upsertPatientFromCloud({cloudPatient("EXIST", "Changed")}, 10));
    QCOMPARE(file->scalar("SELECT name FROM Patients").toString(), QStringLiteral("Changed"));
}

void TestDbQueries::upsertEmptyList() {
    QVERIFY(file->exec("INSERT INTO Patients (fiscalcode) VALUES ('FC1');"));
    // An empty list succeeds and leaves the table as it was.
    QVERIFY(db->upsertPatientFromCloud({}, 10));
    QCOMPARE(file->count("SELECT * FROM Patients"), 1);
}

// A row edited on the workstation since its last synchronisation (synced_at NULL again) meets an
// older copy from the cloud: the local edit stays, unmarked, for the upload of the same cycle.
void TestDbQueries::upsertKeepsUnsynchronisedRow() {
    QVERIFY(file->exec("INSERT INTO Patients (id, name, surname, fiscalcode, weight, synced_at) VALUES "
                       "(7, 'Modificato', 'Locale', 'EDITED', 70, NULL);"));
    // Starts at -1 so the test can tell the counter was written. One kept row, EDITED, must give
    // 1.
    int kept = -1;
    QVERIFY(db->upsertPatientFromCloud({cloudPatient("EDITED", "Vecchio"), cloudPatient("NEW3", "Nuovo")},
                                       1700000000, &kept));
    QCOMPARE(kept, 1);
    QCOMPARE(file->count("SELECT * FROM Patients"), 2);
    QCOMPARE(
        file->scalar("SELECT name || '|' || surname || '|' || weight FROM Patients WHERE id = 7").toString(),
        QStringLiteral("Modificato|Locale|70"));
    // The kept row's synced_at stays NULL, so patient 7 remains the only patient returned for
    // upload.
    QVERIFY(file->scalar("SELECT synced_at FROM Patients WHERE id = 7").isNull());
    QCOMPARE(file->scalar("SELECT name FROM Patients WHERE fiscalcode = 'NEW3'").toString(),
             QStringLiteral("Nuovo"));
    std::vector<PatientRecord> unsynced;
    QVERIFY(db->selectPatientsToSync(unsynced));
    QCOMPARE(unsynced.size(), size_t(1));
    QCOMPARE(unsynced[0].id, 7);
}

// Each row gives a synchronised local value and what the cloud sends for it. Either the column
// stays unchanged, or its storage type and hex bytes must equal the expected string.
void TestDbQueries::upsertKeepsWhatTheColumnAlreadyMeans_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("local");   // SQL value of the synchronised local row
    QTest::addColumn<QString>("field");   // record field the cloud sends
    QTest::addColumn<QVariant>("cloud");  // its value (texts as bytes)
    QTest::addColumn<unsigned>("absent"); // PatientField bits the cloud left out
    QTest::addColumn<QString>("changed"); // typeof:hex expected afterwards; empty: unchanged
    // What the upload sends of each local value, coming back: the column stays byte for byte.
    QTest::newRow("Latin-1 text") << "name"
                                  << "CAST(X'4E6963636F6CF2' AS TEXT)"
                                  << "name" << QVariant(QByteArray("Niccol\xc3\xb2")) << 0u << "";
    // A NUL inside stored text must round-trip: the cloud's three bytes equal the local value, so
    // nothing is rewritten.
    QTest::newRow("text with NUL") << "note"
                                   << "'a' || char(0) || 'b'"
                                   << "note" << QVariant(QByteArray("a\0b", 3)) << 0u << "";
    QTest::newRow("NULL birthplace") << "birthplace"
                                     << "NULL"
                                     << "birthPlace" << QVariant(QByteArray()) << 0u << "";
    QTest::newRow("empty phone") << "phone"
                                 << "''"
                                 << "phone" << QVariant(QByteArray()) << 0u << "";
    // The local 'm' is kept when the cloud sends 'M'.
    QTest::newRow("sex m") << "sex"
                           << "'m'"
                           << "sex" << QVariant(QByteArray("M")) << 0u << "";
    // With the Sex bit set in absentFields, a NULL local sex stays NULL.
    QTest::newRow("sex NULL, no gender")
        << "sex"
        << "NULL"
        << "sex" << QVariant(QByteArray()) << unsigned(PatientField::Sex) << "";
    // A local cons_pers of 2 is kept when the cloud sends 1.
    QTest::newRow("consent 2") << "cons_pers"
                               << "2"
                               << "consPers" << QVariant(1) << 0u << "";
    // The Phone bit in absentFields keeps '0611' even though the record's phone is empty.
    QTest::newRow("phone left out") << "phone"
                                    << "'0611'"
                                    << "phone" << QVariant(QByteArray()) << unsigned(PatientField::Phone)
                                    << "";
    // The BirthDate bit keeps the local birth date even though the record carries 0.
    QTest::newRow("birthdate left out")
        << "birthdate"
        << "-2208988800"
        << "birthDate" << QVariant(qlonglong(0)) << unsigned(PatientField::BirthDate) << "";
    // Real changes are applied, texts with every byte.
    QTest::newRow("changed name") << "name"
                                  << "'Old'"
                                  << "name" << QVariant(QByteArray("New")) << 0u << "text:4E6577";
    QTest::newRow("changed height") << "height"
                                    << "170"
                                    << "height" << QVariant(qlonglong(300)) << 0u << "integer:333030";
    // Consent 0 differs from the local 2, so it is written.
    QTest::newRow("consent withdrawn") << "cons_pers"
                                       << "2"
                                       << "consPers" << QVariant(0) << 0u << "integer:30";
    QTest::newRow("changed note with NUL")
        << "note"
        << "'a'"
        << "note" << QVariant(QByteArray("a\0c", 3)) << 0u << "text:610063";
}

// Seeds one patient that matches cloudPatient("SAME", "Nome") with sex 'M', overwrites one column
// with the row's local value, sets the cloud field and absent bits, upserts, and compares the
// column's storage type and bytes.
void TestDbQueries::upsertKeepsWhatTheColumnAlreadyMeans() {
    QFETCH(QString, column);
    QFETCH(QString, local);
    QFETCH(QString, field);
    QFETCH(QVariant, cloud);
    QFETCH(unsigned, absent);
    QFETCH(QString, changed);
    // The rest of the row holds exactly what the cloud sends back.
    PatientRecord patient = cloudPatient("SAME", "Nome");
    patient.sex = "M";
    // The row has synced_at 5, so it counts as synchronised and the upsert may change it.
    QVERIFY(file->exec(QStringLiteral(
        "INSERT INTO Patients (name, surname, fiscalcode, phone, email, birthplace, birthdate, sex, height, "
        "weight, cons_pers, cons_sens, note, pacemaker, synced_at) VALUES ('Nome', 'D''Angelo', 'SAME', "
        "'+39 070 123', 'x@example.org', 'Nuoro', -315360000, 'M', 181, 77, 1, 0, 'note; DROP TABLE "
        "Patients; --', 'no', 5);")));
    QVERIFY(file->exec(QStringLiteral("UPDATE Patients SET %1 = %2;").arg(column, local)));
    // typeof plus hex tells apart values that compare equal in SQL but differ in storage class or
    // bytes, such as integer and real, or text and blob.
    const QString probe = QStringLiteral("SELECT typeof(%1) || ':' || hex(%1) FROM Patients").arg(column);
    // Snapshot taken before the upsert, used when the row expects no change.
    const QString before = file->scalar(probe).toString();
    setCloudField(patient, field, cloud);
    patient.absentFields = absent;

    QVERIFY(db->upsertPatientFromCloud({patient}, 1700000000));
    QCOMPARE(file->scalar(probe).toString(), changed.isEmpty() ? before : changed);
    // synced_at is refreshed to the call's time even when no column changed.
    QCOMPARE(file->scalar("SELECT synced_at FROM Patients").toLongLong(), 1700000000LL);
    QCOMPARE(file->count("SELECT * FROM Patients"), 1);
}

// Generates main with QTEST_GUILESS_MAIN, which runs the tests under a QCoreApplication and so
// needs no GUI.
QTEST_GUILESS_MAIN(TestDbQueries)
#include "tst_db_queries.moc"

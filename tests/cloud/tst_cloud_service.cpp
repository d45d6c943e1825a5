/*
 * Runs the reference cloud service as a separate process for each test and drives its HTTP API
 * through CloudClient. Each test then checks both the replies and the content the service stored,
 * read back through CloudProcess::state() or from files under its data folder. init starts a fresh
 * service and client before every test and cleanup stops them, so no test sees another's patients
 * or sessions; the temporary folder, by contrast, lives as long as the test object and holds the
 * files handed to uploads. Most tests create a patient or session, act, then compare stored
 * entries with what was sent, often by size and SHA-256.
 */
#include "support/CloudClient.h"
#include "support/CloudProcess.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// Hex text of the SHA-256 digest, the form the service's stored file entries carry under "sha256",
// so the two can be compared as strings.
QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

QByteArray randomBytes(int size) {
    QByteArray out(size, Qt::Uninitialized);
    // Fills the buffer with random 32-bit words from the global generator, size / 4 of them; e.g.
    // 200000 bytes take 50000 words. The bytes differ on each run, so a stored hash can only match
    // if the upload arrived whole.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

} // namespace

// The reference cloud service's API over loopback HTTP: the replies the agent relies on, what the
// service stores, and the clear 4xx answers (changing nothing) to bad requests.
class TestCloudService : public QObject {
    Q_OBJECT

private:
    // The service under test, one process per test function; its state() and dataDir() are how the
    // tests see what it stored.
    std::unique_ptr<CloudProcess> m_cloud;
    // HTTP client bound to m_cloud; both are created together in init and released together in
    // cleanup.
    std::unique_ptr<CloudClient> m_client;
    // Holds the local files given to uploads; it outlives every test, so a later writeFile with
    // the same name overwrites the earlier content.
    QTemporaryDir m_files;

    // Writes content under m_files and returns the full path for an upload; a failed write aborts
    // the whole run through qFatal rather than letting an upload send a missing file.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = m_files.filePath(name);
        if (!writeTestFile(path, content))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // First entry of the stored sessions; used only where a test has created exactly one session,
    // so the first is that one.
    QJsonObject onlySession() const { return m_cloud->state().value("sessions").toArray().at(0).toObject(); }

private slots:
    // Runs before every test function: a fresh service and client mean each test starts with no
    // patients or sessions.
    void init() {
        QVERIFY(m_files.isValid());
        QVERIFY(startCloudWithClient(m_cloud, m_client));
    }
    // Runs after every test function, a failed one too, so no service process outlives its test.
    void cleanup() { stopCloudWithClient(m_cloud, m_client); }

    // The agent's whole road through the service: patient up and down, session, file, acquired.
    void mainPath() {
        // Creating a new fiscal code answers 201 and echoes the fiscal code back.
        Answer a = m_client->post("/patients", CloudClient::patient("RSSMRA80E01H501U"));
        QCOMPARE(a.status, 201);
        QCOMPARE(a.object().value("fiscalcode").toString(), QStringLiteral("RSSMRA80E01H501U"));

        // An empty "from" lists every patient, here just the one created.
        a = m_client->get("/patients?from=");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.json().array().size(), 1);

        // The session is created for the patient above with local id 12; the reply's "id" must
        // parse as a UUID and "local_id" must come back as a JSON number, not text.
        a = m_client->post("/sessions", CloudClient::session(12, "RSSMRA80E01H501U"));
        QCOMPARE(a.status, 201);
        const QString id = a.object().value("id").toString();
        QVERIFY(!QUuid::fromString(id).isNull());
        QVERIFY(a.object().value("local_id").isDouble());
        QCOMPARE(a.object().value("local_id").toInt(), 12);

        // The multipart upload is named after the local file, ecg.txt, which the stored entry
        // records as file_name.
        const QByteArray content = "1 2 3\n4 5 6\n";
        a = m_client->upload(id, "ecg", "RSSMRA80E01H501U", writeFile("ecg.txt", content));
        QCOMPARE(a.status, 201);
        QCOMPARE(a.object().value("current_type").toString(), QStringLiteral("ecg"));
        QCOMPARE(a.object().value("session_id").toString(), id);
        QCOMPARE(a.object().value("patient_fiscalcode").toString(), QStringLiteral("RSSMRA80E01H501U"));
        // type_file lists every type stored for the session so far: only "ecg" after this first
        // upload.
        QCOMPARE(a.object().value("type_file").toArray(), QJsonArray{"ecg"});

        // Marking the session acquired answers with its own id as "message".
        a = m_client->get("/session/" + id + "/acquired");
        QCOMPARE(a.status, 200);
        QCOMPARE(a.object(), (QJsonObject{{"message", id}}));

        // The stored session must agree with the replies: acquired set, and the file entry's size
        // (12 bytes) and SHA-256 matching the content sent.
        const QJsonObject session = onlySession();
        QCOMPARE(session.value("id").toString(), id);
        QCOMPARE(session.value("acquired").toBool(), true);
        const QJsonObject file = session.value("files").toArray().at(0).toObject();
        QCOMPARE(file.value("type").toString(), QStringLiteral("ecg"));
        QCOMPARE(file.value("file_name").toString(), QStringLiteral("ecg.txt"));
        QCOMPARE(file.value("size").toInt(), content.size());
        QCOMPARE(file.value("sha256").toString(), sha256Hex(content));
    }

    // The created patient carries every key the client reads, with the JSON kinds it expects; a
    // second post of the same fiscal code updates the same patient.
    void patientReplyAndUpdate() {
        // CloudClient::patient builds a complete body for the fiscal code; it carries no phone,
        // and its gender, weight and consent are what the checks below expect.
        QJsonObject body = CloudClient::patient("BNCLRA90A41F205X");
        Answer a = m_client->post("/patients", body);
        QCOMPARE(a.status, 201);
        const QJsonObject created = a.object();
        // Keys the client reads as strings; each must be a JSON string even when the body left it
        // out.
        const QStringList texts{
            "id",        "profile_id", "name",   "surname",          "phone",     "email", "birthplace",
            "birthdate", "fiscalcode", "gender", "associated_medic", "pacemaker", "notes", "created_at",
            "updated_at"};
        // The key name is the failure message, so a failure shows which key had the wrong kind.
        for (const QString& key : texts)
            QVERIFY2(created.value(key).isString(), qPrintable(key));
        QVERIFY(created.value("weight").isDouble());
        QVERIFY(created.value("height").isDouble());
        QVERIFY(created.value("cons_pers").isBool());
        QVERIFY(created.value("cons_sens").isBool());
        QCOMPARE(created.value("gender").toString(), QStringLiteral("M"));
        QCOMPARE(created.value("weight").toInt(), 70);
        QCOMPARE(created.value("cons_pers").toBool(), true);
        QCOMPARE(created.value("phone").toString(), QString()); // not sent: empty, never missing

        // Same fiscal code with changed weight and notes: the service updates in place, answering
        // 200 instead of 201 and keeping id and created_at.
        body["weight"] = 72;
        body["notes"] = "allergie";
        a = m_client->post("/patients", body);
        QCOMPARE(a.status, 200);
        QCOMPARE(a.object().value("id"), created.value("id"));
        QCOMPARE(a.object().value("created_at"), created.value("created_at"));
        QCOMPARE(a.object().value("weight").toInt(), 72);
        QCOMPARE(a.object().value("notes").toString(), QStringLiteral("allergie"));
        // Still one stored patient: the second post did not add a duplicate.
        QCOMPARE(m_cloud->state().value("patients").toArray().size(), 1);
    }

    // One row per malformed request: HTTP method, path, raw body and the 4xx status expected.
    void badRequests_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path"); // "{id}" stands for an existing session
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");

        // Serialized valid patient; its first 30 bytes cut the JSON short for the malformed row.
        const QByteArray patient = QJsonDocument(CloudClient::patient("RSSMRA80E01H501U")).toJson();
        QTest::newRow("patient: malformed JSON")
            << QByteArray("POST") << "/patients" << patient.left(30) << 400;
        QTest::newRow("patient: not an object")
            << QByteArray("POST") << "/patients" << QByteArray("[1,2]") << 400;
        QTest::newRow("patient: empty body") << QByteArray("POST") << "/patients" << QByteArray() << 400;
        // The fiscal code is first removed, then set to the empty string: both forms must be
        // refused.
        QJsonObject p = CloudClient::patient("X");
        p.remove("fiscalcode");
        QTest::newRow("patient: missing fiscal code")
            << QByteArray("POST") << "/patients" << QJsonDocument(p).toJson() << 400;
        p["fiscalcode"] = "";
        QTest::newRow("patient: empty fiscal code")
            << QByteArray("POST") << "/patients" << QJsonDocument(p).toJson() << 400;
        p = CloudClient::patient("RSSMRA80E01H501U");
        // Weight as a JSON string instead of a number must be refused, not converted.
        p["weight"] = "70";
        QTest::newRow("patient: weight as text")
            << QByteArray("POST") << "/patients" << QJsonDocument(p).toJson() << 400;
        p = CloudClient::patient("RSSMRA80E01H501U");
        // Day/month/year order is refused; only ISO 8601 dates are taken.
        p["birthdate"] = "01/05/1980";
        QTest::newRow("patient: birthdate not ISO 8601")
            << QByteArray("POST") << "/patients" << QJsonDocument(p).toJson() << 400;
        // A from value that is not a date and time is refused rather than read as no filter.
        QTest::newRow("patients: bad from")
            << QByteArray("GET") << "/patients?from=yesterday" << QByteArray() << 400;

        QJsonObject s = CloudClient::session(3, "RSSMRA80E01H501U");
        // Replacing every ':' with a space leaves braces and quotes but no valid key-value pairs.
        QTest::newRow("session: malformed JSON")
            << QByteArray("POST") << "/sessions" << QJsonDocument(s).toJson().replace(':', ' ') << 400;
        s.remove("patient_fiscalcode");
        QTest::newRow("session: missing fiscal code")
            << QByteArray("POST") << "/sessions" << QJsonDocument(s).toJson() << 400;
        s = CloudClient::session(3, "RSSMRA80E01H501U");
        s.remove("local_id");
        QTest::newRow("session: missing local_id")
            << QByteArray("POST") << "/sessions" << QJsonDocument(s).toJson() << 400;
        // local_id must be a JSON number; the text "3" is refused.
        s["local_id"] = "3";
        QTest::newRow("session: local_id as text")
            << QByteArray("POST") << "/sessions" << QJsonDocument(s).toJson() << 400;

        // A well-formed UUID that names no session gives 404, not 400.
        QTest::newRow("acquired: unknown session")
            << QByteArray("GET") << "/session/00000000-0000-4000-8000-000000000000/acquired" << QByteArray()
            << 404;
        // A session id that is not even a UUID is still a 404 on the raw resource.
        QTest::newRow("raw: unknown session")
            << QByteArray("POST") << "/session/nope/raw" << QByteArray("type=ecg") << 404;
        // {id} is replaced by a real session, so the 400 comes from the form body, which is not
        // multipart.
        QTest::newRow("raw: not multipart") << QByteArray("POST") << "/session/{id}/raw"
                                            << QByteArray("patient_fiscalcode=X&type=ecg") << 400;
        // An unknown path is 404, while a known path with an unsupported method is 405.
        QTest::newRow("unknown resource") << QByteArray("GET") << "/doctors" << QByteArray() << 404;
        QTest::newRow("wrong method") << QByteArray("DELETE") << "/patients" << QByteArray() << 405;
    }

    // Each bad request gets its 4xx status with a JSON error text, and the service's content is
    // the same afterwards.
    void badRequests() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);

        // Each row runs against a service holding one patient and one session, so a refused
        // request has content it could change.
        QCOMPARE(m_client->post("/patients", CloudClient::patient("RSSMRA80E01H501U")).status, 201);
        const QString id = m_client->createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());
        // Snapshot taken after setup, so only the bad request itself can make the later comparison
        // fail.
        const QJsonObject before = m_cloud->state();

        // replace() works on a copy, so path keeps its {id} and the "/raw" check below still sees
        // the row's own path.
        QNetworkRequest req = m_client->request(QString(path).replace("{id}", id));
        // Rows without a body send no Content-Type; /raw rows get a form type so the service sees
        // a non-multipart body, all others JSON.
        if (!body.isEmpty())
            req.setHeader(QNetworkRequest::ContentTypeHeader,
                          path.contains("/raw") ? QByteArrayLiteral("application/x-www-form-urlencoded")
                                                : QByteArrayLiteral("application/json"));
        // sendCustomRequest lets one code path send any method, including DELETE for the 405 row;
        // finish waits for the reply and collects status and body.
        const Answer a = CloudClient::finish(m_client->manager().sendCustomRequest(req, method, body));
        QCOMPARE(a.status, status);
        // The reply body is printed on failure.
        QVERIFY2(a.object().value("error").isString() && !a.object().value("error").toString().isEmpty(),
                 a.body.constData());
        QCOMPARE(m_cloud->state(), before);
    }

    // A creation repeated with the client's same "id" (its outcome was lost) gets the session
    // created the first time; the same "id" for another patient or local session is a new one.
    void repeatedSessionCreation() {
        // The client's own "id" in the body is what marks a repeated creation of the same session.
        QJsonObject body = CloudClient::session(5, "RSSMRA80E01H501U");
        body["id"] = "4b0b6a56-9c1d-5e0e-8f7a-2d5c3b1a0f99";
        const Answer first = m_client->post("/sessions", body);
        QCOMPARE(first.status, 201);
        // Same body again: 200 with the first session's id, still one stored session, and
        // repeated_creations counting the repeat.
        const Answer again = m_client->post("/sessions", body);
        QCOMPARE(again.status, 200);
        QCOMPARE(again.object().value("id").toString(), first.object().value("id").toString());
        QCOMPARE(again.object().value("local_id").toInt(), 5);
        QJsonArray sessions = m_cloud->state().value("sessions").toArray();
        QCOMPARE(sessions.size(), 1);
        QCOMPARE(sessions.at(0).toObject().value("repeated_creations").toInt(), 1);

        // Same client id but local id 6 is another session: 201, a new cloud id, two stored
        // sessions.
        body["local_id"] = 6;
        const Answer other = m_client->post("/sessions", body);
        QCOMPARE(other.status, 201);
        QVERIFY(other.object().value("id").toString() != first.object().value("id").toString());
        QCOMPARE(m_cloud->state().value("sessions").toArray().size(), 2);
    }

    // One row per bad multipart upload: type and fiscal code fields, whether a file part is sent,
    // and text the error must contain.
    void badUploads_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("fiscalcode");
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<QString>("error");

        QTest::newRow("no file part") << "ecg"
                                      << "RSSMRA80E01H501U" << false << "missing file part";
        QTest::newRow("unknown type") << "eeg"
                                      << "RSSMRA80E01H501U" << true << "unknown type";
        // Types are matched case-sensitively: "puls" is unknown although "Puls" is taken in
        // uploadSizeAndHash.
        QTest::newRow("type in the wrong case") << "puls"
                                                << "RSSMRA80E01H501U" << true << "unknown type";
        QTest::newRow("no type") << QString() << "RSSMRA80E01H501U" << true << "missing type";
        QTest::newRow("no fiscal code") << "ecg" << QString() << true << "missing fiscal code";
    }

    // A multipart upload missing a part or naming an unknown type stores nothing, not even a
    // temporary file.
    void badUploads() {
        QFETCH(QString, type);
        QFETCH(QString, fiscalcode);
        QFETCH(bool, withFile);
        QFETCH(QString, error);

        // The session is created first so each row's 400 comes from the upload's own parts, not
        // from an unknown session.
        const QString id = m_client->createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());
        const QJsonObject before = m_cloud->state();
        // With a file, 200000 random bytes go in the body; without one, the empty path stands for
        // the missing file part.
        const Answer a = m_client->upload(id, type, fiscalcode,
                                          withFile ? writeFile("ecg.txt", randomBytes(200000)) : QString());
        QCOMPARE(a.status, 400);
        QVERIFY2(a.object().value("error").toString().contains(error), a.body.constData());
        QCOMPARE(m_cloud->state(), before);
        // Nothing may be left behind, neither in the service's tmp folder nor as the session's
        // stored ecg file.
        QCOMPARE(QDir(m_cloud->dataDir() + "/tmp").entryList(QDir::Files), QStringList());
        QVERIFY(!QFileInfo::exists(m_cloud->dataDir() + "/files/" + id + "/ecg"));
    }

    // Rows pair a query string with the fiscal codes expected, in order.
    void patientsFrom_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");

        // Seeded changes: A at 10:00:00.000, B at 10:00:00.500, C at 12:00:00.000 (UTC, 5 March 2016).
        QTest::newRow("empty from: all") << "?from=" << QStringList{"A", "B", "C"};
        // Without the parameter at all the list is the same as with an empty one.
        QTest::newRow("no from: all") << "" << QStringList{"A", "B", "C"};
        // Colons are percent-encoded (%3A) as in the client's requests; "from" equal to B's change
        // time includes B, so the bound is inclusive.
        QTest::newRow("the client's form, at a change")
            << "?from=2016-03-05T10%3A00%3A00.500Z" << QStringList{"B", "C"};
        // One millisecond past B leaves only C: the comparison keeps milliseconds.
        QTest::newRow("a millisecond later") << "?from=2016-03-05T10%3A00%3A00.501Z" << QStringList{"C"};
        QTest::newRow("before everything")
            << "?from=2016-03-05T09%3A59%3A59.999Z" << QStringList{"A", "B", "C"};
        QTest::newRow("after everything") << "?from=2016-03-05T12%3A00%3A00.001Z" << QStringList{};
        // %2B is a plus sign: 12:00:00.500+02:00 is 10:00:00.500 UTC, B's change, so B and C.
        QTest::newRow("with an offset")
            << "?from=2016-03-05T12%3A00%3A00.500%2B02%3A00" << QStringList{"B", "C"};
        // A bare date is taken; all three changes fall later that same day and are listed.
        QTest::newRow("date only") << "?from=2016-03-05" << QStringList{"A", "B", "C"};
    }

    // GET /patients returns the patients changed at or after "from", oldest change first.
    void patientsFrom() {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);

        // Seeded out of order (C, A, B), with B given as 11:00:00.500+01:00, which is 10:00:00.500
        // UTC; the reply must still come sorted by instant: A, B, C.
        QVERIFY(m_cloud->seedPatients(QJsonArray{
            QJsonObject{{"fiscalcode", "C"}, {"name", "Carla"}, {"updated_at", "2016-03-05T12:00:00Z"}},
            QJsonObject{{"fiscalcode", "A"}, {"name", "Anna"}, {"updated_at", "2016-03-05T10:00:00.000Z"}},
            QJsonObject{
                {"fiscalcode", "B"}, {"name", "Bruno"}, {"updated_at", "2016-03-05T11:00:00.500+01:00"}}}));
        const Answer a = m_client->get("/patients" + query);
        QCOMPARE(a.status, 200);
        QStringList got;
        // Only the fiscal codes and their order are compared.
        for (const QJsonValue& p : a.json().array())
            got << p.toObject().value("fiscalcode").toString();
        QCOMPARE(got, expected);
    }

    // Seeding overlays the given members on the stored patient and is all or nothing.
    void seedPatients() {
        // The patient is first created through the API, with the name Mario that
        // CloudClient::patient supplies.
        QCOMPARE(m_client->post("/patients", CloudClient::patient("RSSMRA80E01H501U")).status, 201);
        // Seeding only phone for an existing fiscal code overwrites phone and leaves the other
        // members, such as name, as they were.
        QVERIFY(m_cloud->seedPatients(
            QJsonArray{QJsonObject{{"fiscalcode", "RSSMRA80E01H501U"}, {"phone", "555"}}}));
        QJsonObject p = m_cloud->state().value("patients").toArray().at(0).toObject();
        QCOMPARE(p.value("phone").toString(), QStringLiteral("555"));
        QCOMPARE(p.value("name").toString(), QStringLiteral("Mario"));

        const QJsonObject before = m_cloud->state();
        // The refused seed must log this warning; ignoreMessage both expects it and keeps it out
        // of the output.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("CloudProcess: patients refused: 400"));
        // NEW1 alone is valid, but NEW2's updated_at is not a date, so the whole batch is refused
        // and the state stays as it was, without NEW1.
        QVERIFY(
            !m_cloud->seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "NEW1"}},
                                              QJsonObject{{"fiscalcode", "NEW2"}, {"updated_at", "ieri"}}}));
        QCOMPARE(m_cloud->state(), before);
    }

    // A large upload arrives whole: size and SHA-256 recorded, the bytes on disk identical; a second
    // upload of the same type replaces the first without listing the type twice.
    void uploadSizeAndHash() {
        // Local id 4 for the only session, which onlySession reads back below.
        const QString id = m_client->createSession(4, "RSSMRA80E01H501U");
        QVERIFY(!id.isEmpty());
        // 3145745 bytes of random content.
        const QByteArray big = randomBytes(3 * 1024 * 1024 + 17);
        Answer a = m_client->upload(id, "breath", "RSSMRA80E01H501U", writeFile("breath.txt", big));
        QCOMPARE(a.status, 201);
        // An empty file of type "Puls" is taken too, recorded with size 0 and the SHA-256 of no
        // bytes.
        a = m_client->upload(id, "Puls", "RSSMRA80E01H501U", writeFile("Puls.txt", QByteArray()));
        QCOMPARE(a.status, 201);
        // type_file keeps the order in which the types were first uploaded.
        QCOMPARE(a.object().value("type_file").toArray(), (QJsonArray{"breath", "Puls"}));

        QJsonArray files = onlySession().value("files").toArray();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(0).toObject().value("size").toInt(), big.size());
        QCOMPARE(files.at(0).toObject().value("sha256").toString(), sha256Hex(big));
        QCOMPARE(files.at(1).toObject().value("size").toInt(), 0);
        QCOMPARE(files.at(1).toObject().value("sha256").toString(), sha256Hex(QByteArray()));
        // The breath bytes on disk under files/<session>/breath must equal what was sent, not only
        // hash the same.
        QFile stored(m_cloud->dataDir() + "/files/" + id + "/breath");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == big);
        // Closed here so the reopen below reads the file as it is after the replacement.
        stored.close();

        const QByteArray again = randomBytes(1000);
        // Re-uploading breath answers 200, not 201, keeps type_file unchanged, and the first file
        // entry now carries the new hash.
        a = m_client->upload(id, "breath", "RSSMRA80E01H501U", writeFile("breath.txt", again));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.object().value("type_file").toArray(), (QJsonArray{"breath", "Puls"}));
        files = onlySession().value("files").toArray();
        QCOMPARE(files.size(), 2);
        QCOMPARE(files.at(0).toObject().value("sha256").toString(), sha256Hex(again));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(stored.readAll() == again);
    }

    // Sessions start unacquired; the acquired call marks exactly its session, and may be repeated.
    void acquiredState() {
        // Both use local id 1 and no client id in the body, so the second is a new cloud session,
        // not a repeat.
        const QString first = m_client->createSession(1, "RSSMRA80E01H501U");
        const QString second = m_client->createSession(1, "RSSMRA80E01H501U");
        QVERIFY(!first.isEmpty() && !second.isEmpty());
        QVERIFY(first != second); // the same local id posted twice makes two cloud sessions

        // State lists sessions in creation order, so index 0 is first and 1 is second.
        QJsonArray sessions = m_cloud->state().value("sessions").toArray();
        QCOMPARE(sessions.at(0).toObject().value("acquired").toBool(), false);
        QCOMPARE(sessions.at(1).toObject().value("acquired").toBool(), false);
        // Called twice; the repeat still answers with the session id as message.
        QCOMPARE(m_client->get("/session/" + second + "/acquired").status, 200);
        QCOMPARE(m_client->get("/session/" + second + "/acquired").object().value("message").toString(),
                 second);
        sessions = m_cloud->state().value("sessions").toArray();
        QCOMPARE(sessions.at(0).toObject().value("acquired").toBool(), false);
        QCOMPARE(sessions.at(1).toObject().value("acquired").toBool(), true);
    }

    // Hundreds of requests at once, each on a connection of its own: far more connections than
    // the service has threads, so most wait for one, and every request is still served.
    void manyRequestsAtOnce() {
        // 300 requests, all sent before any answer is awaited.
        constexpr int count = 300;
        int created = 0;
        int finished = 0;
        for (int i = 0; i < count; ++i) {
            // A separate manager per request keeps each request on a connection of its own instead
            // of sharing one manager's pooled connections; it is a child of the test object and is
            // released in the reply's handler.
            auto* manager = new QNetworkAccessManager(this);
            QNetworkRequest req = m_client->request("/patients");
            req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            // Fiscal codes FC0000 to FC0299, padded to four digits, so each post creates a
            // distinct patient.
            const QJsonObject body =
                CloudClient::patient(QStringLiteral("FC%1").arg(i, 4, 10, QLatin1Char('0')));
            QNetworkReply* reply = manager->post(req, QJsonDocument(body).toJson());
            // Each handler counts one finished reply and, on a 201 status, one creation; deleting
            // the manager later also removes its reply, a child of it.
            connect(reply, &QNetworkReply::finished, manager, [&, reply, manager] {
                created += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 201 ? 1 : 0;
                ++finished;
                manager->deleteLater();
            });
        }
        // The event loop runs until all 300 have finished, for up to 120 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(finished, count, 120000);
        QCOMPARE(created, count);
        // Every 201 stands for a stored patient: 300 in all.
        QCOMPARE(m_cloud->state().value("patients").toArray().size(), count);
    }

    // What the service holds survives a restart on the same data folder.
    void restartKeepsData() {
        // One patient, one session and one stored file make up the content that must persist.
        QCOMPARE(m_client->post("/patients", CloudClient::patient("RSSMRA80E01H501U")).status, 201);
        const QString id = m_client->createSession(9, "RSSMRA80E01H501U");
        QCOMPARE(m_client->upload(id, "imu", "RSSMRA80E01H501U", writeFile("imu.txt", "x y z\n")).status,
                 201);
        const QJsonObject before = m_cloud->state();
        // Stopping and starting the same CloudProcess keeps its data folder; the state after
        // restart must equal the snapshot.
        m_cloud->stop();
        QVERIFY(m_cloud->start());
        QCOMPARE(m_cloud->state(), before);
        // The session id is still known to the restarted service.
        QCOMPARE(m_client->get("/session/" + id + "/acquired").status, 200);
    }
};

// Builds main() with a QCoreApplication: the tests need an event loop for network replies but no
// GUI.
QTEST_GUILESS_MAIN(TestCloudService)
#include "tst_cloud_service.moc"

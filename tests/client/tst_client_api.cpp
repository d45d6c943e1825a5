/*
 * Tests the SWGDefaultApi client against a local raw HTTP server that init starts before each test
 * and cleanup stops after it. Each test installs a responder lambda that builds the server's
 * reply. It then creates a client for the server's base URL and a base path, spies on the
 * operation's signal, calls the operation, and reads the error code and model from the spy through
 * takeReply. The server records every request it receives, so tests then check the method, target,
 * headers and body that went out. The failure tests check that error replies, timeouts and limits
 * still deliver a model whose designated text field carries a single-line reason.
 */
#include "RawHttpServer.h"
#include "client/SWGDefaultApi.h"
#include "support/ReplySpy.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Swagger;

namespace {

// Upper bound for the QTRY wait in destroyedWithRequestsInFlight, 30 s, so a slow machine still
// sees both requests arrive.
constexpr int WaitMs = 30000;

} // namespace

class TestSWGDefaultApi : public QObject {
    Q_OBJECT

private:
    // init fills it through startServer and cleanup passes it to stopServer; tests reach the
    // responder, the recorded requests and trickleMs through it.
    std::unique_ptr<RawHttpServer> server;
    // Holds the file that uploadRaw sends; each row of uploadRawForms first removes the file, so a
    // row without a file never sees one left by an earlier row.
    QTemporaryDir dir;

    // Returns a new client each time, owned by the test, so destroyedWithRequestsInFlight can
    // reset it while requests are open; the default "/api" is the prefix that the expected targets
    // below start with.
    std::unique_ptr<SWGDefaultApi> api(const QString& basePath = QStringLiteral("/api")) {
        return std::make_unique<SWGDefaultApi>(server->base(), basePath);
    }

    // The status and body are captured by value because the lambda is stored on the server and
    // runs after this call returns; every request gets the same plain-text reply.
    void failWith(int status, const QByteArray& body) {
        server->responder = [status, body](const RawRequest&) {
            return RawHttpServer::reply(status, body, QByteArray(), "text/plain");
        };
    }

private slots:
    // QVERIFY inside init skips the test when the server cannot start, instead of letting the test
    // dereference an unusable server.
    void init() { QVERIFY(startServer(server)); }
    void cleanup() { stopServer(server); }

    // The rows fix how the from bound is written: ISO 8601 in UTC with milliseconds and a Z,
    // colons escaped as %3A. Example: 14:07:09.045 becomes 14%3A07%3A09.045Z. An invalid date and
    // a null pointer both send an empty from= value. A base path that already holds a query gets
    // the path appended after that query, and the parameter is joined with & rather than ?.
    void getPatientsQuery_data() {
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<bool>("passNull");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("milliseconds and escaped colons")
            << "/api" << QDateTime(QDate(2016, 3, 5), QTime(14, 7, 9, 45), Qt::UTC) << false
            << QByteArray("/api/patients?from=2016-03-05T14%3A07%3A09.045Z");
        QTest::newRow("no date yet sends an empty value")
            << "/api" << QDateTime() << false << QByteArray("/api/patients?from=");
        QTest::newRow("null date too") << "/api" << QDateTime() << true << QByteArray("/api/patients?from=");
        QTest::newRow("base path with a query joins with &")
            << "/api?tenant=7" << QDateTime(QDate(2020, 12, 31), QTime(23, 59, 59, 999), Qt::UTC) << false
            << QByteArray("/api?tenant=7/patients&from=2020-12-31T23%3A59%3A59.999Z");
        QTest::newRow("empty base path")
            << "" << QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC) << false
            << QByteArray("/patients?from=2001-02-03T04%3A05%3A06.000Z");
    }
    void getPatientsQuery() {
        QFETCH(QString, basePath);
        QFETCH(QDateTime, from);
        QFETCH(bool, passNull);
        QFETCH(QByteArray, target);
        // An empty JSON array parses as an empty list, so the test can check that the reply was
        // parsed without looking at any model fields.
        server->responder = [](const RawRequest&) { return RawHttpServer::reply(200, "[]"); };
        auto client = api(basePath);
        QSignalSpy spy(client.get(), &SWGDefaultApi::getPatientsSignal);
        // passNull chooses between a null pointer and a pointer to an invalid QDateTime; the rows
        // expect both to send from=.
        client->getPatients(passNull ? nullptr : &from);
        QNetworkReply::NetworkError error;
        QList<SWGPatientGet*>* list = nullptr;
        QVERIFY(takeReply(spy, &error, &list));
        QCOMPARE(error, QNetworkReply::NoError);
        QVERIFY(list->isEmpty());
        // The receiver owns the delivered list and its elements, so the test frees them here.
        deleteList(list);
        QCOMPARE(server->requests.size(), 1);
        QCOMPARE(server->requests.first().method, QByteArray("GET"));
        QCOMPARE(server->requests.first().target, target);
        // The client sends a fixed User-Agent on every request, whatever the operation.
        QCOMPARE(server->requests.first().header("User-Agent"), QByteArray("Swagger-Client"));
    }

    // A body that is not a JSON array, whether it is an object or invalid JSON, still gives
    // NoError and an empty list. An array element that is not an object still yields one patient
    // with no fiscal code, which is recorded as "<absent>".
    void getPatientsParsesArray_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("fiscalcodes");
        QTest::newRow("two patients")
            << QByteArray("[{\"fiscalcode\":\"A\",\"weight\":70},{\"fiscalcode\":\"B\"}]")
            << QStringList{"A", "B"};
        QTest::newRow("empty array") << QByteArray("[]") << QStringList();
        QTest::newRow("an object is no list") << QByteArray("{\"fiscalcode\":\"A\"}") << QStringList();
        QTest::newRow("invalid JSON") << QByteArray("[{") << QStringList();
        QTest::newRow("non-object element reads as empty") << QByteArray("[1]") << QStringList{"<absent>"};
    }
    void getPatientsParsesArray() {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, fiscalcodes);
        server->responder = [body](const RawRequest&) { return RawHttpServer::reply(200, body); };
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::getPatientsSignal);
        QDateTime from(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC);
        client->getPatients(&from);
        QNetworkReply::NetworkError error;
        QList<SWGPatientGet*>* list = nullptr;
        QVERIFY(takeReply(spy, &error, &list));
        QCOMPARE(error, QNetworkReply::NoError);
        QStringList actual;
        for (SWGPatientGet* patient : *list)
            actual << (patient->getFiscalcode() ? *patient->getFiscalcode() : QString("<absent>"));
        deleteList(list);
        QCOMPARE(actual, fiscalcodes);
    }

    // The session id is placed in the path without escaping, so "a/b" adds a path segment rather
    // than becoming %2F.
    void sessionIdInPath_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("plain") << "42" << QByteArray("/api/session/42/acquired");
        QTest::newRow("slash unescaped") << "a/b" << QByteArray("/api/session/a/b/acquired");
    }
    void sessionIdInPath() {
        QFETCH(QString, id);
        QFETCH(QByteArray, target);
        // The message field of the success reply is read back to prove the body was parsed as a
        // success response.
        server->responder = [](const RawRequest&) {
            return RawHttpServer::reply(200, "{\"message\":\"cloud-1\"}");
        };
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::acquiredSessionSignal);
        client->acquiredSession(&id);
        QNetworkReply::NetworkError error;
        SWGSuccessResponse* reply = nullptr;
        QVERIFY(takeReply(spy, &error, &reply));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(*reply->getMessage(), QString("cloud-1"));
        delete reply;
        QCOMPARE(server->requests.first().method, QByteArray("GET"));
        QCOMPARE(server->requests.first().target, target);
    }

    void createBodiesAreIndentedJson() {
        // One responder serves both operations; it tells them apart by target, so each POST gets a
        // body shaped like its own model.
        server->responder = [](const RawRequest& request) {
            if (request.target == "/api/patients")
                return RawHttpServer::reply(201, "{\"fiscalcode\":\"RSSMRA80A01H501U\",\"id\":\"p-1\"}");
            return RawHttpServer::reply(201, "{\"id\":\"s-1\",\"local_id\":5}");
        };
        auto client = api();
        QSignalSpy patientSpy(client.get(), &SWGDefaultApi::createPatientSignal);
        QSignalSpy sessionSpy(client.get(), &SWGDefaultApi::createSessionSignal);

        SWGPatientFullPost patient;
        patient.setFiscalcode(new QString("RSSMRA80A01H501U"));
        patient.setName(new QString(QString::fromUtf8("Niccolò")));
        client->createPatient(patient);
        QNetworkReply::NetworkError error;
        SWGPatientGet* created = nullptr;
        QVERIFY(takeReply(patientSpy, &error, &created));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(*created->getFiscalcode(), QString("RSSMRA80A01H501U"));
        delete created;

        SWGSessionPost session;
        session.setLocalId(5);
        client->createSession(session);
        SWGSessionGet* stored = nullptr;
        QVERIFY(takeReply(sessionSpy, &error, &stored));
        QCOMPARE(*stored->getId(), QString("s-1"));
        QCOMPARE(stored->getLocalId(), 5);
        delete stored;

        QCOMPARE(server->requests.size(), 2);
        const RawRequest& first = server->requests.at(0);
        QCOMPARE(first.method, QByteArray("POST"));
        QCOMPARE(first.header("Content-Type"), QByteArray("application/json"));
        // The body must equal the model's own toJsonText in UTF-8, so the client sends that text
        // unchanged and adds no reformatting of its own.
        QCOMPARE(first.body, patient.toJsonText().toUtf8());
        QVERIFY(first.body.contains("\n    \"name\": \"Niccol\xc3\xb2\",\n"));
        const RawRequest& second = server->requests.at(1);
        QCOMPARE(second.target, QByteArray("/api/sessions"));
        QCOMPARE(second.body, session.toJsonText().toUtf8());
    }

    // Passing a file spec makes the body multipart even when the file does not exist. With no file
    // spec the fields go as a urlencoded form, fiscal code first and then type, with + escaped as
    // %2B.
    void uploadRawForms_data() {
        QTest::addColumn<bool>("withFile");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("bodyStart");
        QTest::newRow("file: three parts")
            << true << true << QByteArray("multipart/form-data") << QByteArray("--");
        QTest::newRow("missing file: still multipart")
            << true << false << QByteArray("multipart/form-data") << QByteArray("--");
        QTest::newRow("no file: a form") << false << false << QByteArray("application/x-www-form-urlencoded")
                                         << QByteArray("patient_fiscalcode=RSS%2BX&type=ecg");
    }
    void uploadRawForms() {
        QFETCH(bool, withFile);
        QFETCH(bool, fileExists);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, bodyStart);
        const QString path = dir.filePath("ecg.txt");
        // Removes any file left by an earlier row, so the missing-file row really has none.
        QFile::remove(path);
        if (fileExists) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("0.1;0.2\n");
        }
        server->responder = [](const RawRequest&) {
            return RawHttpServer::reply(200, "{\"current_type\":\"ecg\",\"type_file\":[\"ecg\"]}");
        };
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::uploadRawSignal);
        QString id = "s-1";
        QString type = "ecg";
        QString fiscalcode = "RSS+X";
        // The first field here is "ignored", yet the checks below expect a part named data with
        // the file name taken from the path.
        HttpFileSpec file{"ignored", path, QString(), "text/plain"};
        client->uploadRaw(&id, withFile ? &file : nullptr, &type, &fiscalcode);
        QNetworkReply::NetworkError error;
        SWGFileGet* reply = nullptr;
        QVERIFY(takeReply(spy, &error, &reply));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(*reply->getCurrentType(), QString("ecg"));
        QCOMPARE(reply->getTypeFile()->size(), 1);
        delete reply;

        const RawRequest& request = server->requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.target, QByteArray("/api/session/s-1/raw"));
        // On failure the message shows the raw request head, so a wrong Content-Type can be seen
        // together with the other headers.
        QVERIFY2(request.header("Content-Type").startsWith(contentType), request.head.constData());
        QVERIFY(request.body.startsWith(bodyStart));
        if (contentType.startsWith("multipart")) {
            const int fiscal =
                request.body.indexOf("Content-Disposition: form-data; name=\"patient_fiscalcode\"");
            const int typePart = request.body.indexOf("Content-Disposition: form-data; name=\"type\"");
            const int data =
                request.body.indexOf("Content-Disposition: form-data; name=\"data\"; filename=\"ecg.txt\"");
            // Parts go in a fixed order: fiscal code, then type, then data. When the file is
            // missing, indexOf returns -1 for the data part, so data > typePart is false, and the
            // file contents are absent too.
            QVERIFY(fiscal >= 0 && typePart > fiscal);
            QCOMPARE(data > typePart, fileExists);
            QCOMPARE(request.body.contains("0.1;0.2\n"), fileExists);
        }
    }

    // With no file and every text field null, nothing goes into the body at all; no empty field
    // names are sent.
    void uploadRawLeavesOutNullTexts() {
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::uploadRawSignal);
        QString id = "s-2";
        client->uploadRaw(&id, nullptr, nullptr, nullptr);
        QNetworkReply::NetworkError error;
        SWGFileGet* reply = nullptr;
        QVERIFY(takeReply(spy, &error, &reply));
        delete reply;
        QCOMPARE(server->requests.first().body, QByteArray());
    }

    // Every operation's failure model carries the server's body in its designated text; the rest
    // keeps its defaults.
    void failuresCarryTheBody() {
        failWith(500, "database down");
        // All five requests are sent before any reply is taken, so they are in flight together and
        // each spy must get only its own operation's reply.
        auto client = api();
        QSignalSpy acquired(client.get(), &SWGDefaultApi::acquiredSessionSignal);
        QSignalSpy patient(client.get(), &SWGDefaultApi::createPatientSignal);
        QSignalSpy session(client.get(), &SWGDefaultApi::createSessionSignal);
        QSignalSpy patients(client.get(), &SWGDefaultApi::getPatientsSignal);
        QSignalSpy upload(client.get(), &SWGDefaultApi::uploadRawSignal);
        QString id = "x";
        QDateTime from = QDateTime::currentDateTimeUtc();
        SWGPatientFullPost patientBody;
        SWGSessionPost sessionBody;
        client->acquiredSession(&id);
        client->createPatient(patientBody);
        client->createSession(sessionBody);
        client->getPatients(&from);
        client->uploadRaw(&id, nullptr, &id, &id);

        QNetworkReply::NetworkError error;
        SWGSuccessResponse* a = nullptr;
        QVERIFY(takeReply(acquired, &error, &a));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        QCOMPARE(*a->getMessage(), QString("database down"));
        delete a;

        SWGPatientGet* p = nullptr;
        QVERIFY(takeReply(patient, &error, &p));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        QCOMPARE(*p->getNotes(), QString("database down"));
        // The other fields are empty strings rather than null pointers, so a receiver can
        // dereference them without a check.
        QCOMPARE(*p->getFiscalcode(), QString());
        delete p;

        SWGSessionGet* s = nullptr;
        QVERIFY(takeReply(session, &error, &s));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        QCOMPARE(*s->getReport(), QString("database down"));
        QCOMPARE(*s->getId(), QString());
        QCOMPARE(s->getLocalId(), 0);
        delete s;

        QList<SWGPatientGet*>* list = nullptr;
        QVERIFY(takeReply(patients, &error, &list));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        // A failed getPatients delivers a one-element list whose only patient carries the reason
        // in notes, not an empty list.
        QCOMPARE(list->size(), 1);
        QCOMPARE(*list->first()->getNotes(), QString("database down"));
        deleteList(list);

        SWGFileGet* f = nullptr;
        QVERIFY(takeReply(upload, &error, &f));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        // For uploadRaw the designated text field is the session id.
        QCOMPARE(*f->getSessionId(), QString("database down"));
        QCOMPARE(*f->getCurrentType(), QString());
        delete f;
    }

    void failureBodyCutAtNul() {
        // A 15-byte body with a NUL at byte 8; only the part before the NUL may reach the model.
        // HTTP 404 maps to ContentNotFoundError.
        failWith(404, QByteArray("not here\0secret", 15));
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::acquiredSessionSignal);
        QString id = "gone";
        client->acquiredSession(&id);
        QNetworkReply::NetworkError error;
        SWGSuccessResponse* a = nullptr;
        QVERIFY(takeReply(spy, &error, &a));
        QCOMPARE(error, QNetworkReply::ContentNotFoundError);
        QCOMPARE(*a->getMessage(), QString("not here"));
        delete a;
    }

    void requestTimeoutReachesWorkers() {
        // The responder returns an empty reply, so no answer arrives and only the idle timeout can
        // end the request.
        server->responder = [](const RawRequest&) { return QByteArray(); };
        auto client = api();
        // The default idle timeout is 60000 ms; the setter changes what the workers started
        // afterwards use.
        QCOMPARE(client->requestTimeout(), 60000);
        client->setRequestTimeout(400);
        QCOMPARE(client->requestTimeout(), 400);
        QSignalSpy spy(client.get(), &SWGDefaultApi::createSessionSignal);
        SWGSessionPost body;
        client->createSession(body);
        QNetworkReply::NetworkError error;
        SWGSessionGet* s = nullptr;
        QVERIFY(takeReply(spy, &error, &s));
        QCOMPARE(error, QNetworkReply::OperationCanceledError);
        QVERIFY(s->getReport());
        // The reason names the idle time that was set and the host, which shows the 400 ms reached
        // the worker.
        QCOMPARE(*s->getReport(), QString("No data sent or received for 400 ms (host 127.0.0.1)"));
        delete s;
    }

    // The reply size limit and the overall deadline reach every worker; a request ended by either
    // hands on the limit's name, not a piece of the reply.
    void limitsReachWorkers_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("reason");
        QTest::newRow("reply size") << "size"
                                    << "Reply larger than 1024 bytes (host 127.0.0.1, HTTP 200)";
        QTest::newRow("deadline") << "deadline"
                                  << "Request not finished within 500 ms (host 127.0.0.1)";
    }
    void limitsReachWorkers() {
        QFETCH(QString, limit);
        QFETCH(QString, reason);
        // Sixty 35-byte objects plus the brackets and "{}" make 2104 bytes, more than the
        // 1024-byte limit set in the size row.
        const QByteArray patients =
            "[" + QByteArray("{\"fiscalcode\": \"RSSMRA80A01H501U\"},").repeated(60) + "{}]";
        server->responder = [patients](const RawRequest&) { return RawHttpServer::reply(200, patients); };
        auto client = api();
        QCOMPARE(client->maxReplyBytes(), HttpRequestWorker::DefaultMaxReplyBytes);
        QCOMPARE(client->requestDeadline(), HttpRequestWorker::DefaultDeadlineMs);
        if (limit == "size") {
            client->setMaxReplyBytes(1024);
        } else {
            // The server sends the reply slowly enough that it cannot finish within the 500 ms
            // overall deadline, even though data keeps arriving.
            server->trickleMs = 20;
            client->setRequestDeadline(500);
        }
        QSignalSpy spy(client.get(), &SWGDefaultApi::getPatientsSignal);
        QDateTime from = QDateTime::currentDateTimeUtc();
        client->getPatients(&from);
        QNetworkReply::NetworkError error;
        QList<SWGPatientGet*>* list = nullptr;
        QVERIFY(takeReply(spy, &error, &list));
        QCOMPARE(error, QNetworkReply::OperationCanceledError);
        // The cut-off reply is not partly parsed; one patient carries the limit's reason in notes.
        QCOMPARE(list->size(), 1);
        QCOMPARE(*list->first()->getNotes(), reason);
        deleteList(list);
    }

    // An error body full of line breaks reaches the receiver as one bounded line: it cannot forge
    // entries in the activity log.
    void failureTextIsOneBoundedLine() {
        // Twenty thousand repeats, each starting with a line break. The expected text drops the
        // leading break, turns each later break into a space and is cut to MaxReasonChars
        // characters.
        failWith(500, QByteArray("\n[2024-01-01 00:00:00]Sincronizzato [STATO: IDLE]").repeated(20000));
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::createPatientSignal);
        SWGPatientFullPost body;
        client->createPatient(body);
        QNetworkReply::NetworkError error;
        SWGPatientGet* p = nullptr;
        QVERIFY(takeReply(spy, &error, &p));
        QCOMPARE(error, QNetworkReply::InternalServerError);
        const QString notes = *p->getNotes();
        QVERIFY(notes.startsWith("[2024-01-01 00:00:00]Sincronizzato [STATO: IDLE] [2024-01-01"));
        QCOMPARE(notes.size(), HttpRequestWorker::MaxReasonChars);
        QVERIFY(!notes.contains('\n'));
        delete p;
    }

    // An API object destroyed with requests in flight takes them down with it: both requests
    // aborted, no worker left behind (the sanitizer build checks for leaks), and the event loop
    // that runs afterwards delivers nothing to the destroyed object (the sanitizer build would
    // report a use after free).
    void destroyedWithRequestsInFlight() {
        // No reply is sent, so both requests stay open until the client goes away.
        server->responder = [](const RawRequest&) { return QByteArray(); };
        auto client = api();
        QSignalSpy spy(client.get(), &SWGDefaultApi::getPatientsSignal);
        QDateTime from = QDateTime::currentDateTimeUtc();
        client->getPatients(&from);
        client->getPatients(&from);
        // Waits until the server has seen both requests, so they are really in flight when the
        // client is destroyed.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests.size(), 2, WaitMs);
        client.reset();
        // Destruction emits no signal for the aborted requests.
        QCOMPARE(spy.count(), 0);
        // Runs the pending deferred deletions now, while the test is still running, so anything
        // scheduled with deleteLater is freed or touched here and not after the test ends.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// A test main without a GUI; only QCoreApplication is needed for networking and the event loop.
QTEST_GUILESS_MAIN(TestSWGDefaultApi)
#include "tst_client_api.moc"

/*
 * Runs the client against a reference cloud service process that CloudProcess starts for each test
 * and that tells the test its host and base path. The tests seed patients, add faults matched by
 * method and path pattern (a status and body, a dropped connection, a delay, or a held request),
 * read back the service's stored state and release held requests. The cases cover a full round
 * trip through all five operations, a refused upload, each operation under each fault kind, the
 * TCP_NODELAY socket option, 250 concurrent requests answered out of order, credentials tied to an
 * executable, and a self-signed TLS certificate. cleanup runs pending deferred deletions after
 * each test.
 */
#include "client/SWGDefaultApi.h"
#include "support/CloudProcess.h"
#include "support/ReplySpy.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace Swagger;

namespace {

// Bound for every wait on the cloud, 60 s; manyConcurrentRequests also uses it as the hold delay,
// so a run whose requests did not all go out together ends at this bound.
constexpr int WaitMs = 60000;

// Builds a complete patient with fixed personal data and the given fiscal code; callers pass
// *patient to createPatient and keep ownership through the unique_ptr.
std::unique_ptr<SWGPatientFullPost> patientBody(const QString& fiscalcode) {
    auto patient = std::make_unique<SWGPatientFullPost>();
    patient->setFiscalcode(new QString(fiscalcode));
    patient->setName(new QString("Mario"));
    patient->setSurname(new QString("Rossi"));
    patient->setBirthdate(new QString("1980-01-01"));
    patient->setGender(new QString("M"));
    patient->setWeight(80);
    patient->setHeight(180);
    patient->setConsPers(true);
    return patient;
}

// Linear search of the state's sessions array by id. An empty object comes back when the id is
// absent, so the later value() reads give defaults and the comparisons fail instead of crashing.
QJsonObject sessionState(const QJsonObject& state, const QString& id) {
    for (const QJsonValue& session : state.value("sessions").toArray())
        if (session.toObject().value("id").toString() == id)
            return session.toObject();
    return QJsonObject();
}

// TCP_NODELAY of every socket of this process connected to port on loopback, by descriptor.
QMap<int, int> lowDelayOfConnectionsTo(quint16 port) {
    QMap<int, int> found;
    // The socket entries under /proc/self/fd are links to no real file, so QDir::System is needed
    // for them to be listed at all; each entry's name is the descriptor number.
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString& name : fds) {
        const int fd = name.toInt();
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // Descriptors that are not connected sockets fail getpeername and are skipped, as are IPv6
        // peers.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.ss_family != AF_INET)
            continue;
        // sin_port is in network byte order, so ntohs converts it before comparing with the port.
        if (ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port) != port)
            continue;
        // The -1 stays when getsockopt fails, so such a socket fails the == 1 check instead of
        // passing silently.
        int on = -1;
        socklen_t size = sizeof on;
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        found.insert(fd, on);
    }
    return found;
}

} // namespace

// The five operations against the reference cloud service, on success and on failure.
class TestCloudEndpoints : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir;

private slots:
    // Frees objects whose deletion was deferred during the test, so none of them lives on into the
    // next test or until exit.
    void cleanup() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    void fullRoundTrip() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        SWGDefaultApi api(cloud.host(), cloud.basePath());
        QSignalSpy patientSpy(&api, &SWGDefaultApi::createPatientSignal);
        QSignalSpy listSpy(&api, &SWGDefaultApi::getPatientsSignal);
        QSignalSpy sessionSpy(&api, &SWGDefaultApi::createSessionSignal);
        QSignalSpy uploadSpy(&api, &SWGDefaultApi::uploadRawSignal);
        QSignalSpy acquiredSpy(&api, &SWGDefaultApi::acquiredSessionSignal);
        QNetworkReply::NetworkError error;

        // The lower bound is one minute before now; the test expects both the patient created next
        // and the seeded NEW patient, which has no updated_at, to count as changed after it.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);
        auto patient = patientBody("RSSMRA80A01H501U");
        api.createPatient(*patient);
        SWGPatientGet* created = nullptr;
        QVERIFY(takeReply(patientSpy, &error, &created));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(*created->getFiscalcode(), QString("RSSMRA80A01H501U"));
        delete created;

        // A patient changed on the cloud later than the lower bound comes back; older ones do not.
        QVERIFY(cloud.seedPatients(QJsonArray{
            QJsonObject{{"fiscalcode", "OLD"}, {"name", "Old"}, {"updated_at", "2001-01-01T00:00:00Z"}},
            QJsonObject{{"fiscalcode", "NEW"}, {"name", "Nuovo"}, {"weight", 61}, {"cons_sens", true}}}));
        QDateTime from = before;
        api.getPatients(&from);
        QList<SWGPatientGet*>* list = nullptr;
        QVERIFY(takeReply(listSpy, &error, &list));
        QCOMPARE(error, QNetworkReply::NoError);
        QMap<QString, SWGPatientGet*> byCode;
        for (SWGPatientGet* p : *list)
            byCode.insert(*p->getFiscalcode(), p);
        // QMap keys come out sorted; OLD is missing because its updated_at of 2001 is older than
        // the bound.
        QCOMPARE(byCode.keys(), (QStringList{"NEW", "RSSMRA80A01H501U"}));
        QCOMPARE(byCode.value("NEW")->getWeight(), 61);
        QCOMPARE(byCode.value("NEW")->getConsSens(), true);
        QCOMPARE(*byCode.value("RSSMRA80A01H501U")->getName(), QString("Mario"));
        deleteList(list);

        QDateTime everything; // no last synchronisation yet: the empty bound lists all
        api.getPatients(&everything);
        QVERIFY(takeReply(listSpy, &error, &list));
        // Three patients: the one created above plus the two seeded ones, OLD included.
        QCOMPARE(list->size(), 3);
        deleteList(list);

        SWGSessionPost session;
        session.setLocalId(17);
        session.setType(new QString("PSG"));
        session.setPatientFiscalcode(new QString("RSSMRA80A01H501U"));
        session.setDate(new QString("2024-05-06T07:08:09Z"));
        api.createSession(session);
        SWGSessionGet* stored = nullptr;
        QVERIFY(takeReply(sessionSpy, &error, &stored));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(stored->getLocalId(), 17);
        QString cloudId = *stored->getId();
        delete stored;
        // The cloud's session id must parse as a UUID; the id is reused for the upload and the
        // acquisition.
        QVERIFY(!QUuid::fromString(cloudId).isNull());

        // A raw file of several megabytes, streamed from disk.
        const QString path = dir.filePath("ecg.txt");
        QByteArray content;
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // 200000 lines of "i;i%977", several megabytes, make a file too large to pass
            // unnoticed if it were buffered whole.
            for (int i = 0; i < 200000; ++i)
                content += QByteArray::number(i) + ";" + QByteArray::number(i % 977) + "\n";
            // The tail bytes (a NUL, 0xff, CRLF and "--end") check that the upload is byte-exact
            // and that the contents are not taken as text or as a multipart boundary.
            content += QByteArray("\0\xff\r\n--end", 9);
            file.write(content);
        }
        // Only the field name and path are given; the stored file_name checked below comes from
        // the path.
        HttpFileSpec data{"data", path, QString(), QString()};
        QString type = "ecg";
        QString code = "RSSMRA80A01H501U";
        api.uploadRaw(&cloudId, &data, &type, &code);
        SWGFileGet* uploaded = nullptr;
        QVERIFY(takeReply(uploadSpy, &error, &uploaded));
        QCOMPARE(error, QNetworkReply::NoError);
        QCOMPARE(*uploaded->getCurrentType(), QString("ecg"));
        delete uploaded;

        api.acquiredSession(&cloudId);
        SWGSuccessResponse* acquired = nullptr;
        QVERIFY(takeReply(acquiredSpy, &error, &acquired));
        QCOMPARE(error, QNetworkReply::NoError);
        // The acquisition's success message echoes the cloud session id.
        QCOMPARE(*acquired->getMessage(), cloudId);
        delete acquired;

        const QJsonObject state = sessionState(cloud.state(), cloudId);
        QCOMPARE(state.value("local_id").toInt(), 17);
        QCOMPARE(state.value("patient_fiscalcode").toString(), QString("RSSMRA80A01H501U"));
        QCOMPARE(state.value("acquired").toBool(), true);
        const QJsonArray files = state.value("files").toArray();
        QCOMPARE(files.size(), 1);
        const QJsonObject file = files.first().toObject();
        QCOMPARE(file.value("type").toString(), QString("ecg"));
        QCOMPARE(file.value("file_name").toString(), QString("ecg.txt"));
        // Size and SHA-256 computed by the cloud must match the bytes written, which proves the
        // streamed upload arrived unchanged.
        QCOMPARE(qint64(file.value("size").toDouble()), qint64(content.size()));
        QCOMPARE(file.value("sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    }

    // The cloud refuses an unknown raw type; the refusal and its text reach the receiver.
    void refusedUploadType() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        SWGDefaultApi api(cloud.host(), cloud.basePath());
        QSignalSpy sessionSpy(&api, &SWGDefaultApi::createSessionSignal);
        QSignalSpy uploadSpy(&api, &SWGDefaultApi::uploadRawSignal);
        SWGSessionPost session;
        session.setLocalId(1);
        session.setPatientFiscalcode(new QString("RSSMRA80A01H501U"));
        api.createSession(session);
        QNetworkReply::NetworkError error;
        SWGSessionGet* stored = nullptr;
        QVERIFY(takeReply(sessionSpy, &error, &stored));
        QCOMPARE(error, QNetworkReply::NoError);
        QString id = *stored->getId();
        delete stored;

        const QString path = dir.filePath("puls.txt");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("60\n");
        file.close();
        HttpFileSpec data{"data", path, QString(), QString()};
        QString type = "puls"; // the cloud's name is "Puls"
        // No fiscal code is passed, so that field is left out of the form.
        api.uploadRaw(&id, &data, &type, nullptr);
        SWGFileGet* reply = nullptr;
        QVERIFY(takeReply(uploadSpy, &error, &reply));
        // The cloud's refusal maps to ProtocolInvalidOperationError, Qt's code for HTTP 400, and
        // the session id field carries the refusal text.
        QCOMPARE(error, QNetworkReply::ProtocolInvalidOperationError);
        QVERIFY(!reply->getSessionId()->isEmpty());
        delete reply;
    }

    // Fifteen rows: each of the five operations under each of the three fault kinds. The path
    // patterns select the operation's endpoint; createPatient and getPatients share ^/patients$,
    // and the fault is given an empty method rather than a single verb.
    void failures_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        const QStringList operations{"acquiredSession", "createPatient", "createSession", "getPatients",
                                     "uploadRaw"};
        const QStringList paths{"/acquired$", "^/patients$", "^/sessions$", "^/patients$", "/raw$"};
        for (int i = 0; i < operations.size(); ++i)
            for (const char* kind : {"500", "drop", "timeout"})
                QTest::newRow(qPrintable(operations.at(i) + " " + kind))
                    << operations.at(i) << paths.at(i) << QString(kind);
    }
    void failures() {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, kind);
        CloudProcess cloud;
        QVERIFY(cloud.start());
        QJsonObject fault{{"method", ""}, {"path", path}, {"times", -1}};
        if (kind == "500") {
            fault.insert("status", 500);
            fault.insert("body", QString::fromUtf8("{\"error\":\"guasto è qui\"}"));
        } else if (kind == "drop") {
            fault.insert("drop", true);
        } else {
            // A 5000 ms delay is far longer than the 500 ms idle timeout set on the client for
            // this kind.
            fault.insert("delay_ms", 5000);
        }
        QVERIFY(cloud.addFault(fault));

        SWGDefaultApi api(cloud.host(), cloud.basePath());
        if (kind == "timeout")
            api.setRequestTimeout(500);
        QSignalSpy spyAcquired(&api, &SWGDefaultApi::acquiredSessionSignal);
        QSignalSpy spyPatient(&api, &SWGDefaultApi::createPatientSignal);
        QSignalSpy spySession(&api, &SWGDefaultApi::createSessionSignal);
        QSignalSpy spyList(&api, &SWGDefaultApi::getPatientsSignal);
        QSignalSpy spyUpload(&api, &SWGDefaultApi::uploadRawSignal);

        // An id shaped like a UUID, so the requests reach the faulted endpoint instead of being
        // refused for the id's form.
        QString id = "0e0e0e0e-0000-4000-8000-000000000000";
        QString type = "ecg";
        QDateTime from = QDateTime::currentDateTimeUtc();
        auto patient = patientBody("X");
        SWGSessionPost session;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        QString designated;
        if (operation == "acquiredSession") {
            api.acquiredSession(&id);
            SWGSuccessResponse* r = nullptr;
            QVERIFY(takeReply(spyAcquired, &error, &r));
            designated = *r->getMessage();
            delete r;
        } else if (operation == "createPatient") {
            api.createPatient(*patient);
            SWGPatientGet* r = nullptr;
            QVERIFY(takeReply(spyPatient, &error, &r));
            designated = *r->getNotes();
            QVERIFY(r->getFiscalcode()->isEmpty());
            delete r;
        } else if (operation == "createSession") {
            api.createSession(session);
            SWGSessionGet* r = nullptr;
            QVERIFY(takeReply(spySession, &error, &r));
            designated = *r->getReport();
            QVERIFY(r->getId()->isEmpty());
            delete r;
        } else if (operation == "getPatients") {
            api.getPatients(&from);
            QList<SWGPatientGet*>* r = nullptr;
            QVERIFY(takeReply(spyList, &error, &r));
            QCOMPARE(r->size(), 1);
            designated = *r->first()->getNotes();
            deleteList(r);
        } else {
            // No file, and type stands in for both the type and the fiscal code; only the fault
            // decides the outcome.
            api.uploadRaw(&id, nullptr, &type, &type);
            SWGFileGet* r = nullptr;
            QVERIFY(takeReply(spyUpload, &error, &r));
            designated = *r->getSessionId();
            delete r;
        }
        QVERIFY(error != QNetworkReply::NoError);
        if (kind == "500") {
            QCOMPARE(error, QNetworkReply::InternalServerError);
            // A 500 body passes to the receiver unchanged, including the non-ASCII letter decoded
            // as UTF-8.
            QCOMPARE(designated, QString::fromUtf8("{\"error\":\"guasto è qui\"}"));
        } else if (kind == "drop") {
            // No body: Qt's own description of what happened, and where.
            QCOMPARE(error, QNetworkReply::RemoteHostClosedError);
            // With no body to pass on, the reason is the connection's own description followed by
            // the host.
            QCOMPARE(designated, QString("Connection closed (host 127.0.0.1)"));
        } else {
            QCOMPARE(error, QNetworkReply::OperationCanceledError);
            QCOMPARE(designated, QString("No data sent or received for 500 ms (host 127.0.0.1)"));
        }
    }

    // Hundreds of requests at once share the thread's connections; each reply reaches the signal
    // of its own request even when the cloud answers them out of order.
    // A request with a body leaves in two writes (head, then body); with Nagle's algorithm on, the
    // body would wait for the server's delayed acknowledgement of the head. Every connection the
    // client opens must have it off.
    void connectionsSendWithoutDelay() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        SWGDefaultApi api(cloud.host(), cloud.basePath());
        // Drops cached connections so the request below opens a new connection and the sockets
        // inspected belong to it.
        HttpRequestWorker::sharedManager()->clearConnectionCache();
        QSignalSpy patientSpy(&api, &SWGDefaultApi::createPatientSignal);
        auto patient = patientBody("NGLMRA80A01H501U");
        api.createPatient(*patient);
        QNetworkReply::NetworkError error;
        SWGPatientGet* created = nullptr;
        QVERIFY(takeReply(patientSpy, &error, &created));
        QCOMPARE(error, QNetworkReply::NoError);
        delete created;
        // The connection is kept alive after the reply, so its socket is still there to look at.
        const QMap<int, int> connections = lowDelayOfConnectionsTo(quint16(QUrl(cloud.host()).port()));
        QVERIFY2(!connections.isEmpty(), "no connection to the cloud found");
        for (auto it = connections.cbegin(); it != connections.cend(); ++it)
            QVERIFY2(it.value() == 1,
                     qPrintable(QStringLiteral("socket %1 keeps Nagle's algorithm").arg(it.key())));
    }

    void manyConcurrentRequests() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        // The first request to arrive waits until every other one has been answered (the longest
        // wait only ends a run where they did not all go out together).
        QVERIFY(cloud.addFault(QJsonObject{{"method", "POST"},
                                           {"path", "^/patients$"},
                                           {"times", 1},
                                           {"hold", "first"},
                                           {"delay_ms", WaitMs}}));
        SWGDefaultApi api(cloud.host(), cloud.basePath());
        QSignalSpy spy(&api, &SWGDefaultApi::createPatientSignal);
        // Enough requests to exceed any per-host connection limit, so many of them must queue and
        // share connections.
        const int total = 250;
        for (int i = 0; i < total; ++i) {
            // Zero-padded codes P000 to P249 sort in the order the requests were issued, so a
            // sorted copy of the reply order shows whether the replies came back out of order.
            auto patient = patientBody(QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0')));
            api.createPatient(*patient);
        }
        // Every request but the held one must be answered while the held one waits.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), total - 1, WaitMs);
        // Exactly one request is held under the name "first".
        QCOMPARE(cloud.held("first"), 1);
        // The held request has not done its work yet: its patient is the one missing on the cloud.
        QSet<QString> stored;
        for (const QJsonValue& p : cloud.state().value("patients").toArray())
            stored << p.toObject().value("fiscalcode").toString();
        QCOMPARE(stored.size(), total - 1);
        QString heldPatient;
        // The lowest code missing from the cloud's stored patients is the held patient.
        for (int i = 0; i < total && heldPatient.isEmpty(); ++i) {
            const QString fc = QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0'));
            if (!stored.contains(fc))
                heldPatient = fc;
        }
        // Releasing the held request lets it finish, so its reply arrives last.
        QVERIFY(cloud.release("first"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), total, WaitMs);
        QStringList order;
        bool allGood = true;
        for (const QList<QVariant>& args : spy) {
            // Argument 0 is the error code and argument 1 the model, which the unique_ptr frees
            // after its fiscal code is read.
            allGood = allGood && args.at(0).value<QNetworkReply::NetworkError>() == QNetworkReply::NoError;
            std::unique_ptr<SWGPatientGet> patient(args.at(1).value<SWGPatientGet*>());
            order << (patient->getFiscalcode() ? *patient->getFiscalcode() : QString());
        }
        QVERIFY(allGood);
        QStringList sorted = order;
        sorted.sort();
        // 250 distinct codes: each reply carries its own request's patient, none was duplicated or
        // swapped.
        QCOMPARE(QSet<QString>(order.begin(), order.end()).size(), total);
        // The held request finished after every later one: the replies really came back out of
        // order, and the last one is the held patient's.
        QVERIFY(order != sorted);
        QCOMPARE(order.last(), heldPatient);
        QCOMPARE(cloud.state().value("patients").toArray().size(), total);
    }

    // The cloud is started with the path of the executable whose credentials it accepts; only this
    // test executable's own path should let a request through.
    void authentication_data() {
        QTest::addColumn<bool>("ownExecutable");
        QTest::newRow("credentials from this executable") << true;
        QTest::newRow("credentials of another file") << false;
    }
    void authentication() {
        QFETCH(bool, ownExecutable);
        const QString other = dir.filePath("other.bin");
        QFile file(other);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not the agent");
        file.close();
        CloudProcess cloud("/api",
                           {"--auth-exe", ownExecutable ? QCoreApplication::applicationFilePath() : other});
        QVERIFY(cloud.start());
        SWGDefaultApi api(cloud.host(), cloud.basePath());
        QSignalSpy spy(&api, &SWGDefaultApi::createSessionSignal);
        SWGSessionPost session;
        session.setLocalId(3);
        session.setPatientFiscalcode(new QString("RSSMRA80A01H501U"));
        api.createSession(session);
        QNetworkReply::NetworkError error;
        SWGSessionGet* reply = nullptr;
        QVERIFY(takeReply(spy, &error, &reply));
        if (ownExecutable) {
            QVERIFY2(error == QNetworkReply::NoError, qPrintable(*reply->getReport()));
            QCOMPARE(reply->getLocalId(), 3);
        } else {
            QCOMPARE(error, QNetworkReply::AuthenticationRequiredError);
            QVERIFY2(reply->getReport()->startsWith("Credentials refused by the server"),
                     qPrintable(*reply->getReport()));
            // A refused request stores nothing; the cloud has no sessions.
            QCOMPARE(cloud.state().value("sessions").toArray().size(), 0);
        }
        delete reply;
    }

    void untrustedCertificateFails() {
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                       "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        // Key generation may take a while; a nonzero exit code stops the test before the cloud is
        // started.
        QVERIFY(openssl.waitForFinished(60000));
        QCOMPARE(openssl.exitCode(), 0);
        CloudProcess cloud("/api", {"--tls-cert", cert, "--tls-key", key});
        QVERIFY(cloud.start());
        QVERIFY(cloud.host().startsWith("https://"));

        SWGDefaultApi api(cloud.host(), cloud.basePath());
        QSignalSpy spy(&api, &SWGDefaultApi::createPatientSignal);
        // Declares the warning the client is expected to log for the SSL errors, so QtTest treats
        // it as expected and does not report it as an unexpected message.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^SSL ERRORS \\(.+\\)$"));
        auto patient = patientBody("TLS");
        api.createPatient(*patient);
        QNetworkReply::NetworkError error;
        SWGPatientGet* reply = nullptr;
        QVERIFY(takeReply(spy, &error, &reply));
        // The untrusted certificate ends the request with SslHandshakeFailedError before anything
        // is sent.
        QCOMPARE(error, QNetworkReply::SslHandshakeFailedError);
        // The reason reaches the receiver, not only the debug stream.
        QVERIFY2(reply->getNotes()->startsWith("SSL handshake failed: ") &&
                     reply->getNotes()->contains("self-signed") &&
                     reply->getNotes()->endsWith("(host 127.0.0.1)"),
                 qPrintable(*reply->getNotes()));
        delete reply;
        // Close the refused TLS connection while the test still runs: torn down only at exit, Qt's
        // HTTP thread sometimes ends before OpenSSL has released the peer's certificate chain,
        // which the leak checker then reports against libcrypto.
        HttpRequestWorker::sharedManager()->clearConnectionCache();
        // The refused connection stored no patient on the cloud.
        QCOMPARE(cloud.state().value("patients").toArray().size(), 0);
    }
};

// A test main without a GUI, for the cloud tests.
QTEST_GUILESS_MAIN(TestCloudEndpoints)
#include "tst_client_cloud.moc"

#include "support/CloudClient.h"
#include "support/CloudProcess.h"

#include <QAuthenticator>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

QString fileHashHex(const QString& path, QCryptographicHash::Algorithm algorithm) {
    QFile file(path);
    QCryptographicHash hash(algorithm);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

Answer postPatient(QNetworkAccessManager& nam, const QString& url) {
    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("User-Agent", "Swagger-Client");
    return CloudClient::finish(
        nam.post(req, QJsonDocument(CloudClient::patient("RSSMRA80E01H501U")).toJson()));
}

} // namespace

// The service's options: base path, HTTP authentication tied to an executable file, HTTPS, the
// command line itself, and a clean end on SIGTERM.
class TestCloudOptions : public QObject {
    Q_OBJECT

private slots:
    void basePath_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("prefix"); // what the API paths start with

        QTest::newRow("none") << ""
                              << "";
        QTest::newRow("slash only") << "/"
                                    << "";
        QTest::newRow("one segment") << "/api"
                                     << "/api";
        QTest::newRow("several segments") << "/tavo/api/v1"
                                          << "/tavo/api/v1";
        QTest::newRow("without leading, with trailing slash") << "api/"
                                                              << "/api";
    }

    // The API lives exactly under the base path; elsewhere there is nothing but the control
    // requests.
    void basePath() {
        QFETCH(QString, option);
        QFETCH(QString, prefix);
        CloudProcess cloud(option);
        QVERIFY(cloud.start());
        QNetworkAccessManager nam;
        QCOMPARE(postPatient(nam, cloud.host() + prefix + "/patients").status, 201);
        if (!prefix.isEmpty()) {
            QCOMPARE(postPatient(nam, cloud.host() + "/patients").status, 404);
            QCOMPARE(postPatient(nam, cloud.host() + prefix + "x/patients").status, 404);
        }
        QCOMPARE(cloud.state().value("patients").toArray().size(), 1);
    }

    // With --auth-exe only the credentials derived from that file pass: user name = hex MD5,
    // password = hex SHA-1 of the file (here the test program itself, as the agent uses its own).
    void authentication() {
        const QString exe = QCoreApplication::applicationFilePath();
        const QString user = fileHashHex(exe, QCryptographicHash::Md5);
        const QString password = fileHashHex(exe, QCryptographicHash::Sha1);
        QCOMPARE(user.size(), 32);
        QCOMPARE(password.size(), 40);
        CloudProcess cloud(QStringLiteral("/api"), {QStringLiteral("--auth-exe"), exe});
        QVERIFY(cloud.start());
        const QString url = cloud.host() + "/api/patients";

        // No credentials: a Basic challenge.
        {
            QNetworkAccessManager nam;
            QNetworkRequest req{QUrl(url + "?from=")};
            QNetworkReply* reply = nam.get(req);
            QSignalSpy finished(reply, &QNetworkReply::finished);
            QVERIFY(finished.wait(30000));
            QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 401);
            QCOMPARE(reply->error(), QNetworkReply::AuthenticationRequiredError);
            QVERIFY(reply->rawHeader("WWW-Authenticate").startsWith("Basic realm="));
            QVERIFY(QJsonDocument::fromJson(reply->readAll()).object().contains("error"));
            reply->deleteLater();
        }
        // The right credentials, given when challenged.
        {
            QNetworkAccessManager nam;
            int challenges = 0;
            connect(&nam, &QNetworkAccessManager::authenticationRequired, this,
                    [&](QNetworkReply*, QAuthenticator* auth) {
                        ++challenges;
                        auth->setUser(user);
                        auth->setPassword(password);
                    });
            QCOMPARE(postPatient(nam, url).status, 201);
            QCOMPARE(challenges, 1);
        }
        // Wrong credentials are challenged again each time, and never let through.
        {
            QNetworkAccessManager nam;
            int challenges = 0;
            connect(&nam, &QNetworkAccessManager::authenticationRequired, this,
                    [&](QNetworkReply*, QAuthenticator* auth) {
                        if (++challenges > 3)
                            return;
                        // A new wrong password each time, or Qt would not try again. It is not
                        // hexadecimal, so it can never be the right one.
                        auth->setUser(user);
                        auth->setPassword(QStringLiteral("wrong-%1").arg(challenges));
                    });
            const Answer a = postPatient(nam, url);
            QCOMPARE(a.status, 401);
            QCOMPARE(challenges, 4);
        }
        // The fixture's control requests carry the same credentials.
        QCOMPARE(cloud.state().value("patients").toArray().size(), 1);
    }

    void controlRequestsNeedCredentials_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("state") << QByteArray("GET") << "/_state" << QByteArray();
        QTest::newRow("add a fault") << QByteArray("POST") << "/_faults"
                                     << QByteArray(R"({"path": "^/patients$", "times": -1, "status": 500})");
        QTest::newRow("clear the faults") << QByteArray("DELETE") << "/_faults" << QByteArray();
        QTest::newRow("seed patients")
            << QByteArray("POST") << "/_patients" << QByteArray(R"([{"fiscalcode": "SEEDED"}])");
    }

    // With --auth-exe the control requests, which show and change everything the service holds,
    // want the same credentials as the API: without them or with wrong ones they get a Basic
    // challenge and change nothing.
    void controlRequestsNeedCredentials() {
        QFETCH(QByteArray, method);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        const QString exe = QCoreApplication::applicationFilePath();
        CloudProcess cloud(QStringLiteral("/api"), {QStringLiteral("--auth-exe"), exe});
        QVERIFY(cloud.start());
        QVERIFY(cloud.addFault(QJsonObject{{"path", "^/sessions$"}, {"times", -1}, {"status", 503}}));
        const QJsonObject before = cloud.state();

        const QByteArray wrong =
            "Basic " + (fileHashHex(exe, QCryptographicHash::Md5) + ":" + QString(40, QLatin1Char('0')))
                           .toLatin1()
                           .toBase64();
        for (const QByteArray& authorization : {QByteArray(), wrong}) {
            QList<QPair<QByteArray, QByteArray>> headers;
            if (!authorization.isEmpty())
                headers.append({"Authorization", authorization});
            QByteArray reply;
            QCOMPARE(cloud.request(method, path, body, headers, &reply), 401);
            QVERIFY2(QJsonDocument::fromJson(reply).object().contains("error"), reply.constData());
        }
        QCOMPARE(cloud.state(), before);
        // The fault is still there, and no other was added.
        QByteArray reply;
        const auto api = [&](const QString& apiPath) {
            return cloud.request("POST", "/api" + apiPath, "{}", cloud.controlHeaders(), &reply);
        };
        QCOMPARE(api("/sessions"), 503);
        QCOMPARE(api("/patients"), 400);

        QCOMPARE(cloud.request(method, path, body, cloud.controlHeaders()) / 100, 2);
    }

    // A port another service listens on is refused: the second service ends at once with a
    // message and a non-zero code, and the first goes on serving alone.
    void portTaken() {
        CloudProcess first;
        QVERIFY(first.start());
        QVERIFY(first.seedPatients(QJsonArray{QJsonObject{{"fiscalcode", "FIRST"}}}));

        QTemporaryDir dir;
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(QStringLiteral(TAVO_CLOUD_EXE),
                     {"--port", QString::number(first.port()), "--data", dir.filePath("data")});
        const bool ended = second.waitForFinished(30000);
        if (!ended) {
            second.kill();
            second.waitForFinished();
        }
        QVERIFY2(ended, "the second service kept running on a port that was taken");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        const QString text = QString::fromUtf8(second.readAll());
        QVERIFY2(
            text.contains(QStringLiteral("cannot listen on 127.0.0.1 port %1: the port is already in use")
                              .arg(first.port())),
            qPrintable(text));

        for (int i = 0; i < 10; ++i)
            QCOMPARE(first.state().value("patients").toArray().size(), 1);
    }

    // With a certificate and key the service speaks HTTPS only; the control requests follow.
    void tls() {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty())
            QSKIP("the openssl command is needed to make a test certificate");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString cert = dir.filePath("cert.pem");
        const QString key = dir.filePath("key.pem");
        QProcess make;
        make.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                             "-days", "2", "-subj", "/CN=127.0.0.1"});
        QVERIFY(make.waitForFinished(60000));
        QCOMPARE(make.exitCode(), 0);

        CloudProcess cloud(QStringLiteral("/api"), {"--tls-cert", cert, "--tls-key", key});
        QVERIFY(cloud.start());
        QVERIFY(cloud.host().startsWith("https://127.0.0.1:"));
        const QString url = cloud.host() + "/api/patients";

        // The agent does not accept an unknown certificate.
        {
            QNetworkAccessManager nam;
            const Answer a = postPatient(nam, url);
            QCOMPARE(a.status, 0);
            QCOMPARE(a.error, QNetworkReply::SslHandshakeFailedError);
        }
        {
            QNetworkAccessManager nam;
            connect(&nam, &QNetworkAccessManager::sslErrors, this,
                    [](QNetworkReply* reply, const QList<QSslError>&) { reply->ignoreSslErrors(); });
            QCOMPARE(postPatient(nam, url).status, 201);
        }
        // Plain HTTP to the HTTPS port gets no answer.
        {
            QNetworkAccessManager nam;
            const Answer a = postPatient(nam, QString(url).replace("https:", "http:"));
            QCOMPARE(a.status, 0);
        }
        QCOMPARE(cloud.state().value("patients").toArray().size(), 1);
    }

    void commandLine_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output"); // expected in standard output and error together

        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: tavo-cloud";
        QTest::newRow("unknown option") << QStringList{"--verbose"} << 2 << "unknown option --verbose";
        QTest::newRow("missing value") << QStringList{"--port"} << 2 << "--port needs a value";
        QTest::newRow("port not a number") << QStringList{"--port", "http"} << 2 << "--port needs a number";
        QTest::newRow("port too large") << QStringList{"--port", "70000"} << 2 << "--port needs a number";
        QTest::newRow("certificate without key") << QStringList{"--tls-cert", "c.pem"} << 2 << "go together";
        QTest::newRow("missing certificate files") << QStringList{"--port",     "0",
                                                                  "--tls-cert", "/nonexistent/c.pem",
                                                                  "--tls-key",  "/nonexistent/k.pem"}
                                                   << 1 << "cannot use the TLS certificate";
        QTest::newRow("missing authentication file")
            << QStringList{"--port", "0", "--auth-exe", "/nonexistent/tavo-sync"} << 1
            << "cannot read the authentication file";
        QTest::newRow("address that cannot be bound")
            << QStringList{"--port", "0", "--listen", "192.0.2.1"} << 1 << "cannot listen on 192.0.2.1";
    }

    // Misuse of the command line ends the service at once with a message and a non-zero code.
    void commandLine() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QTemporaryDir dir;
        QProcess process;
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(TAVO_CLOUD_EXE), QStringList{"--data", dir.filePath("data")} + args);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exitCode);
        const QString text = QString::fromUtf8(process.readAll());
        QVERIFY2(text.contains(output), qPrintable(text));
    }

    // SIGTERM ends the service cleanly (exit code 0) at once, even while a request is being held
    // back by a long delay; the held request then fails instead of being answered.
    void sigtermWhileRequestDelayed() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        QVERIFY(cloud.addFault(QJsonObject{{"path", "^/patients$"}, {"delay_ms", 120000}}));
        CloudClient client(cloud);
        QNetworkReply* held = client.manager().get(client.request("/patients?from="));
        const auto delaying = [&cloud] {
            QFile log(cloud.logPath());
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("fault: delaying GET");
        };
        QTRY_VERIFY_WITH_TIMEOUT(delaying(), 30000);
        // stop() gives SIGTERM a grace period of 5 s and fails unless the service ended by itself
        // with 0 within it, far inside the 120 s delay.
        QVERIFY(cloud.stop());
        const Answer a = CloudClient::finish(held);
        QCOMPARE(a.status, 0); // no answer at all, not a late one
        QVERIFY(a.error != QNetworkReply::NoError);
    }

    // A SIGTERM that arrives as soon as the service says it listens, before its server thread may
    // have started, ends it too. Before, about four starts in ten served on until killed.
    void sigtermRightAfterStart() {
        for (int run = 0; run < 20; ++run) {
            QTemporaryDir dir;
            QProcess process;
            process.start(QStringLiteral(TAVO_CLOUD_EXE),
                          QStringList{"--port", "0", "--data", dir.filePath("data")});
            QVERIFY(process.waitForStarted());
            QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine(), 10000);
            QVERIFY(process.readLine().startsWith("listening on "));
            process.terminate();
            // Far more than a clean stop needs; a service that missed the signal never ends.
            QVERIFY2(process.waitForFinished(5000),
                     qPrintable(QStringLiteral("run %1 ignored SIGTERM").arg(run)));
            QCOMPARE(process.exitStatus(), QProcess::NormalExit);
            QCOMPARE(process.exitCode(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestCloudOptions)
#include "tst_cloud_options.moc"

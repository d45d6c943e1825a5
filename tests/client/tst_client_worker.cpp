/*
 * Drives HttpRequestWorker against a RawHttpServer that records every raw request, checking how a
 * request description becomes bytes on the wire and how replies and failures come back. Each test
 * fills an HttpRequestSpec and sends it through run(), which makes a fresh worker, applies
 * optional limits and waits for its on_execution_finished signal. The test then inspects both the
 * worker's result fields and server->requests. Helpers split multipart bodies into parts, build
 * chunked replies and make self-signed certificates with the openssl command, while MessageCapture
 * and DebugCapture collect log output so tests can check that body bytes never reach diagnostics.
 * Several tests also check the per-thread shared QNetworkAccessManager and clear its connection
 * cache, so that refused or authenticated connections do not carry over into later tests.
 */
#include "RawHttpServer.h"
#include "client/HttpRequestWorker.h"
#include "support/Capture.h"
#include "support/TestFiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Every message of the debug stream while it lives, passed on to the handler it replaced.
class MessageCapture {
public:
    // The list pointer and the previous handler are static because qInstallMessageHandler takes a
    // plain function; only one MessageCapture can therefore be alive at a time.
    MessageCapture() {
        s_messages = &messages;
        s_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    // The previous handler is restored before the pointer is cleared, so handle() can no longer be
    // called when the member list goes away.
    ~MessageCapture() {
        qInstallMessageHandler(s_previous);
        s_messages = nullptr;
    }
    QStringList messages;

private:
    // Every message is recorded and then forwarded, so the test log still shows everything the
    // previous handler would have shown.
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (s_messages)
            s_messages->append(message);
        if (s_previous)
            s_previous(type, context, message);
    }
    static inline QStringList* s_messages = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
};

// A self-signed certificate for the subjectAltName entries altNames, made by openssl in folder.
bool makeCertificate(const QString& folder, const QString& altNames, QSslCertificate* certificate,
                     QSslKey* key) {
    const QString certPath = folder + "/cert.pem";
    const QString keyPath = folder + "/key.pem";
    // Generates an EC P-256 key with no passphrase and a certificate valid for two days. A missing
    // openssl binary, a non-zero exit or a wait over 60 s all return false.
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj",
                              "/CN=tavo test", "-addext", "subjectAltName=" + altNames});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        return false;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return false;
    *certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    *key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    // True only when both PEM files parsed; a parse failure yields null objects.
    return !certificate->isNull() && !key->isNull();
}

// A reply without Content-Length: the body in chunks of at most 4096 bytes.
QByteArray chunkedReply(int status, const QByteArray& body) {
    // Without Content-Length, the worker cannot know the reply size up front. Example: 65537 bytes
    // become 16 chunks of size line "1000" (4096 in hex) and one chunk of "1", followed by the
    // closing "0\r\n\r\n".
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) +
                     " Status\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int at = 0; at < body.size(); at += 4096) {
        const QByteArray chunk = body.mid(at, 4096);
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Ceiling for every signal wait in this file, long enough that only a hang reaches it.
constexpr int WaitMs = 30000;

// A multipart body split into its parts: each part's header block and body.
struct Part {
    QByteArray head;
    QByteArray body;
};

// Returns no parts when Content-Type lacks a boundary. Otherwise it walks from delimiter to
// delimiter until the closing "--" form, or until no further delimiter is found.
QList<Part> splitMultipart(const RawRequest& request) {
    QList<Part> parts;
    const QByteArray type = request.header("Content-Type");
    const int at = type.indexOf("boundary=");
    if (at < 0)
        return parts;
    // 9 is the length of "boundary="; the rest of the header value is taken as the boundary.
    QByteArray boundary = type.mid(at + 9);
    // A quoted boundary loses its first and last characters, the quotes.
    if (boundary.startsWith('"'))
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    const QByteArray& body = request.body;
    int pos = body.indexOf(delimiter);
    while (pos >= 0) {
        const int start = pos + delimiter.size();
        // A delimiter followed directly by "--" is the closing one, so no part starts there.
        if (body.mid(start, 2) == "--")
            break;
        const int next = body.indexOf(delimiter, start);
        if (next < 0)
            break;
        // Each part sits between the CRLF that ends its delimiter line and the CRLF before the next.
        const QByteArray chunk = body.mid(start + 2, next - start - 4);
        const int split = chunk.indexOf("\r\n\r\n");
        parts.append({chunk.left(split), chunk.mid(split + 4)});
        pos = next;
    }
    return parts;
}

} // namespace

class TestHttpRequestWorker : public QObject {
    Q_OBJECT

private:
    // Sends spec through a fresh worker to the fixture and waits for the reply.
    std::unique_ptr<HttpRequestWorker> run(HttpRequestSpec& spec, int timeoutMs = 0) {
        // A timeoutMs of 0 leaves the worker's own transfer timeout in place.
        return run(spec, [timeoutMs](HttpRequestWorker& worker) {
            if (timeoutMs > 0)
                worker.setTransferTimeout(timeoutMs);
        });
    }
    std::unique_ptr<HttpRequestWorker> run(HttpRequestSpec& spec,
                                           const std::function<void(HttpRequestWorker&)>& setUp) {
        // A fresh worker per request, so error fields and authentication counters start clean.
        auto worker = std::make_unique<HttpRequestWorker>();
        setUp(*worker);
        // The spy is attached before send(), so a finish that happens during send() is not missed.
        QSignalSpy finished(worker.get(), &HttpRequestWorker::on_execution_finished);
        worker->send(spec);
        // Returns null on timeout, and also when, as the first signal arrives, more than one has
        // been recorded or the signal names another worker; every caller then fails at
        // QVERIFY(worker).
        if (!finished.wait(WaitMs))
            return nullptr;
        if (finished.count() != 1 || finished.at(0).at(0).value<HttpRequestWorker*>() != worker.get())
            return nullptr;
        return worker;
    }

    std::unique_ptr<RawHttpServer> server;
    // One temporary folder for the whole test object; writeFile() puts files of every test into
    // it.
    QTemporaryDir dir;

    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        // An empty path means the write failed, and callers check for it with isEmpty().
        return writeTestFile(path, content) ? path : QString();
    }

private slots:
    void init() { QVERIFY(startServer(server)); }
    void cleanup() { stopServer(server); }

    // Vars arrive as a flat name, value list. Per the rows, GET and HEAD put them into the query
    // sorted by name, while POST, PUT and PATCH form-encode them into the body. An explicit body
    // replaces them, DELETE sends no body but keeps the form type, and a lower-case "post" is sent
    // as a custom verb with its body and a JSON type.
    void queryAndFormEncoding_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<int>("layout");
        QTest::addColumn<QStringList>("vars");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expectedTarget");
        QTest::addColumn<QByteArray>("expectedBody");
        QTest::addColumn<QByteArray>("expectedContentType");

        // b is given before a, so the expected "a=1&b=x%20y" proves sorting by name; the space
        // becomes %20, not +.
        const QStringList ab{"b", "x y", "a", "1"};
        QTest::newRow("GET vars go to the query, by name")
            << "GET" << int(VarsLayout::Unset) << ab << QByteArray() << QByteArray("/p?a=1&b=x%20y")
            << QByteArray() << QByteArray();
        QTest::newRow("GET without vars keeps the URL")
            << "GET" << int(VarsLayout::Unset) << QStringList() << QByteArray() << QByteArray("/p")
            << QByteArray() << QByteArray();
        QTest::newRow("HEAD vars go to the query")
            << "HEAD" << int(VarsLayout::Unset) << QStringList{"k", "v"} << QByteArray()
            << QByteArray("/p?k=v") << QByteArray() << QByteArray();
        // Only letters, digits and "-._~" stay as they are: "+" becomes %2B, "/" becomes %2F and
        // "à" becomes its two UTF-8 bytes %C3%A0.
        QTest::newRow("escapes every byte but unreserved ones")
            << "GET" << int(VarsLayout::Unset) << QStringList{"n&m=", QString::fromUtf8("à/~-._+")}
            << QByteArray() << QByteArray("/p?n%26m%3D=%C3%A0%2F~-._%2B") << QByteArray() << QByteArray();
        QTest::newRow("POST vars form-encoded")
            << "POST" << int(VarsLayout::Unset) << ab << QByteArray() << QByteArray("/p")
            << QByteArray("a=1&b=x%20y") << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("POST nothing is an empty form")
            << "POST" << int(VarsLayout::Unset) << QStringList() << QByteArray() << QByteArray("/p")
            << QByteArray() << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("POST JSON body")
            << "POST" << int(VarsLayout::Unset) << QStringList() << QByteArray("{\"k\": 1}")
            << QByteArray("/p") << QByteArray("{\"k\": 1}") << QByteArray("application/json");
        // With the form layout chosen explicitly and a body given, the body is sent unchanged
        // while the form content type is kept.
        QTest::newRow("body replaces form vars, form type stays")
            << "POST" << int(VarsLayout::FormUrlEncoded) << ab << QByteArray("{}") << QByteArray("/p")
            << QByteArray("{}") << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("PUT form") << "PUT" << int(VarsLayout::Unset) << QStringList{"k", "v"} << QByteArray()
                                  << QByteArray("/p") << QByteArray("k=v")
                                  << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("lower-case post is a custom verb with its body")
            << "post" << int(VarsLayout::Unset) << QStringList() << QByteArray("[1]") << QByteArray("/p")
            << QByteArray("[1]") << QByteArray("application/json");
        QTest::newRow("PATCH custom verb form")
            << "PATCH" << int(VarsLayout::Unset) << QStringList{"k", "v"} << QByteArray() << QByteArray("/p")
            << QByteArray("k=v") << QByteArray("application/x-www-form-urlencoded");
        QTest::newRow("DELETE sends no body")
            << "DELETE" << int(VarsLayout::Unset) << QStringList{"k", "v"} << QByteArray() << QByteArray("/p")
            << QByteArray() << QByteArray("application/x-www-form-urlencoded");
    }

    void queryAndFormEncoding() {
        QFETCH(QString, method);
        QFETCH(int, layout);
        QFETCH(QStringList, vars);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expectedTarget);
        QFETCH(QByteArray, expectedBody);
        QFETCH(QByteArray, expectedContentType);

        HttpRequestSpec spec(server->base() + "/p", method);
        spec.varsLayout = static_cast<VarsLayout>(layout);
        // i + 1 < size skips a trailing name that has no value.
        for (int i = 0; i + 1 < vars.size(); i += 2)
            spec.setVar(vars.at(i), vars.at(i + 1));
        spec.body = body;
        auto worker = run(spec);
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::NoError);
        QCOMPARE(server->requests.size(), 1);
        const RawRequest& request = server->requests.first();
        QCOMPARE(request.method, method.toLatin1());
        QCOMPARE(request.target, expectedTarget);
        QCOMPARE(request.body, expectedBody);
        QCOMPARE(request.header("Content-Type"), expectedContentType);
        QCOMPARE(request.header("User-Agent"), QByteArray("Swagger-Client"));
        // send() records its choices in the description.
        QVERIFY(spec.varsLayout != VarsLayout::Unset);
        // The URL written back includes the query, e.g. base + "/p?a=1&b=x%20y" for the first row.
        QCOMPARE(spec.url, server->base() + QString::fromLatin1(expectedTarget));
    }

    // Headers go out with User-Agent first, then the added headers sorted by name (Accept, X-Cut,
    // X-Zeta), and Content-Type last. A NUL in a header name or value cuts it there.
    void headersInOrder() {
        HttpRequestSpec spec(server->base() + "/h", "POST");
        spec.headers.insert("X-Zeta", "z");
        spec.headers.insert("Accept", "application/json");
        // The name becomes "X-Cut" and the value "kept", since both are cut at their NUL.
        spec.headers.insert(QString("X-Cut") + QChar(0) + "off", QString("kept") + QChar(0) + "dropped");
        spec.body = "{}";
        auto worker = run(spec);
        QVERIFY(worker);
        const RawRequest& request = server->requests.first();
        const int agent = request.headerIndex("User-Agent");
        const int accept = request.headerIndex("Accept");
        const int cut = request.headerIndex("X-Cut");
        const int zeta = request.headerIndex("X-Zeta");
        const int type = request.headerIndex("Content-Type");
        QVERIFY2(agent >= 0 && agent < accept && accept < cut && cut < zeta && zeta < type,
                 request.head.constData());
        QCOMPARE(request.header("X-Cut"), QByteArray("kept"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json"));
        // Uncompressed replies: Qt leaks the inflate state of compressed replies to challenges.
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    }

    // The file ends in a NUL, 0x01 and 0xff, so the part body must match byte for byte. Of the
    // five files added, the missing one, the one with an empty field name and the folder are
    // skipped, leaving five parts: three text vars sorted by name, then the two files in the order
    // they were added.
    void multipartPartsInOrder() {
        const QByteArray ecg = QByteArray("1;2;3\n").repeated(5000) + QByteArray("\0\x01\xff", 3);
        const QString path = writeFile("ecg.txt", ecg);
        const QString other = writeFile("second.bin", "XYZ");
        QVERIFY(!path.isEmpty() && !other.isEmpty());

        HttpRequestSpec spec(server->base() + "/up", "POST");
        spec.varsLayout = VarsLayout::FormUrlEncoded; // files win over the chosen layout
        spec.setVar("type", "ecg");
        spec.setVar("patient_fiscalcode", "RSSMRA80A01H501U");
        // The value is cut at its NUL, so only "say \"hi\"" is sent.
        spec.setVar("quote", QString("say \"hi\"") + QChar(0) + "tail");
        spec.addFile("data", path, QString(), "text/plain");
        spec.addFile("missing", dir.filePath("nope.txt"), "nope.txt", "text/plain");
        spec.addFile("", other, "noField.bin", QString());
        spec.addFile("folder", dir.path(), QString(), QString());
        spec.addFile("extra", other, QString::fromUtf8("a/b è.raw"), QString());
        // The worker logs this line for multipart posts; ignoreMessage also makes the test fail if
        // the line never appears.
        QTest::ignoreMessage(QtDebugMsg, "POST MULTIPART");
        auto worker = run(spec);
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::NoError);
        QCOMPARE(spec.varsLayout, VarsLayout::Multipart);
        // An empty file name is filled in from the last component of the path.
        QCOMPARE(spec.files.at(0).fileName, QString("ecg.txt"));

        const RawRequest& request = server->requests.first();
        QVERIFY(request.header("Content-Type").startsWith("multipart/form-data; boundary="));
        const QList<Part> parts = splitMultipart(request);
        QCOMPARE(parts.size(), 5);
        QCOMPARE(parts.at(0).head,
                 QByteArray("Content-Disposition: form-data; name=\"patient_fiscalcode\"\r\n"
                            "Content-Type: text/plain"));
        QCOMPARE(parts.at(0).body, QByteArray("RSSMRA80A01H501U"));
        QCOMPARE(parts.at(1).head, QByteArray("Content-Disposition: form-data; name=\"quote\"\r\n"
                                              "Content-Type: text/plain"));
        QCOMPARE(parts.at(1).body, QByteArray("say \"hi\""));
        QCOMPARE(parts.at(2).head,
                 QByteArray("Content-Disposition: form-data; name=\"type\"\r\nContent-Type: text/plain"));
        QCOMPARE(parts.at(2).body, QByteArray("ecg"));
        QCOMPARE(parts.at(3).head,
                 QByteArray("Content-Disposition: form-data; name=\"data\"; filename=\"ecg.txt\"\r\n"
                            "Content-Type: text/plain"));
        QCOMPARE(parts.at(3).body, ecg);
        // "a/b è.raw" keeps only "ab .raw" in the quoted filename, while filename* carries every
        // character percent-encoded as UTF-8, the dot included as %2E.
        QCOMPARE(parts.at(4).head, QByteArray("Content-Disposition: form-data; name=\"extra\"; "
                                              "filename=\"ab .raw\"; filename*=utf-8''a%2Fb%20%C3%A8%2Eraw"));
        QCOMPARE(parts.at(4).body, QByteArray("XYZ"));
    }

    // An added file that does not exist still makes the body multipart, but with only the var's
    // part.
    void multipartWithoutQualifyingFile() {
        HttpRequestSpec spec(server->base() + "/up", "POST");
        spec.setVar("type", "ecg");
        spec.addFile("data", dir.filePath("absent.txt"), "absent.txt", "text/plain");
        auto worker = run(spec);
        QVERIFY(worker);
        const RawRequest& request = server->requests.first();
        QVERIFY(request.header("Content-Type").startsWith("multipart/form-data"));
        const QList<Part> parts = splitMultipart(request);
        QCOMPARE(parts.size(), 1);
        QCOMPARE(parts.at(0).body, QByteArray("ecg"));
    }

    // Plain values are quoted, with a double quote escaped by a backslash. A slash, a backslash, a
    // control byte, a non-ASCII letter or an empty value adds a name* parameter with the
    // percent-encoded UTF-8 value, while the quoted form drops those characters.
    void dispositionParam_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "name"
                               << "data"
                               << "name=\"data\"";
        QTest::newRow("quote escaped") << "name"
                                       << "a\"b"
                                       << "name=\"a\\\"b\"";
        QTest::newRow("slash needs extended") << "filename"
                                              << "a/b.raw"
                                              << "filename=\"ab.raw\"; filename*=utf-8''a%2Fb%2Eraw";
        QTest::newRow("backslash needs extended") << "filename"
                                                  << "a\\b"
                                                  << "filename=\"ab\"; filename*=utf-8''a%5Cb";
        QTest::newRow("empty") << "filename"
                               << ""
                               << "filename=\"\"; filename*=utf-8''";
        QTest::newRow("non-ASCII as UTF-8")
            << "filename" << QString::fromUtf8("è") << "filename=\"\"; filename*=utf-8''%C3%A8";
        QTest::newRow("control byte") << "name"
                                      << "a\tb"
                                      << "name=\"ab\"; name*=utf-8''a%09b";
    }
    void dispositionParam() {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        QCOMPARE(HttpRequestWorker::dispositionParam(name, value), expected);
    }

    void failedReplyKeepsBody() {
        server->responder = [](const RawRequest&) {
            // The 500 is sent with a body, to show the worker keeps the body of an error reply in
            // responseBody.
            return RawHttpServer::reply(500, "server exploded", QByteArray(), "text/plain");
        };
        HttpRequestSpec spec(server->base() + "/boom", "GET");
        auto worker = run(spec);
        QVERIFY(worker);
        QVERIFY(worker->errorCode != QNetworkReply::NoError);
        QCOMPARE(worker->errorCode, QNetworkReply::InternalServerError);
        QVERIFY(!worker->errorText.isEmpty());
        QCOMPARE(worker->responseBody, QByteArray("server exploded"));
    }

    // Request and reply bodies carry patients' health data: whatever is enabled, no diagnostic
    // line may repeat them. The method lines stay.
    void bodiesStayOutOfDiagnostics_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("vars");
        QTest::addColumn<int>("replyStatus");
        QTest::addColumn<QString>("methodLine");
        QTest::newRow("POST JSON body") << "POST" << QStringList() << 200 << "POST";
        QTest::newRow("POST form variables")
            << "POST" << QStringList{"surname", "ROSSI-SECRET"} << 200 << "POST";
        QTest::newRow("PUT body") << "PUT" << QStringList() << 200 << "PUT";
        QTest::newRow("custom verb body") << "PATCH" << QStringList() << 200 << QString();
        QTest::newRow("error reply body") << "GET" << QStringList() << 500 << "GET";
    }

    void bodiesStayOutOfDiagnostics() {
        QFETCH(QString, method);
        QFETCH(QStringList, vars);
        QFETCH(int, replyStatus);
        QFETCH(QString, methodLine);
        const QByteArray secret = "ROSSI-SECRET";
        // The responder captures secret and replyStatus by reference; both outlive the request
        // because run() waits for it.
        server->responder = [&](const RawRequest&) {
            return RawHttpServer::reply(replyStatus, "{\"surname\": \"" + secret + "\"}");
        };
        // Enables every debug category, so any logging path that could print a body is active
        // during the request.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        DebugCapture debug;
        HttpRequestSpec spec(server->base() + "/patients", method);
        for (int i = 0; i + 1 < vars.size(); i += 2)
            spec.setVar(vars.at(i), vars.at(i + 1));
        // GET sends no body; the other methods without form vars carry a JSON body holding the
        // secret.
        if (vars.isEmpty() && method != QLatin1String("GET"))
            spec.body = "{\"name\": \"Anna\", \"surname\": \"" + secret + "\"}";
        auto worker = run(spec);
        // The rules are reset before the first check, so a failing check cannot leave debug
        // logging on for later tests.
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(worker);
        QVERIFY(worker->responseBody.contains(secret));
        for (const QString& line : debug.lines())
            QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
        // The custom-verb row expects no method line, so only the absence of the secret is checked
        // there.
        if (!methodLine.isEmpty())
            QVERIFY2(debug.countStartingWith(methodLine) > 0,
                     qPrintable(debug.lines().join(QLatin1Char('|'))));
    }

    void stalledServerTimesOut() {
        // Returning no bytes means the server never answers, so only the 500 ms inactivity limit
        // can end the request.
        server->responder = [](const RawRequest&) { return QByteArray(); };
        HttpRequestSpec spec(server->base() + "/stall", "GET");
        auto worker = run(spec, 500);
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::OperationCanceledError);
        QCOMPARE(worker->errorText, QString("No data sent or received for 500 ms"));
    }

    // A reply that keeps trickling in never trips the inactivity limit; the deadline ends it.
    void deadlineEndsTricklingReply() {
        // The 2000-byte reply arrives in slow pieces, so the 5000 ms inactivity limit never trips
        // and the 600 ms deadline ends it, discarding what had arrived.
        server->trickleMs = 20;
        server->responder = [](const RawRequest&) {
            return RawHttpServer::reply(200, QByteArray(2000, 'x'));
        };
        HttpRequestSpec spec(server->base() + "/trickle", "GET");
        auto worker = run(spec, [](HttpRequestWorker& w) {
            w.setTransferTimeout(5000);
            w.setDeadline(600);
        });
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::OperationCanceledError);
        QCOMPARE(worker->errorText, QString("Request not finished within 600 ms"));
        QVERIFY(worker->responseBody.isEmpty());
    }

    // The limit is 65536 bytes. One byte more is refused whether the length is announced, chunked
    // or part of an error reply, and exactly the limit is accepted both ways.
    void replySizeCapped_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("accepted");
        const QByteArray over(64 * 1024 + 1, 'x');
        const QByteArray limit(64 * 1024, 'x');
        QTest::newRow("announced length over the limit") << RawHttpServer::reply(200, over) << false;
        QTest::newRow("chunked over the limit") << chunkedReply(200, over) << false;
        QTest::newRow("error body over the limit") << RawHttpServer::reply(500, over) << false;
        QTest::newRow("announced length at the limit") << RawHttpServer::reply(200, limit) << true;
        QTest::newRow("chunked at the limit") << chunkedReply(200, limit) << true;
    }
    void replySizeCapped() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, accepted);
        // answer is captured by copy, so the responder holds its own bytes.
        server->responder = [answer](const RawRequest&) { return answer; };
        HttpRequestSpec spec(server->base() + "/big", "GET");
        auto worker = run(spec, [](HttpRequestWorker& w) { w.setMaxReplyBytes(64 * 1024); });
        QVERIFY(worker);
        if (accepted) {
            QCOMPARE(worker->errorCode, QNetworkReply::NoError);
            QCOMPARE(worker->responseBody, QByteArray(64 * 1024, 'x'));
        } else {
            QCOMPARE(worker->errorCode, QNetworkReply::OperationCanceledError);
            QCOMPARE(worker->errorText, QString("Reply larger than 65536 bytes"));
            QVERIFY(worker->responseBody.isEmpty());
        }
    }

    // The reason handed on to the activity log is one bounded line, whatever the server sent.
    void failureReasonIsOneBoundedLine_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("length");
        // A line shaped like an activity-log entry repeated 40000 times, behind an "x". The reason
        // must turn each line break into a space and stop at MaxReasonChars with "...", so none of
        // the forged entries can start a new log line.
        const QByteArray forged =
            QByteArray("\n[2024-01-01 00:00:00]Sincronizzato [STATO: IDLE]\r\n").repeated(40000);
        QTest::newRow("forged log lines")
            << QByteArray("x") + forged << "x [2024-01-01 00:00:00]Sincronizzato [STATO: IDLE] [2024-01-01"
            << HttpRequestWorker::MaxReasonChars;
        QTest::newRow("short body kept") << QByteArray("database down") << "database down" << 13;
        // Leading and trailing runs are dropped, and each inner run of control bytes and spaces
        // becomes one space: "a", "\t\t", "b", "\x7f\x01", "c" gives "a b c", 5 characters.
        QTest::newRow("control runs become one space") << QByteArray("\n\n  a\t\tb\x7f\x01"
                                                                     "c \n")
                                                       << "a b c" << 5;
        // The length 20 is given explicitly so the NUL and what follows stay in the body; the
        // reason stops at the NUL, keeping "not here", 8 characters.
        QTest::newRow("cut at NUL") << QByteArray("not here\0secret\nmore", 20) << "not here" << 8;
    }
    void failureReasonIsOneBoundedLine() {
        QFETCH(QByteArray, body);
        QFETCH(QString, start);
        QFETCH(int, length);
        server->responder = [body](const RawRequest&) {
            return RawHttpServer::reply(500, body, QByteArray(), "text/plain");
        };
        HttpRequestSpec spec(server->base() + "/fail", "GET");
        auto worker = run(spec);
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::InternalServerError);
        QCOMPARE(worker->responseBody, body);
        const QString reason = worker->failureReason();
        QVERIFY2(reason.startsWith(start), qPrintable(reason.left(100)));
        QCOMPARE(reason.size(), length);
        QVERIFY(!reason.contains('\n') && !reason.contains('\r'));
        // Only bodies longer than the limit must end in "...".
        if (body.size() > HttpRequestWorker::MaxReasonChars)
            QVERIFY(reason.endsWith("..."));
    }

    // Without a reply body the reason says what happened, where, and the HTTP status if any; with
    // a body the server's words stay.
    void failureReasonWithoutBody_data() {
        // Without a body, the rows expect the error text followed by "(host H)", or "(host H, HTTP
        // n)" when a status arrived; with a body, the body alone is the reason.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason"); // %base stands for the fixture's URL
        QTest::newRow("connection refused") << "refused" << int(QNetworkReply::ConnectionRefusedError)
                                            << "Connection refused (host 127.0.0.1)";
        QTest::newRow("host not found") << "unknown host" << int(QNetworkReply::HostNotFoundError)
                                        << "Host nothing.invalid not found (host nothing.invalid)";
        QTest::newRow("timed out") << "stall" << int(QNetworkReply::OperationCanceledError)
                                   << "No data sent or received for 300 ms (host 127.0.0.1)";
        QTest::newRow("closed without an answer")
            << "drop" << int(QNetworkReply::RemoteHostClosedError) << "Connection closed (host 127.0.0.1)";
        QTest::newRow("HTTP 404 without a body")
            << "404" << int(QNetworkReply::ContentNotFoundError)
            << "Error transferring %base/p - server replied: Status (host 127.0.0.1, HTTP 404)";
        QTest::newRow("HTTP 503 without a body")
            << "503" << int(QNetworkReply::ServiceUnavailableError)
            << "Error transferring %base/p - server replied: Status (host 127.0.0.1, HTTP 503)";
        QTest::newRow("HTTP 500 with a body")
            << "500 body" << int(QNetworkReply::InternalServerError) << "database down";
        QTest::newRow("TLS self-signed certificate")
            << "self-signed" << int(QNetworkReply::SslHandshakeFailedError)
            << "SSL handshake failed: The certificate is self-signed, and untrusted (host 127.0.0.1)";
        QTest::newRow("TLS certificate of another host")
            << "wrong host" << int(QNetworkReply::SslHandshakeFailedError)
            << "SSL handshake failed: The host name did not match any of the valid hosts for this "
               "certificate; The certificate is self-signed, and untrusted (host 127.0.0.1)";
    }
    void failureReasonWithoutBody() {
        QFETCH(QString, kind);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QString base = server->base();
        if (kind == "refused") {
            // base still names the old server's port; replacing the object destroys that server,
            // so nothing listens there any more.
            server = std::make_unique<RawHttpServer>();
        } else if (kind == "unknown host") {
            // The .invalid domain never resolves, so the lookup fails without depending on network
            // state.
            base = "http://nothing.invalid";
        } else if (kind == "stall") {
            server->responder = [](const RawRequest&) { return QByteArray(); };
        } else if (kind == "drop") {
            server->dropConnections = true;
        } else if (kind == "404" || kind == "503") {
            // The kind text "404" or "503" is the status itself.
            const int status = kind.toInt();
            server->responder = [status](const RawRequest&) { return RawHttpServer::reply(status, ""); };
        } else if (kind == "500 body") {
            server->responder = [](const RawRequest&) { return RawHttpServer::reply(500, "database down"); };
        } else {
            QSslCertificate certificate;
            QSslKey key;
            QVERIFY(makeCertificate(dir.path(),
                                    kind == "self-signed" ? "IP:127.0.0.1" : "DNS:elsewhere.example",
                                    &certificate, &key));
            server = std::make_unique<RawHttpServer>();
            QVERIFY(server->listenTls(certificate, key));
            base = server->base();
            QVERIFY(base.startsWith("https://"));
            // The worker warns with the list of SSL errors; the pattern also makes the test fail
            // if no such warning is logged.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^SSL ERRORS \\(.+\\)$"));
        }
        HttpRequestSpec spec(base + "/p", "GET");
        auto worker = run(spec, 300);
        QVERIFY(worker);
        QCOMPARE(int(worker->errorCode), code);
        // %base becomes the actual base, port included, as used for this row.
        QCOMPARE(worker->failureReason(), QString(reason).replace("%base", base));
        // The refused TLS connection is closed now, not at exit (see tst_CloudEndpoints).
        HttpRequestWorker::sharedManager()->clearConnectionCache();
    }

    // Request and reply bodies are patient data: none of their bytes reach the debug stream.
    void bodiesNeverReachTheDebugStream() {
        server->responder = [](const RawRequest&) {
            // The reply carries a different code from the request body, so a leak of either side
            // is told apart.
            return RawHttpServer::reply(200, "{\"fiscalcode\": \"RSSMRA80A01H501U\"}");
        };
        MessageCapture capture;
        for (const char* method : {"POST", "PUT", "PATCH", "GET"}) {
            HttpRequestSpec spec(server->base() + "/patients", method);
            spec.body = "{\"fiscalcode\": \"BNCGVN75C41F205X\"}";
            auto worker = run(spec);
            QVERIFY(worker);
            QCOMPARE(worker->errorCode, QNetworkReply::NoError);
        }
        // The first request arrived with its body intact, so the code's absence from the messages
        // cannot come from nothing having been sent.
        QCOMPARE(server->requests.first().body, QByteArray("{\"fiscalcode\": \"BNCGVN75C41F205X\"}"));
        // At least one message starting with POST shows the capture really saw the worker's
        // logging.
        QVERIFY(!capture.messages.filter(QRegularExpression("^POST")).isEmpty());
        for (const QString& message : capture.messages) {
            QVERIFY2(!message.contains("BNCGVN75C41F205X"), qPrintable(message));
            QVERIFY2(!message.contains("RSSMRA80A01H501U"), qPrintable(message));
        }
    }

    void connectionRefused() {
        const QString base = server->base();
        // Nothing listens at base once the server is destroyed, so the connection is refused.
        server.reset();
        HttpRequestSpec spec(base + "/x", "GET");
        auto worker = run(spec);
        QVERIFY(worker);
        QCOMPARE(worker->errorCode, QNetworkReply::ConnectionRefusedError);
    }

    // The credentials never change while the agent runs, so a challenge that follows the answer is
    // a refusal: the request ends with a clear reason instead of sending the same credentials
    // again (it reached a refusing cloud six or seven times). Each request of a series, new
    // connection or kept one, counts and answers on its own.
    void refusedCredentialsAreNotRepeated_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("GET") << "GET";
        QTest::newRow("POST") << "POST";
    }
    void refusedCredentialsAreNotRepeated() {
        QFETCH(QString, method);
        server->responder = [](const RawRequest&) {
            return RawHttpServer::reply(401, "who are you", "WWW-Authenticate: Basic realm=\"tavo\"\r\n",
                                        "text/plain");
        };
        // The credentials the worker is expected to send are built here from the test executable:
        // the hex MD5 of its bytes as user, 32 characters, and the hex SHA-1 as password, 40
        // characters.
        QFile exe(QCoreApplication::applicationFilePath());
        QVERIFY(exe.open(QIODevice::ReadOnly));
        QCryptographicHash md5(QCryptographicHash::Md5);
        QVERIFY(md5.addData(&exe));
        // The MD5 pass read the file to its end; without the seek SHA-1 would hash nothing.
        QVERIFY(exe.seek(0));
        QCryptographicHash sha1(QCryptographicHash::Sha1);
        QVERIFY(sha1.addData(&exe));
        const QByteArray user = md5.result().toHex();
        const QByteArray password = sha1.result().toHex();
        QCOMPARE(user.size(), 32);
        QCOMPARE(password.size(), 40);
        const QByteArray expected = "Basic " + (user + ':' + password).toBase64();

        // Three rounds show that each request is refused on its own, whether it opens a new
        // connection or reuses one that already knows the credentials.
        for (int round = 0; round < 3; ++round) {
            const int before = server->requests.size();
            HttpRequestSpec spec(server->base() + "/secret", method);
            if (method == "POST")
                spec.body = "{\"x\": 1}";
            auto worker = run(spec);
            QVERIFY(worker);
            QCOMPARE(worker->errorCode, QNetworkReply::AuthenticationRequiredError);
            const QList<RawRequest> sent = server->requests.mid(before);
            // At most one try without credentials (none once the connection knows them), then
            // exactly one with them.
            QVERIFY2(sent.size() >= 1 && sent.size() <= 2, qPrintable(QString::number(sent.size())));
            QCOMPARE(sent.last().header("Authorization"), expected);
            // The POST body goes out unchanged on every try, the one carrying credentials
            // included.
            for (const RawRequest& request : sent)
                QCOMPARE(request.body, spec.body);
            QVERIFY2(worker->errorText.startsWith("Credentials refused"), qPrintable(worker->errorText));
            QVERIFY(worker->failureReason().startsWith("Credentials refused"));
        }
        // Drops the kept connections and the credentials they carry, so later tests start
        // unauthenticated.
        HttpRequestWorker::sharedManager()->clearConnectionCache();
    }

    // The challenge counter belongs to the request: a new send starts from zero.
    void authenticationCountedPerRequest() {
        // Any Authorization header is accepted, so each send is challenged at most once, on a
        // connection that does not yet know the credentials.
        server->responder = [](const RawRequest& request) {
            if (request.hasHeader("Authorization"))
                return RawHttpServer::reply(200, "[]");
            return RawHttpServer::reply(401, "", "WWW-Authenticate: Basic realm=\"other\"\r\n", "text/plain");
        };
        HttpRequestWorker worker;
        for (int round = 0; round < 2; ++round) {
            QSignalSpy finished(&worker, &HttpRequestWorker::on_execution_finished);
            HttpRequestSpec spec(server->base() + "/open" + QString::number(round), "GET");
            worker.send(spec);
            QVERIFY(finished.wait(WaitMs));
            QCOMPARE(worker.errorCode, QNetworkReply::NoError);
            // A counter carried over from round 0 would already be 1 before round 1's challenge.
            QVERIFY(worker.authAttempts <= 1);
        }
        HttpRequestWorker::sharedManager()->clearConnectionCache();
    }

    // Workers share one manager; each must report its own reply only, even when the replies come
    // back in the reverse order of the requests.
    void sharedManagerKeepsRepliesApart() {
        // /slow is never answered, while /fast is answered with its own target, so the body shows
        // which request a reply belongs to.
        server->responder = [](const RawRequest& request) {
            if (request.target == "/slow")
                return QByteArray();
            return RawHttpServer::reply(200, request.target);
        };
        auto slow = std::make_unique<HttpRequestWorker>();
        auto fast = std::make_unique<HttpRequestWorker>();
        QSignalSpy slowSpy(slow.get(), &HttpRequestWorker::on_execution_finished);
        QSignalSpy fastSpy(fast.get(), &HttpRequestWorker::on_execution_finished);
        // The 3 s limit ends the slow request only after the fast one has finished, reversing the
        // order of the requests.
        slow->setTransferTimeout(3000);
        HttpRequestSpec slowSpec(server->base() + "/slow", "GET");
        HttpRequestSpec fastSpec(server->base() + "/fast", "GET");
        slow->send(slowSpec);
        fast->send(fastSpec);
        QVERIFY(fastSpy.wait(WaitMs));
        QCOMPARE(fast->responseBody, QByteArray("/fast"));
        QCOMPARE(slowSpy.count(), 0);
        QVERIFY(slowSpy.wait(WaitMs));
        QCOMPARE(slowSpy.count(), 1);
        QCOMPARE(fastSpy.count(), 1);
        QCOMPARE(slow->errorCode, QNetworkReply::OperationCanceledError);
        QVERIFY(slow->responseBody.isEmpty());
    }

    void deletingWorkerAbortsRequest() {
        server->responder = [](const RawRequest&) { return QByteArray(); };
        auto* worker = new HttpRequestWorker;
        QSignalSpy spy(worker, &HttpRequestWorker::on_execution_finished);
        HttpRequestSpec spec(server->base() + "/never", "GET");
        worker->send(spec);
        // Waiting until the server has the request makes the deletion abort a request already in
        // flight.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests.size(), 1, WaitMs);
        QCOMPARE(HttpRequestWorker::pendingRequests(), 1);
        delete worker;
        // Aborted: no longer pending, and its connection is closed (the server never answers,
        // so nothing else would close it).
        QCOMPARE(HttpRequestWorker::pendingRequests(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(server->closedConnections, 1, WaitMs);
        // Runs the deferred deletions left by the aborted request before the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each thread has a manager of its own, the same for every call on that thread; the
    // application thread's is a child of the application, another thread's is deleted when that
    // thread finishes.
    void oneManagerPerThread() {
        QNetworkAccessManager* const mine = HttpRequestWorker::sharedManager();
        QVERIFY(mine);
        QCOMPARE(HttpRequestWorker::sharedManager(), mine);
        QCOMPARE(mine->parent(), QCoreApplication::instance());

        QPointer<QNetworkAccessManager> theirs;
        bool sameOnTheirThread = false;
        bool livesOnTheirThread = false;
        bool withoutParent = false;
        // The lambda runs on the new thread and writes into locals captured by reference; they are
        // read only after wait() returns.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            theirs = HttpRequestWorker::sharedManager();
            sameOnTheirThread = HttpRequestWorker::sharedManager() == theirs.data();
            livesOnTheirThread = theirs && theirs->thread() == QThread::currentThread();
            withoutParent = theirs && theirs->parent() == nullptr;
        }));
        thread->start();
        QVERIFY(thread->wait(WaitMs));
        QVERIFY(sameOnTheirThread);
        QVERIFY(livesOnTheirThread);
        QVERIFY(withoutParent);
        // The QPointer turns null once the manager is deleted, which the test expects to happen
        // when its thread finishes.
        QVERIFY2(theirs.isNull(), "the thread's manager outlived its thread");
        QCOMPARE(HttpRequestWorker::sharedManager(), mine);
    }
};

QTEST_GUILESS_MAIN(TestHttpRequestWorker)
#include "tst_client_worker.moc"

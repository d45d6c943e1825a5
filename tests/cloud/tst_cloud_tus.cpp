/*
 * Tests resumable raw uploads against the reference cloud service, started as a separate
 * CloudProcess per test so each can pass its own options (base path, --no-tus, size limit,
 * timeouts, expiry, authentication). TusClient sends each tus request with a QNetworkAccessManager
 * and blocks until its answer, returning status, body and lower-cased headers in a TusAnswer. A
 * test typically creates a session, creates an upload from its Upload-Length and Base64 metadata,
 * sends PATCH chunks at the offset the service last confirmed, then checks the "tus" part of the
 * service state, the partial files in data/tus and the finished file under files/<session>.
 * Injected faults, raw sockets and restarts cover chunks that never arrive whole.
 */
#include "support/CloudClient.h"
#include "support/CloudProcess.h"
#include "support/TestFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The patient every upload and session names; metadata() and createSession() both use it.
constexpr const char* kFiscalcode = "RSSMRA80E01H501U";

// An answer with the headers a resumable-upload client reads.
struct TusAnswer {
    int status = 0; // 0: no HTTP answer
    QByteArray body;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    // Lower-cases the name asked for, so lookups ignore the case the service wrote.
    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    // -1 when the answer has no Upload-Offset, so a missing header is told apart from offset 0.
    qint64 offset() const {
        return header("Upload-Offset").isEmpty() ? -1 : header("Upload-Offset").toLongLong();
    }
};

using Headers = QList<QPair<QByteArray, QByteArray>>;

// Deterministic bytes: the same seed gives the same content on each run, one bounded(256) draw per
// byte; tests use different seeds for different content.
QByteArray testBytes(int size, quint32 seed) {
    QByteArray out(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (int i = 0; i < size; ++i)
        out[i] = char(generator.bounded(256));
    return out;
}

// Hex SHA-256 as bytes, the form metadata() sends and that stored "sha256" values are compared
// against after toUtf8.
QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Upload-Checksum value: algorithm name, a space, then the Base64 of the 20-byte SHA-1 digest.
QByteArray sha1Checksum(const QByteArray& data) {
    return "sha1 " + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toBase64();
}

// Upload-Metadata value: comma-separated pairs of a key and its Base64 value; the sha256 entry is
// the Base64 of the hex text, not of the raw digest. The default filename ecg.txt is also the name
// of chunksInOrder's multipart file.
QByteArray metadata(const QByteArray& type, const QByteArray& sha256,
                    const QByteArray& filename = "ecg.txt") {
    return "type " + type.toBase64() + ",patient_fiscalcode " + QByteArray(kFiscalcode).toBase64() +
           ",filename " + filename.toBase64() + ",sha256 " + sha256.toBase64();
}

// Talks the resumable-upload protocol to a CloudProcess with a Qt network manager, as the agent
// does; each call waits for its answer.
class TusClient {
public:
    // Every request carries headers (credentials, say) besides its own.
    explicit TusClient(const CloudProcess& cloud, const Headers& headers = {})
        : m_cloud(cloud), m_headers(headers) {}

    // Resolving against the service's host: a path starting with '/' replaces the host's path, so
    // the relative Location from a creation becomes a full URL.
    QUrl url(const QString& path) const { return QUrl(m_cloud.host()).resolved(QUrl(path)); }
    QUrl rawUrl(const QString& sessionId) const {
        return url(m_cloud.basePath() + "/session/" + sessionId + "/raw");
    }

    // Headers from the constructor are set first and the call's own after, so a call's header of
    // the same name replaces the shared one.
    TusAnswer send(const QByteArray& verb, const QUrl& url, const Headers& headers,
                   const QByteArray& body = {}) {
        QNetworkRequest req(url);
        req.setRawHeader("User-Agent", "Swagger-Client");
        for (const auto& h : m_headers)
            req.setRawHeader(h.first, h.second);
        for (const auto& h : headers)
            req.setRawHeader(h.first, h.second);
        // HEAD goes through head(); every other verb, OPTIONS and PATCH included, goes through
        // sendCustomRequest with the body.
        QNetworkReply* reply = verb == "HEAD" ? m_nam.head(req) : m_nam.sendCustomRequest(req, verb, body);
        // The spy is attached after the request is sent, so a reply already finished would not be
        // caught; the isFinished check covers that case.
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(60000);
        TusAnswer answer;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        answer.body = reply->readAll();
        // Header names are lower-cased on the way in, matching header()'s lookup.
        for (const auto& pair : reply->rawHeaderPairs())
            answer.headers.insert(pair.first.toLower(), pair.second);
        reply->deleteLater();
        return answer;
    }

    // Creation request: no body (Content-Length 0), the declared total length and the metadata;
    // the answer's Location names the new upload.
    TusAnswer create(const QString& sessionId, qint64 length, const QByteArray& meta) {
        return send("POST", rawUrl(sessionId),
                    {{"Tus-Resumable", "1.0.0"},
                     {"Upload-Length", QByteArray::number(length)},
                     {"Upload-Metadata", meta},
                     {"Content-Length", "0"}});
    }

    // Creates an upload for content; returns its URL (empty on failure).
    QUrl createFor(const QString& sessionId, const QByteArray& content, const QByteArray& type = "ecg") {
        // The metadata declares the SHA-256 of the whole content, which the service checks once
        // the last chunk arrives.
        const TusAnswer a = create(sessionId, content.size(), metadata(type, sha256Hex(content)));
        // Any status but 201, or a 201 without Location, gives an empty QUrl, which the tests
        // check with isValid().
        if (a.status != 201 || a.header("Location").isEmpty())
            return {};
        return url(QString::fromUtf8(a.header("Location")));
    }

    // A null checksum means compute the right one for chunk; a non-null value, even an empty one,
    // is sent as given.
    TusAnswer patch(const QUrl& upload, qint64 offset, const QByteArray& chunk, QByteArray checksum = {}) {
        if (checksum.isNull())
            checksum = sha1Checksum(chunk);
        return send("PATCH", upload,
                    {{"Tus-Resumable", "1.0.0"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Upload-Offset", QByteArray::number(offset)},
                     {"Upload-Checksum", checksum}},
                    chunk);
    }

    TusAnswer head(const QUrl& upload) { return send("HEAD", upload, {{"Tus-Resumable", "1.0.0"}}); }

    // Posts the session as JSON with the client's shared headers, so credentials apply, and
    // returns its cloud id; any status but 201 gives an empty string.
    QString createSession(int localId) {
        const TusAnswer a =
            send("POST", url(m_cloud.basePath() + "/sessions"), {{"Content-Type", "application/json"}},
                 QJsonDocument(CloudClient::session(localId, kFiscalcode)).toJson());
        return a.status == 201 ? QJsonDocument::fromJson(a.body).object().value("id").toString() : QString();
    }

private:
    // Referenced, not owned: the CloudProcess must outlive the client. host() is read on each
    // url() call, so a client made after a restart uses the new port.
    const CloudProcess& m_cloud;
    Headers m_headers;
    // One manager for every request of this client.
    QNetworkAccessManager m_nam;
};

// The "tus" part of the service state: counters such as created, completed, refused_chunks and
// bytes_received, and the uploads under way.
QJsonObject tusState(const CloudProcess& cloud) {
    return cloud.state().value("tus").toObject();
}

// First file entry of the session with this id; an empty object if the session is unknown or has
// no file yet, which wholeFileMismatch relies on.
QJsonObject sessionFile(const CloudProcess& cloud, const QString& sessionId) {
    for (const QJsonValue& session : cloud.state().value("sessions").toArray()) {
        if (session.toObject().value("id").toString() == sessionId)
            return session.toObject().value("files").toArray().at(0).toObject();
    }
    return {};
}

// Files of the uploads under way in the service's data folder.
QStringList tusFiles(const CloudProcess& cloud) {
    // Empty when no upload is under way; a partial upload keeps its bytes here as <upload
    // id>.part.
    return QDir(cloud.dataDir() + "/tus").entryList(QDir::Files);
}

} // namespace

// Resumable raw uploads (tus 1.0.0 with creation, checksum and expiration) on the raw-upload
// resource of the reference cloud: discovery, creation, offsets, checked chunks, the verified
// finish that stores the file as a multipart upload of the same bytes, dropped chunks, restarts
// and expiry.
class TestCloudTus : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_files;

private slots:
    // The folder is used only by chunksInOrder for its multipart file.
    void initTestCase() { QVERIFY(m_files.isValid()); }

    // Same checks with and without the --no-tus option.
    void discovery_data() {
        QTest::addColumn<bool>("tus");
        QTest::newRow("tus") << true;
        QTest::newRow("--no-tus") << false;
    }

    // OPTIONS on the raw-upload resource tells the capabilities; with --no-tus the service answers
    // as it did before (404, no tus headers) and takes a creation for a malformed multipart upload.
    void discovery() {
        QFETCH(bool, tus);
        // Each row starts its own service under /api, passing --no-tus only for the second row.
        CloudProcess cloud(QStringLiteral("/api"),
                           tus ? QStringList{} : QStringList{QStringLiteral("--no-tus")});
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // OPTIONS needs no existing session: the path names one that was never created.
        const TusAnswer options = client.send("OPTIONS", client.rawUrl("any-session"), {});
        const QString session = client.createSession(1);
        QVERIFY(!session.isEmpty());
        // A tus creation for 10 bytes; without tus it is taken as a malformed multipart upload and
        // refused with 400.
        const TusAnswer created = client.create(session, 10, metadata("ecg", sha256Hex("0123456789")));
        if (tus) {
            QCOMPARE(options.status, 204);
            QCOMPARE(options.header("Tus-Resumable"), QByteArray("1.0.0"));
            QCOMPARE(options.header("Tus-Version"), QByteArray("1.0.0"));
            QCOMPARE(options.header("Tus-Extension"), QByteArray("creation,checksum,expiration"));
            QCOMPARE(options.header("Tus-Checksum-Algorithm"), QByteArray("sha1"));
            // 4 << 30 is 4294967296 bytes, 4 GiB, the limit announced when the service is started
            // without a size option.
            QCOMPARE(options.header("Tus-Max-Size"), QByteArray::number(qint64(4) << 30));
            QCOMPARE(created.status, 201);
            // The upload lives under the session's raw resource, prefixed with the base path /api.
            QVERIFY(created.header("Location").startsWith("/api/session/" + session.toUtf8() + "/raw/tus/"));
            QVERIFY(!created.header("Upload-Expires").isEmpty());
            QCOMPARE(tusState(cloud).value("created").toInt(), 1);
        } else {
            QCOMPARE(options.status, 404);
            QVERIFY(options.header("Tus-Version").isEmpty());
            QCOMPARE(created.status, 400);
            QVERIFY(created.header("Location").isEmpty());
            // The refused creation leaves no partial file.
            QVERIFY(tusFiles(cloud).isEmpty());
        }
        QVERIFY(cloud.stop());
    }

    // Rows: the session to post to, the complete header list and the expected status.
    void creationErrors_data() {
        QTest::addColumn<QString>("session"); // "known" or another id
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<int>("status");
        const QByteArray sha = sha256Hex("0123456789");
        const QByteArray meta = metadata("ecg", sha);
        // Builds the headers; a null length or metadata leaves that header out entirely.
        const auto with = [](const QByteArray& version, const QByteArray& length, const QByteArray& m) {
            Headers h{{"Tus-Resumable", version}, {"Content-Length", "0"}};
            if (!length.isNull())
                h.append({"Upload-Length", length});
            if (!m.isNull())
                h.append({"Upload-Metadata", m});
            return h;
        };
        QTest::newRow("no metadata") << "known" << with("1.0.0", "10", {}) << 400;
        // The '!' is not Base64, and the values are plain text.
        QTest::newRow("metadata not Base64") << "known" << with("1.0.0", "10", "type ecg!,sha256 x") << 400;
        QTest::newRow("unknown type") << "known" << with("1.0.0", "10", metadata("eeg", sha)) << 400;
        // "abc" is not a 64-digit hex SHA-256.
        QTest::newRow("sha256 not hex") << "known" << with("1.0.0", "10", metadata("ecg", "abc")) << 400;
        // Metadata with type and sha256 but no patient_fiscalcode.
        QTest::newRow("no fiscal code")
            << "known"
            << with("1.0.0", "10", "type " + QByteArray("ecg").toBase64() + ",sha256 " + sha.toBase64())
            << 400;
        QTest::newRow("no length") << "known" << with("1.0.0", {}, meta) << 400;
        // A negative length is refused like text.
        QTest::newRow("length not a number") << "known" << with("1.0.0", "-10", meta) << 400;
        QTest::newRow("unknown session") << "no-such-session" << with("1.0.0", "10", meta) << 404;
        // The service below runs with --max-upload-bytes 1000000, so one byte more is 413.
        QTest::newRow("length over the limit") << "known" << with("1.0.0", "1000001", meta) << 413;
        // A Tus-Resumable other than 1.0.0 gives 412.
        QTest::newRow("other protocol version") << "known" << with("0.2.2", "10", meta) << 412;
    }

    // A creation the service cannot take is refused with a JSON error and creates nothing.
    void creationErrors() {
        QFETCH(QString, session);
        QFETCH(Headers, headers);
        QFETCH(int, status);
        // The size limit is set for every row, but only the over-the-limit row reaches it.
        CloudProcess cloud(QStringLiteral("/api"),
                           {QStringLiteral("--max-upload-bytes"), QStringLiteral("1000000")});
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // A real session for the "known" rows; other rows post to the literal id given in the
        // data.
        const QString known = client.createSession(1);
        const TusAnswer a = client.send("POST", client.rawUrl(session == "known" ? known : session), headers);
        QCOMPARE(a.status, status);
        QVERIFY(a.header("Location").isEmpty());
        // Refusals here carry their text under "message".
        QVERIFY2(!QJsonDocument::fromJson(a.body).object().value("message").toString().isEmpty(), a.body);
        // Whichever check failed, no creation is counted and no partial file is left.
        QCOMPARE(tusState(cloud).value("created").toInt(), 0);
        QVERIFY(tusFiles(cloud).isEmpty());
        QVERIFY(cloud.stop());
    }

    // Chunks in order finish the upload; the file is then stored exactly as a multipart upload of
    // the same bytes is (same /_state entry, same SHA-256, same bytes on disk). HEAD tells the
    // offset throughout, and still after the finish.
    void chunksInOrder() {
        // Default options: base path /api and tus on.
        CloudProcess cloud;
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // 3145851 bytes from seed 1.
        const QByteArray content = testBytes(3 * 1024 * 1024 + 123, 1);
        const QString tusSession = client.createSession(1);
        // The second session receives the same bytes through a multipart upload for comparison.
        const QString multipartSession = client.createSession(2);
        const QUrl upload = client.createFor(tusSession, content);
        QVERIFY(upload.isValid());
        // A new upload stands at offset 0 and reports its declared length; HEAD answers must not
        // be cached.
        QCOMPARE(client.head(upload).offset(), qint64(0));
        QCOMPARE(client.head(upload).header("Upload-Length"), QByteArray::number(content.size()));
        QCOMPARE(client.head(upload).header("Cache-Control"), QByteArray("no-store"));

        // The cut points give three chunks: 1048576, 1048653 (2097229 - 1048576) and 1048622
        // (3145851 - 2097229) bytes.
        const qint64 cuts[] = {0, 1024 * 1024, 2 * 1024 * 1024 + 77, content.size()};
        for (int i = 0; i < 3; ++i) {
            const TusAnswer a =
                client.patch(upload, cuts[i], content.mid(int(cuts[i]), int(cuts[i + 1] - cuts[i])));
            QCOMPARE(a.status, 204);
            QCOMPARE(a.offset(), cuts[i + 1]);
            QCOMPARE(client.head(upload).offset(), cuts[i + 1]);
            QCOMPARE(tusState(cloud).value("uploads").toArray().size(), i < 2 ? 1 : 0);
        }
        // After completion HEAD still answers, with 200 and the full length as offset.
        const TusAnswer finished = client.head(upload);
        QCOMPARE(finished.status, 200);
        QCOMPARE(finished.offset(), qint64(content.size()));

        const QString path = m_files.filePath("ecg.txt");
        QVERIFY(writeTestFile(path, content));
        QCOMPARE(CloudClient(cloud).upload(multipartSession, "ecg", kFiscalcode, path).status, 201);
        const QJsonObject viaTus = sessionFile(cloud, tusSession);
        // The entries compare equal as whole JSON objects, so nothing in a stored entry shows
        // which route the bytes took.
        QCOMPARE(viaTus, sessionFile(cloud, multipartSession));
        QCOMPARE(viaTus.value("sha256").toString().toUtf8(), sha256Hex(content));
        QCOMPARE(viaTus.value("size").toInt(), content.size());
        QCOMPARE(fileSha256(cloud.dataDir() + "/files/" + tusSession + "/ecg"), sha256Hex(content));
        const QJsonObject tus = tusState(cloud);
        QCOMPARE(tus.value("created").toInt(), 1);
        QCOMPARE(tus.value("completed").toInt(), 1);
        // bytes_received equals the content size: each byte is counted once.
        QCOMPARE(tus.value("bytes_received").toInt(), content.size());
        QVERIFY(cloud.stop());
    }

    // Rows give headers that replace the usual ones of the second chunk, the offset it claims and
    // the status expected.
    void refusedChunks_data() {
        QTest::addColumn<Headers>("headers"); // replace the usual headers of the chunk
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<int>("status");
        // A null checksum keeps the correct one; an empty one replaces it with nothing.
        const auto chunk = [](const QByteArray& type, const QByteArray& checksum) {
            return Headers{{"Content-Type", type}, {"Upload-Checksum", checksum}};
        };
        const QByteArray type = "application/offset+octet-stream";
        // Offset 5 while the upload stands at 1000: 409.
        QTest::newRow("wrong offset") << chunk(type, {}) << qint64(5) << 409;
        // Checksum of other bytes: 460, the status counted as a refused chunk.
        QTest::newRow("wrong SHA-1") << chunk(type, sha1Checksum("something else")) << qint64(1000) << 460;
        QTest::newRow("wrong content type") << chunk("application/octet-stream", {}) << qint64(1000) << 415;
        QTest::newRow("no checksum") << chunk(type, "") << qint64(1000) << 400;
        QTest::newRow("other algorithm")
            << chunk(type, "md5 " + QByteArray(16, 'x').toBase64()) << qint64(1000) << 400;
        // sha1 with a 16-byte digest is refused as malformed, since a SHA-1 digest has 20 bytes.
        QTest::newRow("checksum not 20 bytes")
            << chunk(type, "sha1 " + QByteArray(16, 'x').toBase64()) << qint64(1000) << 400;
        // Only Tus-Resumable changes; the Content-Type given is the usual one.
        QTest::newRow("protocol version")
            << Headers{{"Tus-Resumable", "0.2.2"}, {"Content-Type", type}} << qint64(1000) << 412;
    }

    // A chunk the service refuses leaves the upload where it was (offset, bytes on disk); the
    // right chunk is taken afterwards. A wrong SHA-1 counts as a refused chunk.
    void refusedChunks() {
        QFETCH(Headers, headers);
        QFETCH(qint64, offset);
        QFETCH(int, status);
        CloudProcess cloud;
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // 3000 bytes from seed 2, sent as three chunks of 1000.
        const QByteArray content = testBytes(3000, 2);
        const QUrl upload = client.createFor(client.createSession(1), content);
        // The first chunk is accepted so the upload stands at 1000 before the refused one.
        QCOMPARE(client.patch(upload, 0, content.left(1000)).status, 204);

        const QByteArray chunk = content.mid(1000, 1000);
        Headers sent{{"Tus-Resumable", "1.0.0"},
                     {"Content-Type", "application/offset+octet-stream"},
                     {"Upload-Offset", QByteArray::number(offset)},
                     {"Upload-Checksum", sha1Checksum(chunk)}};
        // Overrides by name: a row header replaces the header of the same name unless its value is
        // null; e.g. chunk(type, {}) keeps the correct checksum, while chunk(type, "") sends an
        // empty one.
        for (const auto& h : headers) {
            for (auto& s : sent) {
                if (s.first == h.first && !h.second.isNull())
                    s.second = h.second;
            }
        }
        const TusAnswer refused = client.send("PATCH", upload, sent, chunk);
        QCOMPARE(refused.status, status);
        QVERIFY2(!QJsonDocument::fromJson(refused.body).object().value("message").toString().isEmpty(),
                 refused.body);
        // Only conflict and checksum refusals are required to report the current offset.
        if (status == 409 || status == 460)
            QCOMPARE(refused.offset(), qint64(1000));
        QCOMPARE(client.head(upload).offset(), qint64(1000));
        // The partial file still holds just the first 1000 bytes: nothing of the refused chunk was
        // kept.
        QCOMPARE(QFileInfo(cloud.dataDir() + "/tus/" + upload.fileName() + ".part").size(), 1000);
        QCOMPARE(tusState(cloud).value("refused_chunks").toInt(), status == 460 ? 1 : 0);

        // The correct chunk is then taken, and the last one completes the upload.
        QCOMPARE(client.patch(upload, 1000, chunk).offset(), qint64(2000));
        QCOMPARE(client.patch(upload, 2000, content.mid(2000)).status, 204);
        // upload.path() is /api/session/<session>/raw/tus/<upload>; split on '/', section 3 (after
        // "", "api", "session") is the session id.
        QCOMPARE(sessionFile(cloud, upload.path().section('/', 3, 3)).value("sha256").toString().toUtf8(),
                 sha256Hex(content));
        QVERIFY(cloud.stop());
    }

    // A chunk corrupted on arrival (a fault) fails its SHA-1 check: 460, offset unchanged.
    void corruptedChunk() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        TusClient client(cloud);
        const QByteArray content = testBytes(2000, 3);
        const QUrl upload = client.createFor(client.createSession(1), content);
        // The fault corrupts the body of PATCH requests on /raw/tus/ paths as it arrives, so the
        // client's SHA-1 no longer matches.
        QVERIFY(
            cloud.addFault(QJsonObject{{"method", "PATCH"}, {"path", "/raw/tus/"}, {"corrupt_chunk", true}}));
        QCOMPARE(client.patch(upload, 0, content).status, 460);
        QCOMPARE(client.head(upload).offset(), qint64(0));
        QCOMPARE(tusState(cloud).value("refused_chunks").toInt(), 1);
        // The same PATCH repeated is taken, so here the fault hit only the first.
        QCOMPARE(client.patch(upload, 0, content).status, 204);
        QVERIFY(cloud.stop());
    }

    // The last chunk completes an upload whose bytes do not have the declared SHA-256: 422, and
    // the upload is gone, nothing stored.
    void wholeFileMismatch() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        TusClient client(cloud);
        const QByteArray content = testBytes(5000, 4);
        const QString session = client.createSession(1);
        // Declares the SHA-256 of "other", not of content; each chunk still passes its SHA-1
        // check.
        const TusAnswer created = client.create(session, content.size(), metadata("ecg", sha256Hex("other")));
        QCOMPARE(created.status, 201);
        const QUrl upload = client.url(QString::fromUtf8(created.header("Location")));
        QCOMPARE(client.patch(upload, 0, content.left(3000)).status, 204);
        const TusAnswer last = client.patch(upload, 3000, content.mid(3000));
        // The last chunk completes the length, the whole-file check fails, and the upload is
        // removed: HEAD and PATCH then find nothing.
        QCOMPARE(last.status, 422);
        QVERIFY(!QJsonDocument::fromJson(last.body).object().value("message").toString().isEmpty());
        QCOMPARE(client.head(upload).status, 404);
        QCOMPARE(client.patch(upload, 0, content).status, 404);
        QVERIFY(sessionFile(cloud, session).isEmpty());
        QVERIFY(tusFiles(cloud).isEmpty());
        QCOMPARE(tusState(cloud).value("completed").toInt(), 0);
        QVERIFY(cloud.stop());
    }

    // A PATCH whose connection drops after part of its body: the part cannot be checked, so it is
    // discarded and the offset stays; bytes_received counts the bytes that arrived.
    void droppedChunk() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // 1 MiB from seed 5.
        const QByteArray content = testBytes(1024 * 1024, 5);
        const QUrl upload = client.createFor(client.createSession(1), content);
        QCOMPARE(client.patch(upload, 0, content.left(1000)).status, 204);
        // The fault cuts the connection after 100000 bytes of a PATCH body on /raw/tus/.
        QVERIFY(cloud.addFault(
            QJsonObject{{"method", "PATCH"}, {"path", "/raw/tus/"}, {"drop_after_bytes", 100000}}));
        // The rest of the content, 1047576 bytes, sent in one PATCH.
        const QByteArray chunk = content.mid(1000);
        // The fixture warns that the exchange ended without an answer, however the end met it.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^CloudProcess: (no complete answer|sending failed)"));
        // Sent through the fixture's own request rather than TusClient; it reports status 0 when
        // no answer comes.
        const int status = cloud.request("PATCH", upload.path(), chunk,
                                         {{"Tus-Resumable", "1.0.0"},
                                          {"Content-Type", "application/offset+octet-stream"},
                                          {"Upload-Offset", "1000"},
                                          {"Upload-Checksum", sha1Checksum(chunk)}});
        QCOMPARE(status, 0); // no answer
        // Polled because the count changes once the service sees the connection end: the 1000
        // earlier bytes plus the 100000 that arrived.
        QTRY_COMPARE(tusState(cloud).value("bytes_received").toInt(), 1000 + 100000);
        QCOMPARE(client.head(upload).offset(), qint64(1000));
        // The 100000 bytes that arrived are not kept in the partial file.
        QCOMPARE(QFileInfo(cloud.dataDir() + "/tus/" + upload.fileName() + ".part").size(), 1000);
        // The same chunk sent again from offset 1000 completes the upload.
        QCOMPARE(client.patch(upload, 1000, chunk).status, 204);
        QCOMPARE(tusState(cloud).value("completed").toInt(), 1);
        QVERIFY(cloud.stop());
    }

    // A partial upload lives in the data folder: after a restart of the service its offset is
    // the same and the upload finishes.
    void survivesRestart() {
        CloudProcess cloud;
        QVERIFY(cloud.start());
        const QByteArray content = testBytes(200000, 6);
        QUrl upload;
        QString session;
        {
            TusClient client(cloud);
            session = client.createSession(1);
            upload = client.createFor(session, content);
            QCOMPARE(client.patch(upload, 0, content.left(50000)).status, 204);
        }
        QVERIFY(cloud.stop());
        // What a service killed while a chunk arrived leaves: bytes past the verified offset.
        const QString part = cloud.dataDir() + "/tus/" + upload.fileName() + ".part";
        {
            QFile file(part);
            // Appended while the service is stopped: the partial file now has 50777 bytes, 777
            // beyond the verified offset.
            QVERIFY(file.open(QIODevice::Append));
            QCOMPARE(file.write(QByteArray(777, 'x')), qint64(777));
        }
        QVERIFY(cloud.start());
        TusClient client(cloud);
        // The restarted service listens on another port; re-resolving the path against its host
        // gives a usable URL.
        upload = client.url(upload.path()); // the port changed
        QCOMPARE(client.head(upload).offset(), qint64(50000));
        // Startup cut the partial file back to the verified 50000 bytes.
        QCOMPARE(QFileInfo(part).size(), qint64(50000));
        // The listed upload: its id is the URL's last path segment, with offset and length as
        // before and no chunk being received.
        QCOMPARE(tusState(cloud).value("uploads").toArray().at(0).toObject(),
                 (QJsonObject{{"id", upload.fileName()},
                              {"session", session},
                              {"offset", 50000},
                              {"length", 200000},
                              {"receiving", false}}));
        QCOMPARE(client.patch(upload, 50000, content.mid(50000)).status, 204);
        QCOMPARE(sessionFile(cloud, session).value("sha256").toString().toUtf8(), sha256Hex(content));
        QVERIFY(cloud.stop());
    }

    // A chunk that stalls halfway holds its upload until the service gives up on it (after the read
    // timeout): a second PATCH of the same upload meanwhile waits instead of writing beside it,
    // then finds the offset unchanged and is taken.
    void stalledChunk() {
        // A read timeout of 300 ms makes the service give up on the stalled request soon.
        CloudProcess cloud(QStringLiteral("/api"),
                           {QStringLiteral("--read-timeout-ms"), QStringLiteral("300")});
        QVERIFY(cloud.start());
        TusClient client(cloud);
        const QByteArray content = testBytes(1000, 8);
        const QUrl upload = client.createFor(client.createSession(1), content);
        // A raw socket sends a PATCH whose headers announce 1000 body bytes, but only 400 follow
        // and the socket then stays silent.
        QTcpSocket stalled;
        stalled.connectToHost(QStringLiteral("127.0.0.1"), cloud.port());
        QVERIFY(stalled.waitForConnected(10000));
        stalled.write("PATCH " + upload.path().toUtf8() +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nTus-Resumable: 1.0.0\r\n"
                      "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                      "Upload-Checksum: " +
                      sha1Checksum(content) + "\r\nContent-Length: 1000\r\n\r\n" + content.left(400));
        stalled.flush();
        // Waits until the service reports the upload as receiving, so the second PATCH below
        // starts while the stalled one holds it.
        QTRY_VERIFY(tusState(cloud).value("uploads").toArray().at(0).toObject().value("receiving").toBool());

        // Sent from offset 0 with all 1000 bytes; it finds the offset still 0 and completes the
        // upload.
        const TusAnswer second = client.patch(upload, 0, content);
        QCOMPARE(second.status, 204);
        QCOMPARE(second.offset(), qint64(1000));
        // waitForDisconnected also runs the socket's events, so the service's answer gets read.
        QTRY_VERIFY(stalled.state() == QAbstractSocket::UnconnectedState || stalled.waitForDisconnected(100));
        // The stalled request is answered 400 once the timeout ends it.
        QCOMPARE(stalled.readAll().left(12), QByteArray("HTTP/1.1 400"));
        // 1400 bytes received: the stalled 400 and the full 1000.
        QCOMPARE(tusState(cloud).value("bytes_received").toInt(), 400 + 1000);
        QCOMPARE(fileSha256(cloud.dataDir() + "/files/" + upload.path().section('/', 3, 3) + "/ecg"),
                 sha256Hex(content));
        QVERIFY(cloud.stop());
    }

    // Under another base path and with --auth-exe: the tus requests need the credentials like
    // every API request, and the upload's Location carries the base path.
    void authenticationAndBasePath() {
        // The test's own executable is passed as --auth-exe.
        const QString exe = QCoreApplication::applicationFilePath();
        CloudProcess cloud(QStringLiteral("/v1/cloud"), {QStringLiteral("--auth-exe"), exe});
        QVERIFY(cloud.start());
        TusClient stranger(cloud);
        // controlHeaders() supplies the credentials the service accepts; stranger sends none.
        TusClient client(cloud, cloud.controlHeaders());
        QCOMPARE(stranger.send("OPTIONS", stranger.rawUrl("any"), {}).status, 401);
        QCOMPARE(client.send("OPTIONS", client.rawUrl("any"), {}).status, 204);

        const QByteArray content = testBytes(3000, 9);
        const QString session = client.createSession(1);
        QVERIFY(!session.isEmpty());
        // Creation without credentials is refused with 401 even for a valid session and metadata.
        QCOMPARE(stranger.create(session, content.size(), metadata("breath", sha256Hex(content))).status,
                 401);
        const QUrl upload = client.createFor(session, content, "breath");
        // The Location keeps the base path /v1/cloud.
        QVERIFY(upload.path().startsWith("/v1/cloud/session/" + session + "/raw/tus/"));
        QCOMPARE(stranger.head(upload).status, 401);
        QCOMPARE(stranger.patch(upload, 0, content).status, 401);
        QCOMPARE(client.patch(upload, 0, content).status, 204);
        const QJsonObject file = sessionFile(cloud, session);
        QCOMPARE(file.value("type").toString(), QStringLiteral("breath"));
        QCOMPARE(file.value("sha256").toString().toUtf8(), sha256Hex(content));
        // bytes_received counts only the authenticated chunk: the stranger's refused PATCH added
        // nothing.
        QCOMPARE(tusState(cloud).value("bytes_received").toInt(), content.size());
        QVERIFY(cloud.stop());
    }

    // An upload with no chunk for --tus-expire-seconds is deleted: gone from /_state and from
    // the data folder, and HEAD and PATCH answer 404.
    void expiry() {
        // Uploads untouched for one second expire.
        CloudProcess cloud(QStringLiteral("/api"),
                           {QStringLiteral("--tus-expire-seconds"), QStringLiteral("1")});
        QVERIFY(cloud.start());
        TusClient client(cloud);
        const QByteArray content = testBytes(2000, 7);
        const QUrl upload = client.createFor(client.createSession(1), content);
        // One chunk of the two, so the upload is under way with a partial file.
        QCOMPARE(client.patch(upload, 0, content.left(1000)).status, 204);
        QVERIFY(!tusFiles(cloud).isEmpty());
        // Polled for up to 10 s until the upload leaves the state.
        QTRY_VERIFY_WITH_TIMEOUT(tusState(cloud).value("uploads").toArray().isEmpty(), 10000);
        QVERIFY(tusFiles(cloud).isEmpty());
        QCOMPARE(client.head(upload).status, 404);
        QCOMPARE(client.patch(upload, 1000, content.mid(1000)).status, 404);
        QVERIFY(cloud.stop());
    }
};

// main() with a QCoreApplication: the tests need an event loop for the network replies but no GUI.
QTEST_GUILESS_MAIN(TestCloudTus)
#include "tst_cloud_tus.moc"

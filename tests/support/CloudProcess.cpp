/*
 * Runs the test service executable as a child process and talks to its control endpoints over raw
 * HTTP/1.1. start launches it on port 0 and parses its first stdout line to learn the host and
 * port. request opens a fresh plain or TLS connection for each call and decodes the answer with
 * splitAnswer. The control helpers all go through request, with the Basic authorization the
 * constructor derives from the --auth-exe file. stop terminates the process and, once per
 * successful start, compares its exit with the expected code, failing the current test on a
 * mismatch.
 */
#include "CloudProcess.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QtDebug>

#include <algorithm>
#include <memory>

namespace {

// One limit covers starting, waiting for the port line, the wait after a kill, and each whole
// request.
constexpr int kTimeoutMs = 10000;
// How long stop waits after terminate before it kills the process.
constexpr int kStopGraceMs = 5000;

// Body of a raw HTTP/1.1 answer, decoding a chunked transfer; nothing when it is incomplete.
bool splitAnswer(const QByteArray& raw, int& status, QByteArray& body) {
    // The headers end at the first blank line; without one the answer is incomplete.
    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QByteArray head = raw.left(headerEnd);
    const QList<QByteArray> lines = head.split('\n');
    // For "HTTP/1.1 201 Created", splitting on spaces gives the version, "201" and the reason, so
    // the status code is the second field.
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/"))
        return false;
    bool ok = false;
    status = statusLine[1].toInt(&ok);
    if (!ok)
        return false;
    bool chunked = false;
    for (const QByteArray& line : lines) {
        // Lowercasing makes the header match case-insensitive, as HTTP header names are.
        if (line.toLower().startsWith("transfer-encoding:") && line.toLower().contains("chunked"))
            chunked = true;
    }
    const QByteArray rest = raw.mid(headerEnd + 4);
    // request sends Connection: close and reads until the socket closes, so everything after the
    // headers is the body.
    if (!chunked) {
        body = rest;
        return true;
    }
    body.clear();
    int pos = 0;
    for (;;) {
        const int lineEnd = rest.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return false;
        // A chunk line holds a hexadecimal size, optionally followed by ;extensions: "1a;x=y"
        // gives 26.
        const int size = rest.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toInt(&ok, 16);
        if (!ok)
            return false;
        // The zero-size chunk ends the body; any trailers after it are ignored.
        if (size == 0)
            return true;
        body += rest.mid(lineEnd + 2, size);
        // Skips the chunk data and the CRLF after it: a size line ending at offset 3 with size 26
        // moves pos to 3+2+26+2 = 33.
        pos = lineEnd + 2 + size + 2;
    }
}

} // namespace

CloudProcess::CloudProcess(const QString& basePath, const QStringList& extraArgs)
    : m_basePath(basePath), m_extraArgs(extraArgs) {
    // Provisional TLS flag taken from the arguments; start overwrites it from the scheme the
    // service reports.
    m_tls = extraArgs.contains(QStringLiteral("--tls-cert"));
    const int auth = extraArgs.indexOf(QStringLiteral("--auth-exe"));
    if (auth >= 0 && auth + 1 < extraArgs.size()) {
        // The service's user name and password: the hex MD5 and SHA-1 of the file.
        QFile file(extraArgs[auth + 1]);
        const QByteArray content = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QByteArray user = QCryptographicHash::hash(content, QCryptographicHash::Md5).toHex();
        const QByteArray password = QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
        // The header value is "Basic " plus base64 of user:password; controlHeaders sends it on
        // every control request, and sends nothing when no --auth-exe was given.
        m_authorization = "Basic " + (user + ':' + password).toBase64();
    }
}

CloudProcess::~CloudProcess() {
    // Stopping here also judges the exit code when the test never called stop itself.
    stop();
}

bool CloudProcess::start() {
    // A service that is already running is left alone, so calling start twice is harmless.
    if (m_process.state() != QProcess::NotRunning)
        return true;
    if (!m_dir.isValid()) {
        qWarning() << "CloudProcess: no temporary folder";
        return false;
    }
    // Port 0 lets the service pick a free port, which it reports on its first stdout line.
    QStringList args{QStringLiteral("--port"),      QStringLiteral("0"), QStringLiteral("--data"), dataDir(),
                     QStringLiteral("--base-path"), m_basePath};
    args += m_extraArgs;
    m_process.setProgram(QStringLiteral(TAVO_CLOUD_EXE));
    m_process.setArguments(args);
    m_process.setReadChannel(QProcess::StandardOutput);
    // A non-zero integer in this variable forwards the service's stderr to the test's stderr and
    // leaves logPath empty; otherwise stderr is appended to a log in the temporary folder, which
    // stop prints on failure.
    m_verbose = qEnvironmentVariableIntValue("TAVO_CLOUD_VERBOSE") != 0;
    if (m_verbose)
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    else
        m_process.setStandardErrorFile(logPath(), QIODevice::Append);
    m_exitedCleanly = false;
    // Stays false until the port line is parsed, so stop does not compare the exit code of a
    // service that never came up.
    m_judge = false;
    m_process.start();
    if (!m_process.waitForStarted(kTimeoutMs)) {
        qWarning() << "CloudProcess: cannot start" << TAVO_CLOUD_EXE << m_process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(kTimeoutMs);
    // Waits for a whole line, with each wait bounded by what remains of the deadline and never
    // shorter than 1 ms.
    while (!m_process.canReadLine()) {
        if (m_process.state() != QProcess::Running || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            // A line may have arrived together with the exit or during the last wait, so it is
            // checked once more before giving up.
            if (m_process.canReadLine())
                break;
            qWarning() << "CloudProcess: the service did not report its port";
            stop();
            return false;
        }
    }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    static const QRegularExpression pattern(QStringLiteral("^listening on (https?://.+):(\\d+)$"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch()) {
        qWarning() << "CloudProcess: unexpected first line" << line;
        stop();
        return false;
    }
    m_host = match.captured(1) + QLatin1Char(':') + match.captured(2);
    m_port = quint16(match.captured(2).toUInt());
    m_tls = m_host.startsWith(QLatin1String("https:"));
    // From here on, stop judges how the process ends.
    m_judge = true;
    return true;
}

bool CloudProcess::stop() {
    bool killed = false;
    // terminate asks the process to end; kill follows only when the grace period passes without an
    // exit.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(kStopGraceMs)) {
            qWarning() << "CloudProcess: the service ignored SIGTERM; killing it";
            m_process.kill();
            m_process.waitForFinished(kTimeoutMs);
            killed = true;
        }
    }
    // A second stop, or one after a failed start, returns the cached verdict without failing the
    // test again.
    if (!m_judge)
        return m_exitedCleanly;
    m_judge = false;
    // A kill always counts as unclean, even when the exit code matches.
    m_exitedCleanly = !killed && m_process.exitStatus() == QProcess::NormalExit &&
                      m_process.exitCode() == m_expectedExitCode;
    if (m_exitedCleanly)
        return true;
    const QString message =
        QStringLiteral("tavo-cloud ended with %1 code %2, not with code %3")
            .arg(killed                                          ? QStringLiteral("a kill")
                 : m_process.exitStatus() == QProcess::CrashExit ? QStringLiteral("a crash")
                                                                 : QStringLiteral("exit"))
            .arg(m_process.exitCode())
            .arg(m_expectedExitCode);
    QFile log(logPath());
    // Shows only the last 8000 bytes of the log; in verbose mode logPath is empty, the open fails
    // and nothing is shown.
    if (log.open(QIODevice::ReadOnly))
        qWarning().noquote() << "CloudProcess: end of its log:\n" << log.readAll().right(8000);
    // Inside a test function the mismatch fails that test; outside one, such as in a destructor
    // after the test has ended, it is only logged.
    if (QTest::currentTestFunction())
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
    else
        qWarning().noquote() << "CloudProcess:" << message;
    return false;
}

QString CloudProcess::host() const {
    return m_host;
}

QString CloudProcess::basePath() const {
    return m_basePath;
}

quint16 CloudProcess::port() const {
    return m_port;
}

QString CloudProcess::dataDir() const {
    return m_dir.filePath(QStringLiteral("data"));
}

qint64 CloudProcess::processId() const {
    return m_process.processId();
}

QString CloudProcess::logPath() const {
    // Empty in verbose mode, where stderr is forwarded instead of written to a file.
    return m_verbose ? QString() : m_dir.filePath(QStringLiteral("tavo-cloud.log"));
}

int CloudProcess::request(const QByteArray& method, const QString& path, const QByteArray& body,
                          const QList<QPair<QByteArray, QByteArray>>& headers, QByteArray* replyBody) const {
    // Port 0 means start never succeeded; 0 is also the status returned for every connection, send
    // or parse failure.
    if (m_port == 0)
        return 0;
    const QDeadlineTimer deadline(kTimeoutMs);
    // Every wait shares one deadline; the 1 ms floor keeps an expired deadline from turning into a
    // zero or negative timeout.
    const auto remaining = [&] { return int(qMax<qint64>(1, deadline.remainingTime())); };
    const QString address = QUrl(m_host).host();
    std::unique_ptr<QTcpSocket> socket;
    if (m_tls) {
        auto ssl = std::make_unique<QSslSocket>();
        // The service's certificate is not verified, so a self-signed test certificate is
        // accepted.
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->connectToHostEncrypted(address, m_port);
        if (!ssl->waitForEncrypted(remaining())) {
            qWarning() << "CloudProcess: TLS connection failed:" << ssl->errorString();
            return 0;
        }
        socket = std::move(ssl);
    } else {
        socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(address, m_port);
        if (!socket->waitForConnected(remaining())) {
            qWarning() << "CloudProcess: connection failed:" << socket->errorString();
            return 0;
        }
    }
    // Connection: close makes the server end the connection after its answer, which is what the
    // read loop below waits for.
    QByteArray out = method + ' ' + QUrl(path).toEncoded() + " HTTP/1.1\r\nHost: " + address.toUtf8() + ':' +
                     QByteArray::number(m_port) +
                     "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    const bool typed =
        std::any_of(headers.begin(), headers.end(), [](const QPair<QByteArray, QByteArray>& h) {
            return h.first.toLower() == "content-type";
        });
    // A non-empty body gets a JSON content type unless the caller passed its own Content-Type
    // header.
    if (!body.isEmpty() && !typed)
        out += "Content-Type: application/json\r\n";
    for (const auto& header : headers)
        out += header.first + ": " + header.second + "\r\n";
    out += "\r\n" + body;
    socket->write(out);
    while (socket->bytesToWrite() > 0) {
        if (!socket->waitForBytesWritten(remaining())) {
            qWarning() << "CloudProcess: sending failed:" << socket->errorString();
            return 0;
        }
    }
    QByteArray raw;
    // Reads until the server closes the connection or the deadline passes, then collects anything
    // still buffered.
    while (socket->state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        if (socket->waitForReadyRead(remaining()))
            raw += socket->readAll();
        else if (socket->state() == QAbstractSocket::ConnectedState && deadline.hasExpired())
            break;
    }
    raw += socket->readAll();
    int status = 0;
    QByteArray answer;
    // A truncated answer, such as a chunked body without its final zero-size chunk, counts as a
    // failure with status 0.
    if (!splitAnswer(raw, status, answer)) {
        qWarning() << "CloudProcess: no complete answer to" << method << path;
        return 0;
    }
    if (replyBody)
        *replyBody = answer;
    return status;
}

QList<QPair<QByteArray, QByteArray>> CloudProcess::controlHeaders() const {
    if (m_authorization.isEmpty())
        return {};
    return {{QByteArrayLiteral("Authorization"), m_authorization}};
}

QJsonObject CloudProcess::state() const {
    QByteArray body;
    // Any status other than 200 yields an empty object.
    if (request("GET", QStringLiteral("/_state"), {}, controlHeaders(), &body) != 200)
        return {};
    return QJsonDocument::fromJson(body).object();
}

bool CloudProcess::addFault(const QJsonObject& fault) {
    QByteArray reply;
    const int status =
        request("POST", QStringLiteral("/_faults"), QJsonDocument(fault).toJson(), controlHeaders(), &reply);
    // Any 2xx status counts as accepted.
    if (status / 100 != 2)
        qWarning() << "CloudProcess: fault refused:" << status << reply;
    return status / 100 == 2;
}

bool CloudProcess::clearFaults() {
    return request("DELETE", QStringLiteral("/_faults"), {}, controlHeaders()) == 200;
}

bool CloudProcess::seedPatients(const QJsonArray& patients) {
    QByteArray reply;
    const int status = request("POST", QStringLiteral("/_patients"), QJsonDocument(patients).toJson(),
                               controlHeaders(), &reply);
    if (status / 100 != 2)
        qWarning() << "CloudProcess: patients refused:" << status << reply;
    return status / 100 == 2;
}

bool CloudProcess::release(const QString& hold) {
    QByteArray reply;
    const int status = request("POST", QStringLiteral("/_release"),
                               QJsonDocument(QJsonObject{{QStringLiteral("hold"), hold}}).toJson(),
                               controlHeaders(), &reply);
    if (status != 200)
        qWarning() << "CloudProcess: release refused:" << status << reply;
    return status == 200;
}

int CloudProcess::held(const QString& hold) const {
    QByteArray reply;
    // Returning -1 tells a failed query apart from a hold with no held requests, or one absent
    // from the answer, both of which give 0.
    if (request("GET", QStringLiteral("/_requests"), {}, controlHeaders(), &reply) != 200)
        return -1;
    return QJsonDocument::fromJson(reply)
        .object()
        .value(QStringLiteral("held"))
        .toObject()
        .value(hold)
        .toInt(0);
}

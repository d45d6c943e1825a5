#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <QCoreApplication>

#include <functional>
#include <memory>

// One HTTP request exactly as it arrived on the wire.
struct RawRequest {
    QByteArray method;
    QByteArray target;                            // path and query as sent in the request line
    QList<QPair<QByteArray, QByteArray>> headers; // in wire order
    QByteArray head;                              // request line and header lines, as received
    QByteArray body;

    QByteArray header(const QByteArray& name) const {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }
    bool hasHeader(const QByteArray& name) const {
        for (const auto& h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
    // Position of a header in wire order, -1 when absent.
    int headerIndex(const QByteArray& name) const {
        for (int i = 0; i < headers.size(); ++i)
            if (headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }
};

// Accepts plain TCP connections, or TLS ones once a certificate and key are set.
class MaybeTlsServer : public QTcpServer {
public:
    QSslCertificate certificate;
    QSslKey key;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (certificate.isNull()) {
            QTcpServer::incomingConnection(descriptor);
            return;
        }
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(certificate);
        socket->setPrivateKey(key);
        socket->startServerEncryption();
        addPendingConnection(socket);
    }
};

// A loopback HTTP/1.1 server on a free port that records every request byte for byte and answers
// through `responder`. An empty answer leaves the request unanswered (the connection stays open),
// which is how a server that stalls looks to the client; with dropConnections, every request
// is answered by closing its connection. Requests with a Content-Length body are
// supported; that is all the client sends. With trickleMs set, every answer goes out one byte per
// trickleMs milliseconds: a server that never goes quiet and never finishes.
class RawHttpServer : public QObject {
    Q_OBJECT

public:
    std::function<QByteArray(const RawRequest&)> responder = [](const RawRequest&) {
        return reply(200, "{}");
    };
    QList<RawRequest> requests;
    // The connections the client has closed, so a test can see a request aborted.
    int closedConnections = 0;
    int trickleMs = 0;
    bool dropConnections = false;

    RawHttpServer() { connect(&m_server, &QTcpServer::newConnection, this, &RawHttpServer::accept); }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    // HTTPS with this certificate and key instead of HTTP.
    bool listenTls(const QSslCertificate& certificate, const QSslKey& key) {
        m_server.certificate = certificate;
        m_server.key = key;
        return listen();
    }
    quint16 port() const { return m_server.serverPort(); }
    QString base() const {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(m_server.certificate.isNull() ? QStringLiteral("http") : QStringLiteral("https"))
            .arg(port());
    }

    static QByteArray reply(int status, const QByteArray& body, const QByteArray& extraHeaders = QByteArray(),
                            const QByteArray& contentType = "application/json") {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        out += "Content-Type: " + contentType + "\r\n";
        out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        out += extraHeaders;
        out += "\r\n";
        out += body;
        return out;
    }

signals:
    void requestReceived();

private:
    void accept() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::disconnected, this, [this] { ++closedConnections; });
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { consume(socket); });
        }
    }

    void consume(QTcpSocket* socket) {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        for (;;) {
            const int end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            RawRequest request;
            request.head = buffer.left(end + 2);
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = first.value(1);
            for (int i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const int colon = line.indexOf(':');
                if (colon > 0)
                    request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
            const int length = request.header("Content-Length").toInt();
            if (buffer.size() < end + 4 + length)
                return;
            request.body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            requests.append(request);
            if (dropConnections) {
                socket->close();
                emit requestReceived();
                return;
            }
            const QByteArray answer = responder(request);
            if (!answer.isEmpty() && trickleMs > 0)
                trickle(socket, answer);
            else if (!answer.isEmpty())
                socket->write(answer);
            emit requestReceived();
        }
    }

    void trickle(QTcpSocket* socket, const QByteArray& answer) {
        auto* timer = new QTimer(socket);
        auto offset = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, answer, offset] {
            socket->write(answer.mid((*offset)++, 1));
            if (*offset >= answer.size())
                timer->deleteLater();
        });
        timer->start(trickleMs);
    }

    MaybeTlsServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

// One fresh listening server for each test function: started from init(), removed from cleanup()
// together with whatever the client left for deferred deletion.
inline bool startServer(std::unique_ptr<RawHttpServer>& server) {
    server = std::make_unique<RawHttpServer>();
    return server->listen();
}
inline void stopServer(std::unique_ptr<RawHttpServer>& server) {
    server.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

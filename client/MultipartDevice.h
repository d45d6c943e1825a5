#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>

#include <vector>

// A multipart body as one random-access device, byte for byte what QHttpMultiPart sends for the
// same boundary and parts: for each part "--" boundary CRLF, its header lines ("Name: value" CRLF
// each, in the order given), CRLF, its body, CRLF; then "--" boundary "--" CRLF.
//
// QHttpMultiPart keeps its own device private and ends up in a busy loop when a part's body device
// returns 0 bytes before its end; this device can be handed to QNetworkAccessManager directly and
// wrapped (RateLimitedDevice) on the way.
//
// A body device is read while the request goes out, never whole, and becomes a child of this
// device; it must be open, readable and random-access, and keep its size while it is sent.
class MultipartDevice : public QIODevice {
    Q_OBJECT

public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    explicit MultipartDevice(const QByteArray& boundary, QObject* parent = nullptr);

    // A new random boundary of QHttpMultiPart's form: "boundary_.oOo._" and 32 Base64 characters.
    static QByteArray newBoundary();
    QByteArray boundary() const { return m_boundary; }

    // Parts are added before the device is opened (open(ReadOnly)).
    void addPart(const Headers& headers, const QByteArray& body);
    void addPart(const Headers& headers, QIODevice* body);

    bool open(OpenMode mode) override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }
    bool atEnd() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    // A run of the body: fixed bytes, or a device's content.
    struct Segment {
        QByteArray bytes;
        QIODevice* device = nullptr;
        qint64 offset = 0;
        qint64 size = 0;
    };
    void append(const QByteArray& bytes);
    void append(QIODevice* device);
    QByteArray partHead(const Headers& headers) const;

    QByteArray m_boundary;
    std::vector<Segment> m_segments;
    qint64 m_size = 0;
    bool m_closed = false; // the final boundary is in place
};

/*
 * Builds a multipart body as a list of segments, each either fixed bytes or a body device, and
 * records each segment's start offset and size. A read then maps the device position onto those
 * segments. addPart only appends segments, and open() adds the closing boundary once, so parts
 * must be added before the device is opened. The total size is known before the first read, which
 * lets the HTTP layer send a Content-Length and rewind the body.
 */
#include "client/MultipartDevice.h"

#include <QRandomGenerator>

#include <cstring>

MultipartDevice::MultipartDevice(const QByteArray& boundary, QObject* parent)
    : QIODevice(parent), m_boundary(boundary) {}

// Six 32-bit values are 24 random bytes. Because 24 is a multiple of 3, their Base64 form is
// exactly 32 characters with no '=' padding.
QByteArray MultipartDevice::newBoundary() {
    quint32 random[6];
    QRandomGenerator::global()->fillRange(random);
    return "boundary_.oOo._" +
           QByteArray(reinterpret_cast<const char*>(random), int(sizeof(random))).toBase64();
}

void MultipartDevice::append(const QByteArray& bytes) {
    if (bytes.isEmpty())
        return;
    // Consecutive fixed byte runs are merged into the last segment, so a part head, an in-memory
    // body and its closing CRLF form one segment.
    if (!m_segments.empty() && !m_segments.back().device) {
        m_segments.back().bytes += bytes;
        m_segments.back().size += bytes.size();
    } else {
        m_segments.push_back(Segment{bytes, nullptr, m_size, bytes.size()});
    }
    m_size += bytes.size();
}

void MultipartDevice::append(QIODevice* device) {
    if (!device)
        return;
    // The device is re-parented before the size check, so even an empty device is freed with this
    // object; an empty one adds no segment at all.
    device->setParent(this);
    const qint64 size = device->size();
    if (size <= 0)
        return;
    m_segments.push_back(Segment{QByteArray(), device, m_size, size});
    m_size += size;
}

QByteArray MultipartDevice::partHead(const Headers& headers) const {
    QByteArray head = "--" + m_boundary + "\r\n";
    for (const auto& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    return head + "\r\n";
}

void MultipartDevice::addPart(const Headers& headers, const QByteArray& body) {
    append(partHead(headers) + body + "\r\n");
}

void MultipartDevice::addPart(const Headers& headers, QIODevice* body) {
    append(partHead(headers));
    append(body);
    append(QByteArray("\r\n"));
}

bool MultipartDevice::open(OpenMode mode) {
    if (!m_closed) {
        // The closing boundary is appended only the first time; reopening does not add a second
        // terminator.
        append("--" + m_boundary + "--\r\n");
        m_closed = true;
    }
    // Unbuffered forces every read to reach readData at the current pos(), which the offset
    // arithmetic below depends on.
    return QIODevice::open(mode | QIODevice::Unbuffered);
}

bool MultipartDevice::atEnd() const {
    return !isOpen() || pos() >= m_size;
}

qint64 MultipartDevice::readData(char* data, qint64 maxSize) {
    qint64 done = 0;
    qint64 at = pos();
    for (const Segment& segment : m_segments) {
        if (done >= maxSize)
            break;
        // Skips segments that end at or before the position. For example, with a 50-byte head and
        // a 1,000-byte file at offset 50, a read at position 60 skips nothing in the head and
        // gives within = 10.
        if (at >= segment.offset + segment.size)
            continue;
        const qint64 within = at - segment.offset;
        const qint64 want = qMin(maxSize - done, segment.size - within);
        qint64 got = 0;
        if (segment.device) {
            // The body device is seeked only when its position differs from within, so a
            // sequential upload does not re-seek on each read, while a rewind by the HTTP layer
            // still lands at the right byte.
            if (segment.device->pos() != within && !segment.device->seek(within))
                return done > 0 ? done : -1;
            got = segment.device->read(data + done, want);
            if (got <= 0)
                return done > 0 ? done : -1; // the file shrank or failed while being sent
        } else {
            std::memcpy(data + done, segment.bytes.constData() + within, size_t(want));
            got = want;
        }
        done += got;
        at += got;
        // A short read from a device stops the loop, so later segments are never read past a gap.
        if (got < want)
            break;
    }
    return done;
}

qint64 MultipartDevice::writeData(const char*, qint64) {
    return -1;
}

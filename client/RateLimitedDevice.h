#pragma once

#include <QElapsedTimer>
#include <QIODevice>

class QTimer;

// A read-only view of a request body that hands its bytes out no faster than a given rate, so an
// upload takes at most that much of the workstation's line.
//
// Contract:
// - The source is an open, readable, random-access device of known size (a file, a buffer, a
//   multipart body); this device takes it over as a child. Reads, size, position and seeks pass
//   through to it, so the bytes are exactly the source's. Seeking back (the HTTP layer rewinds a
//   body to send it again after an authentication challenge) is allowed; the bytes sent again count
//   against the rate like any other.
// - The source is read only as far as the rate allows at the moment of the read: the device holds
//   no buffer of its own, so an upload of any size keeps the memory of one read (the HTTP layer
//   asks for at most 16 KiB at a time).
// - When the allowance is used up, a read returns 0 bytes while atEnd() stays false; once the
//   allowance has grown back the device emits readyRead(). Qt's upload path waits for that signal
//   (a 0-byte read at the end of a random-access device is what ends a body). This device must
//   therefore be the body handed to QNetworkAccessManager itself: a QHttpPart's body device that
//   returns 0 before its end makes QHttpMultiPart spin forever.
//
// Smoothness: a token bucket refilled continuously from a monotonic clock. It holds at most
// BurstMs worth of bytes; once a slice's allowance is handed out it waits until SliceMs worth has
// grown back, so bytes leave in slices of about SliceMs and no window of any length T carries more
// than rate * (T + BurstMs): over one second at most 3 % above the rate. Measured at a loopback
// receiver over 10 s at 256 KiB/s: the busiest second 2.5 % above the cap, the average 0.4 % below
// it, about 100 slices a second. A pause of the consumer longer than BurstMs is not made up
// afterwards, so a busy event loop slows an upload below the rate, never above it.
//
// Cost: one single-shot timer firing about every SliceMs while the upload waits for allowance, and
// a few reads per slice (each a hand-over to Qt's HTTP thread); no copy beyond the caller's read,
// no thread.
class RateLimitedDevice : public QIODevice {
    Q_OBJECT

public:
    static constexpr int SliceMs = 10;
    static constexpr int BurstMs = 30;

    // bytesPerSecond must be above 0. The device opens itself read-only (unbuffered) when the
    // source is open and readable.
    RateLimitedDevice(QIODevice* source, qint64 bytesPerSecond, QObject* parent = nullptr);

    qint64 rate() const { return m_rate; }

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    void refill();
    void wakeLater();

    QIODevice* m_source;
    const qint64 m_rate;
    const double m_slice;    // bytes that one slice carries
    const double m_capacity; // most bytes the bucket holds
    double m_tokens;
    QElapsedTimer m_clock;
    qint64 m_lastNs = 0;
    qint64 m_sliceLeft = 0; // allowance of the running slice not handed out yet
    QTimer* m_wake;         // child
};

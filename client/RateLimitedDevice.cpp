#include "client/RateLimitedDevice.h"

#include <QTimer>

#include <cmath>

RateLimitedDevice::RateLimitedDevice(QIODevice* source, qint64 bytesPerSecond, QObject* parent)
    : QIODevice(parent), m_source(source), m_rate(qMax<qint64>(1, bytesPerSecond)),
      m_slice(qMax(1.0, double(m_rate) * SliceMs / 1000.0)),
      m_capacity(qMax(m_slice, double(m_rate) * BurstMs / 1000.0)), m_tokens(m_slice),
      m_wake(new QTimer(this)) {
    m_source->setParent(this);
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);
    connect(m_wake, &QTimer::timeout, this, &QIODevice::readyRead);
    m_clock.start();
    if (m_source->isOpen() && m_source->isReadable())
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

qint64 RateLimitedDevice::size() const {
    return m_source->size();
}

bool RateLimitedDevice::seek(qint64 pos) {
    if (pos < 0 || pos > size() || !m_source->seek(pos))
        return false;
    return QIODevice::seek(pos);
}

bool RateLimitedDevice::atEnd() const {
    return !isOpen() || pos() >= size();
}

void RateLimitedDevice::refill() {
    const qint64 now = m_clock.nsecsElapsed();
    m_tokens = qMin(m_capacity, m_tokens + double(now - m_lastNs) * double(m_rate) / 1e9);
    m_lastNs = now;
}

void RateLimitedDevice::wakeLater() {
    if (m_wake->isActive())
        return;
    // Wait until a whole slice has grown back rather than handing out a few bytes at a time.
    const double missing = qMax(0.0, m_slice - m_tokens);
    const int ms = int(qMin(3600000.0, std::ceil(missing * 1000.0 / double(m_rate))));
    m_wake->start(qMax(1, ms));
}

qint64 RateLimitedDevice::readData(char* data, qint64 maxSize) {
    const qint64 left = size() - pos();
    if (left <= 0)
        return 0;
    refill();
    // A slice starts once a whole one has grown back (or what is left, or what was asked for, when
    // that is less) and hands out the allowance of that moment over as many reads as it takes;
    // handing out the few bytes that grow back between two reads would send the body in crumbs.
    const qint64 wanted = qMin(maxSize, left);
    if (m_sliceLeft <= 0) {
        if (m_tokens < double(qMin(wanted, qint64(m_slice)))) {
            wakeLater();
            return 0;
        }
        m_sliceLeft = qint64(m_tokens);
    }
    const qint64 allowed = qMin(wanted, m_sliceLeft);
    if (m_source->pos() != pos() && !m_source->seek(pos()))
        return -1;
    const qint64 got = m_source->read(data, allowed);
    if (got <= 0)
        return -1; // the source ended before its announced size, or failed
    m_tokens -= double(got);
    m_sliceLeft -= got;
    return got;
}

qint64 RateLimitedDevice::writeData(const char*, qint64) {
    return -1;
}

#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A memory figure of a process from /proc/<pid>/status in KiB ("VmRSS", "VmHWM", "VmData", ...):
// of this process when pid is 0; -1 when it cannot be read.
inline qint64 processStatusKiB(const char* field, qint64 pid = 0) {
    QFile status(pid ? QStringLiteral("/proc/%1/status").arg(pid) : QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts a new peak of this process: VmHWM is set back to the current resident size. False when
// the kernel refused.
inline bool resetPeakResident() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

#include "sync/ActivityLogFile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace Sync {

ActivityLogFile::ActivityLogFile(QObject* parent)
    : ActivityLogFile(defaultPath(), defaultMaxBytes, defaultKeep, parent) {}

ActivityLogFile::ActivityLogFile(const QString& path, qint64 maxBytes, int keep, QObject* parent)
    : QObject(parent), m_path(path), m_maxBytes(maxBytes > 0 ? maxBytes : defaultMaxBytes),
      m_keep(keep < 0 ? 0 : keep), m_file(path) {}

ActivityLogFile::~ActivityLogFile() = default;

QString ActivityLogFile::defaultPath() {
    // GenericDataLocation is $XDG_DATA_HOME or ~/.local/share on Linux and %LOCALAPPDATA% on
    // Windows; the organisation and application are the ones of the agent's settings.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/R.A.R.U.Dodaridevaz/TavoSync/activity.log");
}

void ActivityLogFile::append(const QString& entry) {
    QByteArray line = entry.toUtf8();
    line.append('\n');
    if (!ensureOpen())
        return;
    if (m_file.size() > 0 && m_file.size() + line.size() > m_maxBytes) {
        rotate();
        if (!ensureOpen())
            return;
    }
    if (m_file.write(line) != line.size() || !m_file.flush()) {
        warnOnce(QStringLiteral("cannot write %1: %2").arg(m_path, m_file.errorString()));
        // Reopened with the next entry; a full disk may have room again by then.
        m_file.close();
        return;
    }
    m_warned = false;
}

bool ActivityLogFile::ensureOpen() {
    if (m_file.isOpen())
        return true;
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder)) {
        warnOnce(QStringLiteral("cannot create %1").arg(folder));
        return false;
    }
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        warnOnce(QStringLiteral("cannot open %1: %2").arg(m_path, m_file.errorString()));
        return false;
    }
    return true;
}

void ActivityLogFile::rotate() {
    m_file.close();
    const auto numbered = [this](int n) { return m_path + QLatin1Char('.') + QString::number(n); };
    bool moved = true;
    if (m_keep > 0) {
        QFile::remove(numbered(m_keep));
        for (int n = m_keep - 1; n >= 1; --n)
            if (QFile::exists(numbered(n)))
                QFile::rename(numbered(n), numbered(n + 1));
        moved = QFile::rename(m_path, numbered(1));
    }
    // Without a place to move it to (no history kept, or the rename failed) the current file is
    // emptied: losing old entries beats filling the disk.
    if (!moved || m_keep == 0) {
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            warnOnce(QStringLiteral("cannot rotate %1: %2").arg(m_path, m_file.errorString()));
        m_file.close();
    }
}

void ActivityLogFile::warnOnce(const QString& what) {
    if (m_warned)
        return;
    m_warned = true;
    qWarning().noquote() << "[ActivityLogFile]" << what;
}

} // namespace Sync

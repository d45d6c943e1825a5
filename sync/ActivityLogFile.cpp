#include "sync/ActivityLogFile.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.sync.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcSync, "tavo.sync", QtInfoMsg)
} // namespace

namespace Sync {

namespace {

constexpr QFileDevice::Permissions ownerFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                 QFileDevice::WriteUser | QFileDevice::ExeUser;
constexpr QFileDevice::Permissions ownerFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

// Creates the folder and every missing parent readable by their owner only: the log holds the
// cloud's error replies, which may name patients. Returns false when a folder cannot be made.
bool makePrivatePath(const QString& folder) {
    const QFileInfo info(folder);
    if (info.isDir())
        return true;
    if (info.exists())
        return false;
    const QString parent = info.absolutePath();
    if (parent != info.absoluteFilePath() && !makePrivatePath(parent))
        return false;
    if (!QDir().mkdir(folder) && !QFileInfo(folder).isDir())
        return false;
    QFile::setPermissions(folder, ownerFolder);
    return true;
}

} // namespace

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
    if (!makePrivatePath(folder)) {
        warnOnce(QStringLiteral("cannot create %1").arg(folder));
        return false;
    }
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        warnOnce(QStringLiteral("cannot open %1: %2").arg(m_path, m_file.errorString()));
        return false;
    }
    if (!m_madePrivate) {
        // Earlier versions left the folder and the files readable by everybody.
        m_madePrivate = true;
        QFile::setPermissions(folder, ownerFolder);
        for (int n = 1; n <= m_keep; ++n) {
            const QString old = m_path + QLatin1Char('.') + QString::number(n);
            if (QFileInfo::exists(old))
                QFile::setPermissions(old, ownerFile);
        }
    }
    // The file appears with the process's default mode (usually readable by all) inside the
    // private folder, and is narrowed before anything is written to it.
    if (m_file.permissions() != ownerFile)
        m_file.setPermissions(ownerFile);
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
    qCWarning(lcSync).noquote() << "[ActivityLogFile]" << what;
}

} // namespace Sync

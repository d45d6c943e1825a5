#pragma once

#include <QFile>
#include <QObject>
#include <QString>

namespace Sync {

// Keeps the activity log across restarts. Every entry handed to append() is written to the log
// file exactly as the tray window shows it, followed by a newline, and flushed at once, so that a
// crash or a kill loses nothing that was shown.
//
// The file never grows without bound: when an entry would take it past the size limit, the file
// is rotated first (activity.log -> activity.log.1 -> ... -> activity.log.<keep>, the oldest one
// dropped) and the entry starts a fresh file. A single entry larger than the limit still gets
// written, alone in its file.
//
// The log holds the cloud's error replies, so only its owner may read it: the folders it creates
// are made 0700 and the files 0600; a folder and files left wider by earlier versions are narrowed
// when the file is first opened.
//
// Failures to create the folder or to write are reported once on the debug stream and never
// reach the user or the synchronisation: the window keeps its log either way. Writing is tried
// again with the next entry.
//
// Lives on the thread that emits the entries (the main thread); owned by its QObject parent.
class ActivityLogFile : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 defaultMaxBytes = 1024 * 1024;
    static constexpr int defaultKeep = 4;

    // Writes to defaultPath() with the default limits.
    explicit ActivityLogFile(QObject* parent = nullptr);
    ActivityLogFile(const QString& path, qint64 maxBytes, int keep, QObject* parent = nullptr);
    ~ActivityLogFile() override;

    // The user's data folder of the agent: on Linux $XDG_DATA_HOME (or ~/.local/share) followed by
    // "/R.A.R.U.Dodaridevaz/TavoSync/activity.log"; on Windows under %LOCALAPPDATA%. Computed here
    // because the application sets no organisation or application name of its own.
    static QString defaultPath();

    QString path() const { return m_path; }

public slots:
    void append(const QString& entry);

private:
    bool ensureOpen();
    void rotate();
    void warnOnce(const QString& what);

    QString m_path;
    qint64 m_maxBytes;
    int m_keep;
    QFile m_file;
    bool m_warned = false;
    bool m_madePrivate = false;
};

} // namespace Sync

#pragma once

#include <QObject>
#include <QString>

// The status side of the SyncManager as the window description uses it, with values a test sets
// and then announces with statusChanged() or uploadProgressChanged(). Stand-ins for the manager
// derive from it and add the run-state signals and the menu slots.
class StatusStandIn : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool attention MEMBER attention NOTIFY statusChanged)
    Q_PROPERTY(QString failureReason MEMBER failureReason NOTIFY statusChanged)
    Q_PROPERTY(QString stateText MEMBER stateText NOTIFY statusChanged)
    Q_PROPERTY(QString lastSuccessText MEMBER lastSuccessText NOTIFY statusChanged)
    Q_PROPERTY(QString pendingText MEMBER pendingText NOTIFY statusChanged)
    Q_PROPERTY(QString statusDetails MEMBER statusDetails NOTIFY statusChanged)
    Q_PROPERTY(bool uploading MEMBER uploading NOTIFY uploadProgressChanged)
    Q_PROPERTY(QString uploadFile MEMBER uploadFile NOTIFY uploadProgressChanged)
    Q_PROPERTY(double uploadSent MEMBER uploadSent NOTIFY uploadProgressChanged)
    Q_PROPERTY(double uploadTotal MEMBER uploadTotal NOTIFY uploadProgressChanged)
    Q_PROPERTY(QString uploadText MEMBER uploadText NOTIFY uploadProgressChanged)

public:
    bool attention = false;
    QString failureReason;
    QString stateText = QStringLiteral("In attesa del prossimo ciclo");
    QString lastSuccessText = QStringLiteral("mai");
    QString pendingText = QStringLiteral("nulla");
    QString statusDetails;
    bool uploading = false;
    QString uploadFile;
    double uploadSent = 0;
    double uploadTotal = 0;
    QString uploadText;
    int syncNowCalls = 0;

signals:
    void statusChanged();
    void uploadProgressChanged();
    void notificationRequested(QString title, QString message);

public slots:
    void syncNow() { ++syncNowCalls; }
};

#pragma once

#include "db/LocalDatabase.h"
#include "operations/fileUpload.h"
#include "operations/patientAPIs.h"
#include "support/CloudProcess.h"
#include "support/TestDatabase.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <memory>

// Timeout for anything that waits on the cloud service; generous for a loaded machine and the
// sanitizer build.
constexpr int CloudWaitMs = 30000;

// 2016-03-05T14:07:09Z, the start of the cycle the tests run in.
constexpr qint64 CycleStart = 1457186829;

// Records the texts of the error signals, which pass the address of a text that is valid only
// during the emission.
class ErrorLog : public QObject {
public:
    explicit ErrorLog(Swagger::patientAPIs* ops) {
        watch(ops, &Swagger::patientAPIs::errorSignal, QStringLiteral("error"));
        watch(ops, &Swagger::patientAPIs::getPatientErrorSignal, QStringLiteral("getPatient"));
        watch(ops, &Swagger::patientAPIs::retrievePatientErrorSignal, QStringLiteral("retrievePatient"));
        watch(ops, &Swagger::patientAPIs::createPatientErrorSignal, QStringLiteral("createPatient"));
        watch(ops, &Swagger::patientAPIs::retrieveSessionErrorSignal, QStringLiteral("retrieveSession"));
        watch(ops, &Swagger::patientAPIs::createSessionErrorSignal, QStringLiteral("createSession"));
        watch(ops, &Swagger::patientAPIs::retrieveFileErrorSignal, QStringLiteral("retrieveFile"));
    }
    // "<signal>: <message>" per emission, in order.
    QStringList entries;
    QStringList of(const QString& kind) const {
        QStringList messages;
        const QString prefix = kind + QStringLiteral(": ");
        for (const QString& entry : entries) {
            if (entry.startsWith(prefix))
                messages << entry.mid(prefix.size());
        }
        return messages;
    }

private:
    void watch(Swagger::patientAPIs* ops, void (Swagger::patientAPIs::*signal)(QString*),
               const QString& kind) {
        connect(ops, signal, this, [this, kind](QString* message) {
            entries << kind + QStringLiteral(": ") + (message ? *message : QStringLiteral("<null>"));
        });
    }
};

// One workstation (database file and raw-data folder), the reference cloud service, and the
// operations object connected to itself the way the manager connects it. The manager's two pause
// points are stood in for by direct connections that pass every reply on.
class OpsRig {
public:
    // cloudArgs go to tavo-cloud after its usual arguments.
    explicit OpsRig(const QStringList& cloudArgs = {}) : cloud(QStringLiteral("/api"), cloudArgs) {}
    ~OpsRig() {
        ops.reset();
        flushDeferredDeletes();
        db.reset();
    }

    bool start() {
        if (!workstation.isValid() || !dataRoot.isValid() || !cloud.start())
            return false;
        workstation.exec(
            QStringLiteral("INSERT INTO USERS (id, username) VALUES (1, 'dr.rossi'), (2, 'tecnico');"
                           "INSERT INTO Settings (id, value) VALUES ('LAST_SYNC', '');"));
        db = std::make_unique<LocalDatabase>(workstation.pathUtf8().c_str());
        ops = std::make_unique<Swagger::patientAPIs>(db.get(), cloud.host(), cloud.basePath());
        ops->dataPath = dataRoot.path() + QLatin1Char('/');
        ops->cycleStartTime = CycleStart;
        connect(ops.get());
        return true;
    }

    // The operations object's own connections, made by signature as the manager makes them.
    static void connect(Swagger::patientAPIs* ops) {
        QObject::connect(
            ops, SIGNAL(getPatientsSignal(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)), ops,
            SLOT(addUpdatePatientCallback(QNetworkReply::NetworkError, QList<Swagger::SWGPatientGet*>*)));
        QObject::connect(
            ops, SIGNAL(createPatientSignal(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)), ops,
            SLOT(updateSyncStatusPat(QNetworkReply::NetworkError, Swagger::SWGPatientGet*)));
        QObject::connect(
            ops, SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)), ops,
            SLOT(prepareFileToUploadCallback(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
        QObject::connect(ops, SIGNAL(startUploadFileOfsessions()), ops, SLOT(sendFileToUpload()));
        QObject::connect(
            ops, SIGNAL(acquiredSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)),
            ops, SLOT(updateSyncStatusSess(QNetworkReply::NetworkError, Swagger::SWGSuccessResponse*)));
    }

    // Objects released with deleteLater() during a wait are gone once this returns.
    static void flushDeferredDeletes() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    bool addPatient(const QString& fiscalCode, const QString& surname,
                    const QString& extraColumns = QString(), const QString& extraValues = QString()) {
        return workstation.exec(
            QStringLiteral("INSERT INTO Patients (name, surname, fiscalcode, sex, birthdate%1) "
                           "VALUES ('Nome', '%2', '%3', 'M', 0%4);")
                .arg(extraColumns.isEmpty() ? QString() : QStringLiteral(", ") + extraColumns, surname,
                     fiscalCode, extraValues.isEmpty() ? QString() : QStringLiteral(", ") + extraValues));
    }

    // A finished session of the patient, with its raw-data folder named after the id.
    bool addSession(int id, const QString& fiscalCode, const QString& cloudId = QString()) {
        return workstation.exec(
            QStringLiteral(
                "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, startRecDate, startSetupDate, "
                "endRecDate, dataPathName, cloudId) VALUES (%1, '%2', 'CLOSED', 1, 1457180000, "
                "1457179000, 1457183600, 'session_%1', %3);")
                .arg(id)
                .arg(fiscalCode,
                     cloudId.isEmpty() ? QStringLiteral("NULL") : QStringLiteral("'%1'").arg(cloudId)));
    }

    QString sessionFolder(int id) const { return dataRoot.filePath(QStringLiteral("session_%1").arg(id)); }

    // Writes the named files into the session's folder; each holds a few lines naming itself. A
    // marker (".app") holds markerLabel, the cloud identifier of the session that received the
    // file; empty, as older versions left them.
    bool writeSessionFiles(int id, const QStringList& names, const QString& markerLabel = QString()) {
        const QString folder = sessionFolder(id);
        if (!QDir().mkpath(folder))
            return false;
        for (const QString& name : names) {
            QFile file(QDir(folder).filePath(name));
            if (!file.open(QIODevice::WriteOnly))
                return false;
            if (name.endsWith(QLatin1String(".app"))) {
                file.write(markerLabel.toUtf8());
                continue;
            }
            for (int line = 0; line < 50; ++line)
                file.write(QStringLiteral("%1;%2;%3\n").arg(name).arg(id).arg(line * 7).toUtf8());
        }
        return true;
    }

    static QStringList requiredFiles() {
        return {QStringLiteral("ecg.txt"), QStringLiteral("breath.txt"), QStringLiteral("imu.txt"),
                QStringLiteral("logfile.txt")};
    }
    static QStringList allFiles() {
        return requiredFiles() + QStringList{QStringLiteral("spo2.txt"), QStringLiteral("Puls.txt")};
    }

    static QString sha256Of(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QString();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&file);
        return QString::fromLatin1(hash.result().toHex());
    }

    // The cloud's sessions, by local id.
    QJsonObject cloudSession(int localId) const {
        const QJsonArray sessions = cloud.state().value(QStringLiteral("sessions")).toArray();
        for (const QJsonValue& session : sessions) {
            if (session.toObject().value(QStringLiteral("local_id")).toInt() == localId)
                return session.toObject();
        }
        return {};
    }
    int cloudSessionCount() const { return cloud.state().value(QStringLiteral("sessions")).toArray().size(); }
    int cloudPatientCount() const { return cloud.state().value(QStringLiteral("patients")).toArray().size(); }

    // A patient as the cloud holds it.
    static QJsonObject cloudPatient(const QString& fiscalCode, const QString& surname) {
        return QJsonObject{{QStringLiteral("fiscalcode"), fiscalCode},
                           {QStringLiteral("name"), QStringLiteral("Nome")},
                           {QStringLiteral("surname"), surname},
                           {QStringLiteral("birthdate"), QStringLiteral("1980-05-01T00:00:00Z")},
                           {QStringLiteral("gender"), QStringLiteral("F")},
                           {QStringLiteral("weight"), 60},
                           {QStringLiteral("height"), 170},
                           {QStringLiteral("cons_pers"), true},
                           {QStringLiteral("cons_sens"), false}};
    }

    // A fault of the cloud service for the requests matching method and path.
    static QJsonObject fault(const QString& method, const QString& path, int times, int status = 0,
                             const QString& body = QString(), int delayMs = 0) {
        return QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("path"), path},
                           {QStringLiteral("times"), times},   {QStringLiteral("status"), status},
                           {QStringLiteral("body"), body},     {QStringLiteral("delay_ms"), delayMs},
                           {QStringLiteral("drop"), false}};
    }

    TestDatabase workstation;
    CloudProcess cloud;
    QTemporaryDir dataRoot;
    std::unique_ptr<LocalDatabase> db;
    std::unique_ptr<Swagger::patientAPIs> ops;
};

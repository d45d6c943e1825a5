#pragma once

#include "OpsRig.h"

#include <QJsonDocument>
#include <QSignalSpy>

// One finished session of a workstation, created on the reference cloud, whose folder holds given
// files, and the Swagger::fileUpload objects that send them: the fixture of the raw-upload tests.
namespace {

constexpr int SessionId = 7;
const char* const FiscalCode = "PZNSSN80A01H501K";

// A workstation with one finished session whose folder holds the given files (markers included),
// and that session created on the cloud.
struct UploadRig {
    explicit UploadRig(const QStringList& cloudArgs = {}) : rig(cloudArgs) {}

    OpsRig rig;
    QString cloudId;

    bool start(const QStringList& files) {
        if (!rig.start() || !rig.addPatient(QString::fromLatin1(FiscalCode), QStringLiteral("Paziente")) ||
            !rig.addSession(SessionId, QString::fromLatin1(FiscalCode)) ||
            !rig.writeSessionFiles(SessionId, files))
            return false;
        // The session exists on the cloud under the identifier the cloud gives it.
        Swagger::SWGDefaultApi api(rig.cloud.host(), rig.cloud.basePath());
        QSignalSpy created(&api,
                           SIGNAL(createSessionSignal(QNetworkReply::NetworkError, Swagger::SWGSessionGet*)));
        std::unique_ptr<Swagger::SWGSessionPost> body(Swagger::patientAPIs::toSessionPost([] {
            SessionRecord record;
            record.id = SessionId;
            record.patientFC = FiscalCode;
            record.status = "CLOSED";
            return record;
        }()));
        api.createSession(*body);
        if (!created.wait(CloudWaitMs))
            return false;
        std::unique_ptr<Swagger::SWGSessionGet> session(
            qvariant_cast<Swagger::SWGSessionGet*>(created.first().at(1)));
        if (created.first().at(0).toInt() != 0 || !session || !session->getId())
            return false;
        cloudId = *session->getId();
        // The markers of the folder are this session's: they name its cloud identifier.
        for (const QString& marker : markers()) {
            QFile file(QDir(folder()).filePath(marker));
            if (!file.open(QIODevice::WriteOnly) || file.write(cloudId.toUtf8()) != cloudId.toUtf8().size())
                return false;
        }
        return rig.workstation.exec(
            QStringLiteral("UPDATE Sessions SET cloudId='%1' WHERE id=%2;").arg(cloudId).arg(SessionId));
    }

    std::unique_ptr<Swagger::fileUpload> makeUpload(int sessionId = SessionId) {
        return std::make_unique<Swagger::fileUpload>(rig.db.get(), rig.cloud.host(), rig.cloud.basePath(),
                                                     sessionId, cloudId, rig.ops->dataPath,
                                                     QString::fromLatin1(FiscalCode));
    }

    QString folder() const { return rig.sessionFolder(SessionId); }

    // The types the cloud stored for the session, in the order they arrived, each checked against
    // the local file's digest.
    QStringList storedTypes() {
        QStringList types;
        const QJsonArray files = rig.cloudSession(SessionId).value(QStringLiteral("files")).toArray();
        for (const QJsonValue& file : files) {
            const QJsonObject object = file.toObject();
            const QString local =
                QDir(folder()).filePath(object.value(QStringLiteral("file_name")).toString());
            if (object.value(QStringLiteral("sha256")).toString() != OpsRig::sha256Of(local))
                types << QStringLiteral("corrupted ") + object.value(QStringLiteral("type")).toString();
            else
                types << object.value(QStringLiteral("type")).toString();
        }
        return types;
    }

    QStringList markers() const {
        return QDir(folder()).entryList(QStringList{QStringLiteral("*.app")}, QDir::Files, QDir::Name);
    }
};

inline QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

} // namespace

#include "client/SWGFileGet.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {

SWGFileGet::SWGFileGet() {
    m_session_id = new QString();
    m_type_file = new QList<QString*>();
    m_current_type = new QString();
    m_patient_fiscalcode = new QString();
}

SWGFileGet::~SWGFileGet() {
    delete m_session_id;
    if (m_type_file)
        qDeleteAll(*m_type_file);
    delete m_type_file;
    delete m_current_type;
    delete m_patient_fiscalcode;
}

QJsonObject* SWGFileGet::toJsonObject() {
    auto* object = new QJsonObject();
    writeJsonValue(QStringLiteral("session_id"), m_session_id, object, QStringLiteral("QString"));
    QJsonArray type_fileArray;
    writeJsonArray(m_type_file, &type_fileArray, QStringLiteral("type_file"), QStringLiteral("QString"));
    object->insert(QStringLiteral("type_file"), type_fileArray);
    writeJsonValue(QStringLiteral("current_type"), m_current_type, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("patient_fiscalcode"), m_patient_fiscalcode, object,
                   QStringLiteral("QString"));
    return object;
}

SWGObject* SWGFileGet::parseJsonText(QString& json) {
    readJsonText(json);
    return this;
}

void SWGFileGet::readJsonObject(QJsonObject& json) {
    // The non-const lookup adds a null under a missing key, so a missing member reads as null.
    readJsonValue(&m_session_id, json[QStringLiteral("session_id")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_type_file, json[QStringLiteral("type_file")], QStringLiteral("QList"),
                  QStringLiteral("QString"));
    readJsonValue(&m_current_type, json[QStringLiteral("current_type")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_patient_fiscalcode, json[QStringLiteral("patient_fiscalcode")],
                  QStringLiteral("QString"), QStringLiteral("QString"));
}

QString SWGFileGet::toJsonText() {
    return writeJsonText();
}

void SWGFileGet::setSessionId(QString* value) {
    if (m_session_id != value)
        delete m_session_id;
    m_session_id = value;
}

void SWGFileGet::setTypeFile(QList<QString*>* value) {
    if (m_type_file != value && m_type_file) {
        qDeleteAll(*m_type_file);
        delete m_type_file;
    }
    m_type_file = value;
}

void SWGFileGet::setCurrentType(QString* value) {
    if (m_current_type != value)
        delete m_current_type;
    m_current_type = value;
}

void SWGFileGet::setPatientFiscalcode(QString* value) {
    if (m_patient_fiscalcode != value)
        delete m_patient_fiscalcode;
    m_patient_fiscalcode = value;
}

} // namespace Swagger

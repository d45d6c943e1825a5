#include "client/SWGSessionGet.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {

SWGSessionGet::SWGSessionGet() {
    m_id = new QString();
    m_type = new QString();
    m_name = new QString();
    m_date = new QString();
    m_start = new QString();
    m_end = new QString();
    m_duration = new QString();
    m_actualduration = new QString();
    m_signals = new QString();
    m_patient_id = new QString();
    m_status = new QString();
    m_calibration = new QString();
    m_medic_id = new QString();
    m_results = new QString();
    m_sleep_start = new QString();
    m_sleep_end = new QString();
    m_report = new QString();
    m_data_path = new QString();
    m_created_at = new QString();
    m_updated_at = new QString();
    m_imei = new QString();
}

SWGSessionGet::~SWGSessionGet() {
    delete m_id;
    delete m_type;
    delete m_name;
    delete m_date;
    delete m_start;
    delete m_end;
    delete m_duration;
    delete m_actualduration;
    delete m_signals;
    delete m_patient_id;
    delete m_status;
    delete m_calibration;
    delete m_medic_id;
    delete m_results;
    delete m_sleep_start;
    delete m_sleep_end;
    delete m_report;
    delete m_data_path;
    delete m_created_at;
    delete m_updated_at;
    delete m_imei;
}

QJsonObject* SWGSessionGet::toJsonObject() {
    auto* object = new QJsonObject();
    writeJsonValue(QStringLiteral("id"), m_id, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("type"), m_type, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("name"), m_name, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("date"), m_date, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("start"), m_start, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("end"), m_end, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("duration"), m_duration, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("actualduration"), m_actualduration, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("signals"), m_signals, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("patient_id"), m_patient_id, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("status"), m_status, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("calibration"), m_calibration, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("medic_id"), m_medic_id, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("results"), m_results, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("sleep_start"), m_sleep_start, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("sleep_end"), m_sleep_end, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("report"), m_report, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("data_path"), m_data_path, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("created_at"), m_created_at, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("updated_at"), m_updated_at, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("imei"), m_imei, object, QStringLiteral("QString"));
    object->insert(QStringLiteral("ecg_analysis_done"), m_ecg_analysis_done);
    object->insert(QStringLiteral("psg_analysis_done"), m_psg_analysis_done);
    object->insert(QStringLiteral("local_id"), m_local_id);
    return object;
}

SWGObject* SWGSessionGet::parseJsonText(QString& json) {
    readJsonText(json);
    return this;
}

void SWGSessionGet::readJsonObject(QJsonObject& json) {
    // The non-const lookup adds a null under a missing key, so a missing member reads as null.
    readJsonValue(&m_id, json[QStringLiteral("id")], QStringLiteral("QString"), QStringLiteral("QString"));
    readJsonValue(&m_type, json[QStringLiteral("type")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_name, json[QStringLiteral("name")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_date, json[QStringLiteral("date")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_start, json[QStringLiteral("start")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_end, json[QStringLiteral("end")], QStringLiteral("QString"), QStringLiteral("QString"));
    readJsonValue(&m_duration, json[QStringLiteral("duration")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_actualduration, json[QStringLiteral("actualduration")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_signals, json[QStringLiteral("signals")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_patient_id, json[QStringLiteral("patient_id")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_status, json[QStringLiteral("status")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_calibration, json[QStringLiteral("calibration")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_medic_id, json[QStringLiteral("medic_id")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_results, json[QStringLiteral("results")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_sleep_start, json[QStringLiteral("sleep_start")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_sleep_end, json[QStringLiteral("sleep_end")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_report, json[QStringLiteral("report")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_data_path, json[QStringLiteral("data_path")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_created_at, json[QStringLiteral("created_at")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_updated_at, json[QStringLiteral("updated_at")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_imei, json[QStringLiteral("imei")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_ecg_analysis_done, json[QStringLiteral("ecg_analysis_done")], QStringLiteral("bool"),
                  QString());
    readJsonValue(&m_psg_analysis_done, json[QStringLiteral("psg_analysis_done")], QStringLiteral("bool"),
                  QString());
    readJsonValue(&m_local_id, json[QStringLiteral("local_id")], QStringLiteral("qint32"), QString());
}

QString SWGSessionGet::toJsonText() {
    return writeJsonText();
}

void SWGSessionGet::setId(QString* value) {
    if (m_id != value)
        delete m_id;
    m_id = value;
}

void SWGSessionGet::setType(QString* value) {
    if (m_type != value)
        delete m_type;
    m_type = value;
}

void SWGSessionGet::setName(QString* value) {
    if (m_name != value)
        delete m_name;
    m_name = value;
}

void SWGSessionGet::setDate(QString* value) {
    if (m_date != value)
        delete m_date;
    m_date = value;
}

void SWGSessionGet::setStart(QString* value) {
    if (m_start != value)
        delete m_start;
    m_start = value;
}

void SWGSessionGet::setEnd(QString* value) {
    if (m_end != value)
        delete m_end;
    m_end = value;
}

void SWGSessionGet::setDuration(QString* value) {
    if (m_duration != value)
        delete m_duration;
    m_duration = value;
}

void SWGSessionGet::setActualduration(QString* value) {
    if (m_actualduration != value)
        delete m_actualduration;
    m_actualduration = value;
}

void SWGSessionGet::setSignals(QString* value) {
    if (m_signals != value)
        delete m_signals;
    m_signals = value;
}

void SWGSessionGet::setPatientId(QString* value) {
    if (m_patient_id != value)
        delete m_patient_id;
    m_patient_id = value;
}

void SWGSessionGet::setStatus(QString* value) {
    if (m_status != value)
        delete m_status;
    m_status = value;
}

void SWGSessionGet::setCalibration(QString* value) {
    if (m_calibration != value)
        delete m_calibration;
    m_calibration = value;
}

void SWGSessionGet::setMedicId(QString* value) {
    if (m_medic_id != value)
        delete m_medic_id;
    m_medic_id = value;
}

void SWGSessionGet::setResults(QString* value) {
    if (m_results != value)
        delete m_results;
    m_results = value;
}

void SWGSessionGet::setSleepStart(QString* value) {
    if (m_sleep_start != value)
        delete m_sleep_start;
    m_sleep_start = value;
}

void SWGSessionGet::setSleepEnd(QString* value) {
    if (m_sleep_end != value)
        delete m_sleep_end;
    m_sleep_end = value;
}

void SWGSessionGet::setReport(QString* value) {
    if (m_report != value)
        delete m_report;
    m_report = value;
}

void SWGSessionGet::setDataPath(QString* value) {
    if (m_data_path != value)
        delete m_data_path;
    m_data_path = value;
}

void SWGSessionGet::setCreatedAt(QString* value) {
    if (m_created_at != value)
        delete m_created_at;
    m_created_at = value;
}

void SWGSessionGet::setUpdatedAt(QString* value) {
    if (m_updated_at != value)
        delete m_updated_at;
    m_updated_at = value;
}

void SWGSessionGet::setImei(QString* value) {
    if (m_imei != value)
        delete m_imei;
    m_imei = value;
}

void SWGSessionGet::setEcgAnalysisDone(bool value) {
    m_ecg_analysis_done = value;
}

void SWGSessionGet::setPsgAnalysisDone(bool value) {
    m_psg_analysis_done = value;
}

void SWGSessionGet::setLocalId(qint32 value) {
    m_local_id = value;
}

} // namespace Swagger

#pragma once

#include "client/SWGObject.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace Swagger {
// The session body sent to the cloud. It reads every member a session can have but writes
// only the twelve the cloud accepts on creation.
//
// Text and list properties are owned pointers: a getter hands out the stored pointer (the model
// keeps it), a setter takes ownership of the new one and deletes the one it replaces. A text read
// from a missing or null member is absent (null) and is then left out of toJsonObject().
class SWGSessionPost : public SWGObject {
public:
    SWGSessionPost();
    ~SWGSessionPost() override;

    QJsonObject* toJsonObject() override;
    SWGObject* parseJsonText(QString& json) override;
    void readJsonObject(QJsonObject& json) override;
    QString toJsonText() override;

    QString* getId() const { return m_id; }
    void setId(QString* value);
    QString* getType() const { return m_type; }
    void setType(QString* value);
    QString* getName() const { return m_name; }
    void setName(QString* value);
    QString* getDate() const { return m_date; }
    void setDate(QString* value);
    QString* getStart() const { return m_start; }
    void setStart(QString* value);
    QString* getEnd() const { return m_end; }
    void setEnd(QString* value);
    QString* getDuration() const { return m_duration; }
    void setDuration(QString* value);
    QString* getActualduration() const { return m_actualduration; }
    void setActualduration(QString* value);
    QString* getSignals() const { return m_signals; }
    void setSignals(QString* value);
    QString* getPatientFiscalcode() const { return m_patient_fiscalcode; }
    void setPatientFiscalcode(QString* value);
    QString* getStatus() const { return m_status; }
    void setStatus(QString* value);
    QString* getCalibration() const { return m_calibration; }
    void setCalibration(QString* value);
    QString* getMedicId() const { return m_medic_id; }
    void setMedicId(QString* value);
    QString* getResults() const { return m_results; }
    void setResults(QString* value);
    QString* getSleepStart() const { return m_sleep_start; }
    void setSleepStart(QString* value);
    QString* getSleepEnd() const { return m_sleep_end; }
    void setSleepEnd(QString* value);
    QString* getReport() const { return m_report; }
    void setReport(QString* value);
    QString* getDataPath() const { return m_data_path; }
    void setDataPath(QString* value);
    QString* getCreatedAt() const { return m_created_at; }
    void setCreatedAt(QString* value);
    QString* getUpdatedAt() const { return m_updated_at; }
    void setUpdatedAt(QString* value);
    QString* getImei() const { return m_imei; }
    void setImei(QString* value);
    bool getEcgAnalysisDone() const { return m_ecg_analysis_done; }
    void setEcgAnalysisDone(bool value);
    bool getPsgAnalysisDone() const { return m_psg_analysis_done; }
    void setPsgAnalysisDone(bool value);
    qint32 getLocalId() const { return m_local_id; }
    void setLocalId(qint32 value);

private:
    QString* m_id = nullptr;
    QString* m_type = nullptr;
    QString* m_name = nullptr;
    QString* m_date = nullptr;
    QString* m_start = nullptr;
    QString* m_end = nullptr;
    QString* m_duration = nullptr;
    QString* m_actualduration = nullptr;
    QString* m_signals = nullptr;
    QString* m_patient_fiscalcode = nullptr;
    QString* m_status = nullptr;
    QString* m_calibration = nullptr;
    QString* m_medic_id = nullptr;
    QString* m_results = nullptr;
    QString* m_sleep_start = nullptr;
    QString* m_sleep_end = nullptr;
    QString* m_report = nullptr;
    QString* m_data_path = nullptr;
    QString* m_created_at = nullptr;
    QString* m_updated_at = nullptr;
    QString* m_imei = nullptr;
    bool m_ecg_analysis_done = false;
    bool m_psg_analysis_done = false;
    qint32 m_local_id = 0;
};

} // namespace Swagger

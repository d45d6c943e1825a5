#pragma once

#include "client/SWGModel.h"

#include <QList>
#include <QString>

namespace Swagger {
// The session body sent to the cloud. It reads every member a session can have but writes
// only the twelve the cloud accepts on creation.
class SWGSessionPost : public SWGModel<SWGSessionPost> {
public:
    SWGSessionPost() { initFields(); }
    ~SWGSessionPost() override { releaseFields(); }

    QString* getId() const { return m_id; }
    void setId(QString* value) { replaceOwned(m_id, value); }
    QString* getType() const { return m_type; }
    void setType(QString* value) { replaceOwned(m_type, value); }
    QString* getName() const { return m_name; }
    void setName(QString* value) { replaceOwned(m_name, value); }
    QString* getDate() const { return m_date; }
    void setDate(QString* value) { replaceOwned(m_date, value); }
    QString* getStart() const { return m_start; }
    void setStart(QString* value) { replaceOwned(m_start, value); }
    QString* getEnd() const { return m_end; }
    void setEnd(QString* value) { replaceOwned(m_end, value); }
    QString* getDuration() const { return m_duration; }
    void setDuration(QString* value) { replaceOwned(m_duration, value); }
    QString* getActualduration() const { return m_actualduration; }
    void setActualduration(QString* value) { replaceOwned(m_actualduration, value); }
    QString* getSignals() const { return m_signals; }
    void setSignals(QString* value) { replaceOwned(m_signals, value); }
    QString* getPatientFiscalcode() const { return m_patient_fiscalcode; }
    void setPatientFiscalcode(QString* value) { replaceOwned(m_patient_fiscalcode, value); }
    QString* getStatus() const { return m_status; }
    void setStatus(QString* value) { replaceOwned(m_status, value); }
    QString* getCalibration() const { return m_calibration; }
    void setCalibration(QString* value) { replaceOwned(m_calibration, value); }
    QString* getMedicId() const { return m_medic_id; }
    void setMedicId(QString* value) { replaceOwned(m_medic_id, value); }
    QString* getResults() const { return m_results; }
    void setResults(QString* value) { replaceOwned(m_results, value); }
    QString* getSleepStart() const { return m_sleep_start; }
    void setSleepStart(QString* value) { replaceOwned(m_sleep_start, value); }
    QString* getSleepEnd() const { return m_sleep_end; }
    void setSleepEnd(QString* value) { replaceOwned(m_sleep_end, value); }
    QString* getReport() const { return m_report; }
    void setReport(QString* value) { replaceOwned(m_report, value); }
    QString* getDataPath() const { return m_data_path; }
    void setDataPath(QString* value) { replaceOwned(m_data_path, value); }
    QString* getCreatedAt() const { return m_created_at; }
    void setCreatedAt(QString* value) { replaceOwned(m_created_at, value); }
    QString* getUpdatedAt() const { return m_updated_at; }
    void setUpdatedAt(QString* value) { replaceOwned(m_updated_at, value); }
    QString* getImei() const { return m_imei; }
    void setImei(QString* value) { replaceOwned(m_imei, value); }
    bool getEcgAnalysisDone() const { return m_ecg_analysis_done; }
    void setEcgAnalysisDone(bool value) { m_ecg_analysis_done = value; }
    bool getPsgAnalysisDone() const { return m_psg_analysis_done; }
    void setPsgAnalysisDone(bool value) { m_psg_analysis_done = value; }
    qint32 getLocalId() const { return m_local_id; }
    void setLocalId(qint32 value) { m_local_id = value; }

private:
    friend class SWGModel<SWGSessionPost>;
    static const SWGFields<SWGSessionPost>& fields();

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

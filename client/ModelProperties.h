/*
 * Holds the fields shared by the cloud's patient models and by its session models, as two class
 * templates that each derive from SWGModel<Model>, so one concrete model inherits one of them and
 * adds only its own extras. Every string property is a pointer that starts null and goes through
 * replaceOwned when set, while integer and boolean properties are plain values set by assignment.
 * The constructors are protected, so only a derived model can build one. The derived model's
 * property table reads the protected fields directly, which is why they are not private.
 */
#pragma once

#include "client/SWGModel.h"

#include <QString>

namespace Swagger {

// The properties a patient has both in the body sent to the cloud (SWGPatientFullPost) and as the
// cloud returns it (SWGPatientGet). Only a base of those models: each model lists these members in
// its own property table, which gives them their defaults and releases them. A single chain of
// bases keeps the model at the address of its SWGObject, which the untyped factories rely on.
template <typename Model>
class PatientProperties : public SWGModel<Model> {
public:
    // Returns the stored pointer itself, not a copy: it is null until a setter has run, so a
    // caller must check before dereferencing, and the model, not the caller, releases it.
    QString* getName() const { return m_name; }
    // Unlike the integer and boolean setters, each string setter hands the new pointer to
    // replaceOwned instead of assigning it, so the model takes the pointer over.
    void setName(QString* value) { replaceOwned(m_name, value); }
    QString* getSurname() const { return m_surname; }
    void setSurname(QString* value) { replaceOwned(m_surname, value); }
    QString* getPhone() const { return m_phone; }
    void setPhone(QString* value) { replaceOwned(m_phone, value); }
    QString* getEmail() const { return m_email; }
    void setEmail(QString* value) { replaceOwned(m_email, value); }
    QString* getBirthplace() const { return m_birthplace; }
    void setBirthplace(QString* value) { replaceOwned(m_birthplace, value); }
    QString* getBirthdate() const { return m_birthdate; }
    void setBirthdate(QString* value) { replaceOwned(m_birthdate, value); }
    QString* getFiscalcode() const { return m_fiscalcode; }
    void setFiscalcode(QString* value) { replaceOwned(m_fiscalcode, value); }
    QString* getGender() const { return m_gender; }
    void setGender(QString* value) { replaceOwned(m_gender, value); }
    // Integer and boolean properties have no unset state: 0 or false is both the default and a
    // value the cloud may send, so reading them cannot tell the two apart.
    qint32 getWeight() const { return m_weight; }
    void setWeight(qint32 value) { m_weight = value; }
    qint32 getHeight() const { return m_height; }
    void setHeight(qint32 value) { m_height = value; }
    QString* getAssociatedMedic() const { return m_associated_medic; }
    void setAssociatedMedic(QString* value) { replaceOwned(m_associated_medic, value); }
    bool getConsPers() const { return m_cons_pers; }
    void setConsPers(bool value) { m_cons_pers = value; }
    bool getConsSens() const { return m_cons_sens; }
    void setConsSens(bool value) { m_cons_sens = value; }
    QString* getPacemaker() const { return m_pacemaker; }
    void setPacemaker(QString* value) { replaceOwned(m_pacemaker, value); }
    QString* getNotes() const { return m_notes; }
    void setNotes(QString* value) { replaceOwned(m_notes, value); }

protected:
    // Protected, so PatientProperties<Model> cannot be built on its own; only a model that derives
    // from it can.
    PatientProperties() = default;

    // Null means "not set". The derived model's property table decides what gets written for a
    // null field.
    QString* m_name = nullptr;
    QString* m_surname = nullptr;
    QString* m_phone = nullptr;
    QString* m_email = nullptr;
    QString* m_birthplace = nullptr;
    QString* m_birthdate = nullptr;
    QString* m_fiscalcode = nullptr;
    QString* m_gender = nullptr;
    qint32 m_weight = 0;
    qint32 m_height = 0;
    QString* m_associated_medic = nullptr;
    bool m_cons_pers = false;
    bool m_cons_sens = false;
    QString* m_pacemaker = nullptr;
    // When createPatient fails, SWGDefaultApi puts the failure text in this field of a new
    // SWGPatientGet, so notes can hold an error message rather than a note.
    QString* m_notes = nullptr;
};

// The properties a session has both in the body sent to the cloud (SWGSessionPost) and as the
// cloud returns it (SWGSessionGet); the two differ only in how they name the patient. Only a base of
// those models: each model lists these members in its own property table, which gives them their
// defaults and releases them.
template <typename Model>
class SessionProperties : public SWGModel<Model> {
public:
    // A separate template from PatientProperties. Both declare getName and m_name, but a model
    // derives from only one of them, so the names never meet.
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
    // When createSession fails, SWGDefaultApi puts the failure text in this field of a new
    // SWGSessionGet.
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
    // The only integer property here; it defaults to 0 like any other unset integer.
    qint32 getLocalId() const { return m_local_id; }
    void setLocalId(qint32 value) { m_local_id = value; }

protected:
    // Protected for the same reason as in PatientProperties: only the session models build one.
    SessionProperties() = default;

    // Every string field starts null; the derived model's property table gives them their
    // defaults.
    QString* m_id = nullptr;
    QString* m_type = nullptr;
    QString* m_name = nullptr;
    QString* m_date = nullptr;
    QString* m_start = nullptr;
    QString* m_end = nullptr;
    QString* m_duration = nullptr;
    QString* m_actualduration = nullptr;
    QString* m_signals = nullptr;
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
    // The two analysis flags start false and stay false unless set or read from the cloud.
    bool m_ecg_analysis_done = false;
    bool m_psg_analysis_done = false;
    qint32 m_local_id = 0;
};

} // namespace Swagger

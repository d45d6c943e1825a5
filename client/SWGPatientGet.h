#pragma once

#include "client/SWGModel.h"

#include <QList>
#include <QString>

namespace Swagger {
// A patient as the cloud returns it: one element of the changed-patients list, or the
// patient just created. On a failed request "notes" carries the server's error body.
class SWGPatientGet : public SWGModel<SWGPatientGet> {
public:
    SWGPatientGet() { initFields(); }
    ~SWGPatientGet() override { releaseFields(); }

    QString* getId() const { return m_id; }
    void setId(QString* value) { replaceOwned(m_id, value); }
    QString* getProfileId() const { return m_profile_id; }
    void setProfileId(QString* value) { replaceOwned(m_profile_id, value); }
    QString* getName() const { return m_name; }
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
    QString* getCreatedAt() const { return m_created_at; }
    void setCreatedAt(QString* value) { replaceOwned(m_created_at, value); }
    QString* getUpdatedAt() const { return m_updated_at; }
    void setUpdatedAt(QString* value) { replaceOwned(m_updated_at, value); }

private:
    friend class SWGModel<SWGPatientGet>;
    static const SWGFields<SWGPatientGet>& fields();

    QString* m_id = nullptr;
    QString* m_profile_id = nullptr;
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
    QString* m_notes = nullptr;
    QString* m_created_at = nullptr;
    QString* m_updated_at = nullptr;
};

} // namespace Swagger

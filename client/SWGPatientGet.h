#pragma once

#include "client/SWGObject.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace Swagger {
// A patient as the cloud returns it: one element of the changed-patients list, or the
// patient just created. On a failed request "notes" carries the server's error body.
//
// Text and list properties are owned pointers: a getter hands out the stored pointer (the model
// keeps it), a setter takes ownership of the new one and deletes the one it replaces. A text read
// from a missing or null member is absent (null) and is then left out of toJsonObject().
class SWGPatientGet : public SWGObject {
public:
    SWGPatientGet();
    ~SWGPatientGet() override;

    QJsonObject* toJsonObject() override;
    SWGObject* parseJsonText(QString& json) override;
    void readJsonObject(QJsonObject& json) override;
    QString toJsonText() override;

    QString* getId() const { return m_id; }
    void setId(QString* value);
    QString* getProfileId() const { return m_profile_id; }
    void setProfileId(QString* value);
    QString* getName() const { return m_name; }
    void setName(QString* value);
    QString* getSurname() const { return m_surname; }
    void setSurname(QString* value);
    QString* getPhone() const { return m_phone; }
    void setPhone(QString* value);
    QString* getEmail() const { return m_email; }
    void setEmail(QString* value);
    QString* getBirthplace() const { return m_birthplace; }
    void setBirthplace(QString* value);
    QString* getBirthdate() const { return m_birthdate; }
    void setBirthdate(QString* value);
    QString* getFiscalcode() const { return m_fiscalcode; }
    void setFiscalcode(QString* value);
    QString* getGender() const { return m_gender; }
    void setGender(QString* value);
    qint32 getWeight() const { return m_weight; }
    void setWeight(qint32 value);
    qint32 getHeight() const { return m_height; }
    void setHeight(qint32 value);
    QString* getAssociatedMedic() const { return m_associated_medic; }
    void setAssociatedMedic(QString* value);
    bool getConsPers() const { return m_cons_pers; }
    void setConsPers(bool value);
    bool getConsSens() const { return m_cons_sens; }
    void setConsSens(bool value);
    QString* getPacemaker() const { return m_pacemaker; }
    void setPacemaker(QString* value);
    QString* getNotes() const { return m_notes; }
    void setNotes(QString* value);
    QString* getCreatedAt() const { return m_created_at; }
    void setCreatedAt(QString* value);
    QString* getUpdatedAt() const { return m_updated_at; }
    void setUpdatedAt(QString* value);

private:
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

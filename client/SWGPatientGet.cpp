#include "client/SWGPatientGet.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {

SWGPatientGet::SWGPatientGet() {
    m_id = new QString();
    m_profile_id = new QString();
    m_name = new QString();
    m_surname = new QString();
    m_phone = new QString();
    m_email = new QString();
    m_birthplace = new QString();
    m_birthdate = new QString();
    m_fiscalcode = new QString();
    m_gender = new QString();
    m_associated_medic = new QString();
    m_pacemaker = new QString();
    m_notes = new QString();
    m_created_at = new QString();
    m_updated_at = new QString();
}

SWGPatientGet::~SWGPatientGet() {
    delete m_id;
    delete m_profile_id;
    delete m_name;
    delete m_surname;
    delete m_phone;
    delete m_email;
    delete m_birthplace;
    delete m_birthdate;
    delete m_fiscalcode;
    delete m_gender;
    delete m_associated_medic;
    delete m_pacemaker;
    delete m_notes;
    delete m_created_at;
    delete m_updated_at;
}

QJsonObject* SWGPatientGet::toJsonObject() {
    auto* object = new QJsonObject();
    writeJsonValue(QStringLiteral("id"), m_id, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("profile_id"), m_profile_id, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("name"), m_name, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("surname"), m_surname, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("phone"), m_phone, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("email"), m_email, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("birthplace"), m_birthplace, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("birthdate"), m_birthdate, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("fiscalcode"), m_fiscalcode, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("gender"), m_gender, object, QStringLiteral("QString"));
    object->insert(QStringLiteral("weight"), m_weight);
    object->insert(QStringLiteral("height"), m_height);
    writeJsonValue(QStringLiteral("associated_medic"), m_associated_medic, object, QStringLiteral("QString"));
    object->insert(QStringLiteral("cons_pers"), m_cons_pers);
    object->insert(QStringLiteral("cons_sens"), m_cons_sens);
    writeJsonValue(QStringLiteral("pacemaker"), m_pacemaker, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("notes"), m_notes, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("created_at"), m_created_at, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("updated_at"), m_updated_at, object, QStringLiteral("QString"));
    return object;
}

SWGObject* SWGPatientGet::parseJsonText(QString& json) {
    readJsonText(json);
    return this;
}

void SWGPatientGet::readJsonObject(QJsonObject& json) {
    // The non-const lookup adds a null under a missing key, so a missing member reads as null.
    readJsonValue(&m_id, json[QStringLiteral("id")], QStringLiteral("QString"), QStringLiteral("QString"));
    readJsonValue(&m_profile_id, json[QStringLiteral("profile_id")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_name, json[QStringLiteral("name")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_surname, json[QStringLiteral("surname")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_phone, json[QStringLiteral("phone")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_email, json[QStringLiteral("email")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_birthplace, json[QStringLiteral("birthplace")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_birthdate, json[QStringLiteral("birthdate")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_fiscalcode, json[QStringLiteral("fiscalcode")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_gender, json[QStringLiteral("gender")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_weight, json[QStringLiteral("weight")], QStringLiteral("qint32"), QString());
    readJsonValue(&m_height, json[QStringLiteral("height")], QStringLiteral("qint32"), QString());
    readJsonValue(&m_associated_medic, json[QStringLiteral("associated_medic")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_cons_pers, json[QStringLiteral("cons_pers")], QStringLiteral("bool"), QString());
    readJsonValue(&m_cons_sens, json[QStringLiteral("cons_sens")], QStringLiteral("bool"), QString());
    readJsonValue(&m_pacemaker, json[QStringLiteral("pacemaker")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_notes, json[QStringLiteral("notes")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_created_at, json[QStringLiteral("created_at")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
    readJsonValue(&m_updated_at, json[QStringLiteral("updated_at")], QStringLiteral("QString"),
                  QStringLiteral("QString"));
}

QString SWGPatientGet::toJsonText() {
    return writeJsonText();
}

void SWGPatientGet::setId(QString* value) {
    if (m_id != value)
        delete m_id;
    m_id = value;
}

void SWGPatientGet::setProfileId(QString* value) {
    if (m_profile_id != value)
        delete m_profile_id;
    m_profile_id = value;
}

void SWGPatientGet::setName(QString* value) {
    if (m_name != value)
        delete m_name;
    m_name = value;
}

void SWGPatientGet::setSurname(QString* value) {
    if (m_surname != value)
        delete m_surname;
    m_surname = value;
}

void SWGPatientGet::setPhone(QString* value) {
    if (m_phone != value)
        delete m_phone;
    m_phone = value;
}

void SWGPatientGet::setEmail(QString* value) {
    if (m_email != value)
        delete m_email;
    m_email = value;
}

void SWGPatientGet::setBirthplace(QString* value) {
    if (m_birthplace != value)
        delete m_birthplace;
    m_birthplace = value;
}

void SWGPatientGet::setBirthdate(QString* value) {
    if (m_birthdate != value)
        delete m_birthdate;
    m_birthdate = value;
}

void SWGPatientGet::setFiscalcode(QString* value) {
    if (m_fiscalcode != value)
        delete m_fiscalcode;
    m_fiscalcode = value;
}

void SWGPatientGet::setGender(QString* value) {
    if (m_gender != value)
        delete m_gender;
    m_gender = value;
}

void SWGPatientGet::setWeight(qint32 value) {
    m_weight = value;
}

void SWGPatientGet::setHeight(qint32 value) {
    m_height = value;
}

void SWGPatientGet::setAssociatedMedic(QString* value) {
    if (m_associated_medic != value)
        delete m_associated_medic;
    m_associated_medic = value;
}

void SWGPatientGet::setConsPers(bool value) {
    m_cons_pers = value;
}

void SWGPatientGet::setConsSens(bool value) {
    m_cons_sens = value;
}

void SWGPatientGet::setPacemaker(QString* value) {
    if (m_pacemaker != value)
        delete m_pacemaker;
    m_pacemaker = value;
}

void SWGPatientGet::setNotes(QString* value) {
    if (m_notes != value)
        delete m_notes;
    m_notes = value;
}

void SWGPatientGet::setCreatedAt(QString* value) {
    if (m_created_at != value)
        delete m_created_at;
    m_created_at = value;
}

void SWGPatientGet::setUpdatedAt(QString* value) {
    if (m_updated_at != value)
        delete m_updated_at;
    m_updated_at = value;
}

} // namespace Swagger

#include "client/SWGPatientFullPost.h"

#include "client/SWGHelpers.h"

#include <QJsonArray>

namespace Swagger {

SWGPatientFullPost::SWGPatientFullPost() {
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
}

SWGPatientFullPost::~SWGPatientFullPost() {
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
}

QJsonObject* SWGPatientFullPost::toJsonObject() {
    auto* object = new QJsonObject();
    writeJsonValue(QStringLiteral("name"), m_name, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("surname"), m_surname, object, QStringLiteral("QString"));
    if (m_phone && !m_phone->isEmpty())
        writeJsonValue(QStringLiteral("phone"), m_phone, object, QStringLiteral("QString"));
    if (m_email && !m_email->isEmpty())
        writeJsonValue(QStringLiteral("email"), m_email, object, QStringLiteral("QString"));
    if (m_birthplace && !m_birthplace->isEmpty())
        writeJsonValue(QStringLiteral("birthplace"), m_birthplace, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("birthdate"), m_birthdate, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("fiscalcode"), m_fiscalcode, object, QStringLiteral("QString"));
    writeJsonValue(QStringLiteral("gender"), m_gender, object, QStringLiteral("QString"));
    object->insert(QStringLiteral("weight"), m_weight);
    object->insert(QStringLiteral("height"), m_height);
    if (m_associated_medic && !m_associated_medic->isEmpty())
        writeJsonValue(QStringLiteral("associated_medic"), m_associated_medic, object,
                       QStringLiteral("QString"));
    object->insert(QStringLiteral("cons_pers"), m_cons_pers);
    object->insert(QStringLiteral("cons_sens"), m_cons_sens);
    if (m_pacemaker && !m_pacemaker->isEmpty())
        writeJsonValue(QStringLiteral("pacemaker"), m_pacemaker, object, QStringLiteral("QString"));
    if (m_notes && !m_notes->isEmpty())
        writeJsonValue(QStringLiteral("notes"), m_notes, object, QStringLiteral("QString"));
    return object;
}

SWGObject* SWGPatientFullPost::parseJsonText(QString& json) {
    readJsonText(json);
    return this;
}

void SWGPatientFullPost::readJsonObject(QJsonObject& json) {
    // The non-const lookup adds a null under a missing key, so a missing member reads as null.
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
}

QString SWGPatientFullPost::toJsonText() {
    return writeJsonText();
}

void SWGPatientFullPost::setName(QString* value) {
    if (m_name != value)
        delete m_name;
    m_name = value;
}

void SWGPatientFullPost::setSurname(QString* value) {
    if (m_surname != value)
        delete m_surname;
    m_surname = value;
}

void SWGPatientFullPost::setPhone(QString* value) {
    if (m_phone != value)
        delete m_phone;
    m_phone = value;
}

void SWGPatientFullPost::setEmail(QString* value) {
    if (m_email != value)
        delete m_email;
    m_email = value;
}

void SWGPatientFullPost::setBirthplace(QString* value) {
    if (m_birthplace != value)
        delete m_birthplace;
    m_birthplace = value;
}

void SWGPatientFullPost::setBirthdate(QString* value) {
    if (m_birthdate != value)
        delete m_birthdate;
    m_birthdate = value;
}

void SWGPatientFullPost::setFiscalcode(QString* value) {
    if (m_fiscalcode != value)
        delete m_fiscalcode;
    m_fiscalcode = value;
}

void SWGPatientFullPost::setGender(QString* value) {
    if (m_gender != value)
        delete m_gender;
    m_gender = value;
}

void SWGPatientFullPost::setWeight(qint32 value) {
    m_weight = value;
}

void SWGPatientFullPost::setHeight(qint32 value) {
    m_height = value;
}

void SWGPatientFullPost::setAssociatedMedic(QString* value) {
    if (m_associated_medic != value)
        delete m_associated_medic;
    m_associated_medic = value;
}

void SWGPatientFullPost::setConsPers(bool value) {
    m_cons_pers = value;
}

void SWGPatientFullPost::setConsSens(bool value) {
    m_cons_sens = value;
}

void SWGPatientFullPost::setPacemaker(QString* value) {
    if (m_pacemaker != value)
        delete m_pacemaker;
    m_pacemaker = value;
}

void SWGPatientFullPost::setNotes(QString* value) {
    if (m_notes != value)
        delete m_notes;
    m_notes = value;
}

} // namespace Swagger

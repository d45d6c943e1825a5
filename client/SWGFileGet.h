#pragma once

#include "client/SWGObject.h"

#include <QJsonObject>
#include <QList>
#include <QString>

namespace Swagger {
// The reply of a raw-file upload; "current_type" repeats the type sent. On a failed request
// "session_id" carries the server's error body.
//
// Text and list properties are owned pointers: a getter hands out the stored pointer (the model
// keeps it), a setter takes ownership of the new one and deletes the one it replaces. A text read
// from a missing or null member is absent (null) and is then left out of toJsonObject().
class SWGFileGet : public SWGObject {
public:
    SWGFileGet();
    ~SWGFileGet() override;

    QJsonObject* toJsonObject() override;
    SWGObject* parseJsonText(QString& json) override;
    void readJsonObject(QJsonObject& json) override;
    QString toJsonText() override;

    QString* getSessionId() const { return m_session_id; }
    void setSessionId(QString* value);
    QList<QString*>* getTypeFile() const { return m_type_file; }
    void setTypeFile(QList<QString*>* value);
    QString* getCurrentType() const { return m_current_type; }
    void setCurrentType(QString* value);
    QString* getPatientFiscalcode() const { return m_patient_fiscalcode; }
    void setPatientFiscalcode(QString* value);

private:
    QString* m_session_id = nullptr;
    QList<QString*>* m_type_file = nullptr;
    QString* m_current_type = nullptr;
    QString* m_patient_fiscalcode = nullptr;
};

} // namespace Swagger

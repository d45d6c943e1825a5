#pragma once

#include "client/SWGModel.h"

#include <QList>
#include <QString>

namespace Swagger {
// The reply of a raw-file upload; "current_type" repeats the type sent. On a failed request
// "session_id" carries the server's error body.
class SWGFileGet : public SWGModel<SWGFileGet> {
public:
    SWGFileGet() { initFields(); }
    ~SWGFileGet() override { releaseFields(); }

    QString* getSessionId() const { return m_session_id; }
    void setSessionId(QString* value) { replaceOwned(m_session_id, value); }
    QList<QString*>* getTypeFile() const { return m_type_file; }
    void setTypeFile(QList<QString*>* value) { replaceOwned(m_type_file, value); }
    QString* getCurrentType() const { return m_current_type; }
    void setCurrentType(QString* value) { replaceOwned(m_current_type, value); }
    QString* getPatientFiscalcode() const { return m_patient_fiscalcode; }
    void setPatientFiscalcode(QString* value) { replaceOwned(m_patient_fiscalcode, value); }

private:
    friend class SWGModel<SWGFileGet>;
    static const SWGFields<SWGFileGet>& fields();

    QString* m_session_id = nullptr;
    QList<QString*>* m_type_file = nullptr;
    QString* m_current_type = nullptr;
    QString* m_patient_fiscalcode = nullptr;
};

} // namespace Swagger

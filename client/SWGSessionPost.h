#pragma once

#include "client/ModelProperties.h"

#include <QString>

namespace Swagger {
// The session body sent to the cloud. It reads every member a session can have but writes
// only the twelve the cloud accepts on creation.
class SWGSessionPost : public SessionProperties<SWGSessionPost> {
public:
    SWGSessionPost() { initFields(); }
    ~SWGSessionPost() override { releaseFields(); }

    QString* getPatientFiscalcode() const { return m_patient_fiscalcode; }
    void setPatientFiscalcode(QString* value) { replaceOwned(m_patient_fiscalcode, value); }

private:
    friend class SWGModel<SWGSessionPost>;
    static const SWGFields<SWGSessionPost>& fields();

    QString* m_patient_fiscalcode = nullptr;
};

} // namespace Swagger

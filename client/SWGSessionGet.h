#pragma once

#include "client/ModelProperties.h"

#include <QString>

namespace Swagger {
// A session as the cloud returns it after creating it. On a failed request "report" carries
// the server's error body.
class SWGSessionGet : public SessionProperties<SWGSessionGet> {
public:
    SWGSessionGet() { initFields(); }
    ~SWGSessionGet() override { releaseFields(); }

    QString* getPatientId() const { return m_patient_id; }
    void setPatientId(QString* value) { replaceOwned(m_patient_id, value); }

private:
    friend class SWGModel<SWGSessionGet>;
    static const SWGFields<SWGSessionGet>& fields();

    QString* m_patient_id = nullptr;
};

} // namespace Swagger

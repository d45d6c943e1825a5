#pragma once

#include "client/ModelProperties.h"

#include <QString>

namespace Swagger {
// A patient as the cloud returns it: one element of the changed-patients list, or the
// patient just created. On a failed request "notes" carries the server's error body.
class SWGPatientGet : public PatientProperties<SWGPatientGet> {
public:
    SWGPatientGet() { initFields(); }
    ~SWGPatientGet() override { releaseFields(); }

    QString* getId() const { return m_id; }
    void setId(QString* value) { replaceOwned(m_id, value); }
    QString* getProfileId() const { return m_profile_id; }
    void setProfileId(QString* value) { replaceOwned(m_profile_id, value); }
    QString* getCreatedAt() const { return m_created_at; }
    void setCreatedAt(QString* value) { replaceOwned(m_created_at, value); }
    QString* getUpdatedAt() const { return m_updated_at; }
    void setUpdatedAt(QString* value) { replaceOwned(m_updated_at, value); }

private:
    friend class SWGModel<SWGPatientGet>;
    static const SWGFields<SWGPatientGet>& fields();

    QString* m_id = nullptr;
    QString* m_profile_id = nullptr;
    QString* m_created_at = nullptr;
    QString* m_updated_at = nullptr;
};

} // namespace Swagger

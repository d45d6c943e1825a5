#pragma once

#include "client/ModelProperties.h"

#include <QString>

namespace Swagger {
// The patient body sent to the cloud when a local patient is created there.
class SWGPatientFullPost : public PatientProperties<SWGPatientFullPost> {
public:
    SWGPatientFullPost() { initFields(); }
    ~SWGPatientFullPost() override { releaseFields(); }

private:
    friend class SWGModel<SWGPatientFullPost>;
    static const SWGFields<SWGPatientFullPost>& fields();
};

} // namespace Swagger

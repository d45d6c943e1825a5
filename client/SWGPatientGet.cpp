/*
 * Lists the nineteen properties of a patient as the cloud returns it, all under the default Always
 * rule, so toJsonObject writes back every present text and every number or flag. Reading fills
 * each property from its key; a key missing from the reply reads as JSON null, leaving a text
 * absent.
 */
#include "client/SWGPatientGet.h"

namespace Swagger {

const SWGFields<SWGPatientGet>& SWGPatientGet::fields() {
    static const SWGFields<SWGPatientGet> table{
        {"id", &SWGPatientGet::m_id},
        {"profile_id", &SWGPatientGet::m_profile_id},
        {"name", &SWGPatientGet::m_name},
        {"surname", &SWGPatientGet::m_surname},
        {"phone", &SWGPatientGet::m_phone},
        {"email", &SWGPatientGet::m_email},
        {"birthplace", &SWGPatientGet::m_birthplace},
        {"birthdate", &SWGPatientGet::m_birthdate},
        {"fiscalcode", &SWGPatientGet::m_fiscalcode},
        {"gender", &SWGPatientGet::m_gender},
        {"weight", &SWGPatientGet::m_weight},
        {"height", &SWGPatientGet::m_height},
        {"associated_medic", &SWGPatientGet::m_associated_medic},
        {"cons_pers", &SWGPatientGet::m_cons_pers},
        {"cons_sens", &SWGPatientGet::m_cons_sens},
        {"pacemaker", &SWGPatientGet::m_pacemaker},
        {"notes", &SWGPatientGet::m_notes},
        {"created_at", &SWGPatientGet::m_created_at},
        {"updated_at", &SWGPatientGet::m_updated_at},
    };
    return table;
}

} // namespace Swagger

/*
 * Lists the fifteen properties of the patient body sent to the cloud, in the order toJsonObject
 * writes them. Entries marked IfNonEmpty are left out while they hold an absent or empty text; the
 * others are sent as they stand, an empty text as "", while an absent text is never written.
 */
#include "client/SWGPatientFullPost.h"

namespace Swagger {

const SWGFields<SWGPatientFullPost>& SWGPatientFullPost::fields() {
    static const SWGFields<SWGPatientFullPost> table{
        {"name", &SWGPatientFullPost::m_name},
        {"surname", &SWGPatientFullPost::m_surname},
        {"phone", &SWGPatientFullPost::m_phone, SWGWrite::IfNonEmpty},
        {"email", &SWGPatientFullPost::m_email, SWGWrite::IfNonEmpty},
        {"birthplace", &SWGPatientFullPost::m_birthplace, SWGWrite::IfNonEmpty},
        {"birthdate", &SWGPatientFullPost::m_birthdate},
        {"fiscalcode", &SWGPatientFullPost::m_fiscalcode},
        {"gender", &SWGPatientFullPost::m_gender},
        {"weight", &SWGPatientFullPost::m_weight},
        {"height", &SWGPatientFullPost::m_height},
        {"associated_medic", &SWGPatientFullPost::m_associated_medic, SWGWrite::IfNonEmpty},
        {"cons_pers", &SWGPatientFullPost::m_cons_pers},
        {"cons_sens", &SWGPatientFullPost::m_cons_sens},
        {"pacemaker", &SWGPatientFullPost::m_pacemaker, SWGWrite::IfNonEmpty},
        {"notes", &SWGPatientFullPost::m_notes, SWGWrite::IfNonEmpty},
    };
    return table;
}

} // namespace Swagger

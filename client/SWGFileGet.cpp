/*
 * Lists the four properties of an upload reply; the shared model code initialises, releases, reads
 * and writes them through this table.
 */
#include "client/SWGFileGet.h"

namespace Swagger {

const SWGFields<SWGFileGet>& SWGFileGet::fields() {
    static const SWGFields<SWGFileGet> table{
        {"session_id", &SWGFileGet::m_session_id},
        {"type_file", &SWGFileGet::m_type_file},
        {"current_type", &SWGFileGet::m_current_type},
        {"patient_fiscalcode", &SWGFileGet::m_patient_fiscalcode},
    };
    return table;
}

} // namespace Swagger

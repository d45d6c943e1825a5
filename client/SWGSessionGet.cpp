/*
 * Lists the twenty-four properties of a session as the cloud returns it, in the order the model's
 * constructor, destructor and JSON conversions visit them. Every entry keeps the Always rule, so
 * each present property is written back; a key absent from a reply reads as JSON null.
 */
#include "client/SWGSessionGet.h"

namespace Swagger {

const SWGFields<SWGSessionGet>& SWGSessionGet::fields() {
    // A function-local static: the table is built once, on first use, and then shared by every
    // instance.
    static const SWGFields<SWGSessionGet> table{
        {"id", &SWGSessionGet::m_id},
        {"type", &SWGSessionGet::m_type},
        {"name", &SWGSessionGet::m_name},
        {"date", &SWGSessionGet::m_date},
        {"start", &SWGSessionGet::m_start},
        {"end", &SWGSessionGet::m_end},
        {"duration", &SWGSessionGet::m_duration},
        {"actualduration", &SWGSessionGet::m_actualduration},
        {"signals", &SWGSessionGet::m_signals},
        {"patient_id", &SWGSessionGet::m_patient_id},
        {"status", &SWGSessionGet::m_status},
        {"calibration", &SWGSessionGet::m_calibration},
        {"medic_id", &SWGSessionGet::m_medic_id},
        {"results", &SWGSessionGet::m_results},
        {"sleep_start", &SWGSessionGet::m_sleep_start},
        {"sleep_end", &SWGSessionGet::m_sleep_end},
        {"report", &SWGSessionGet::m_report},
        {"data_path", &SWGSessionGet::m_data_path},
        {"created_at", &SWGSessionGet::m_created_at},
        {"updated_at", &SWGSessionGet::m_updated_at},
        {"imei", &SWGSessionGet::m_imei},
        {"ecg_analysis_done", &SWGSessionGet::m_ecg_analysis_done},
        {"psg_analysis_done", &SWGSessionGet::m_psg_analysis_done},
        {"local_id", &SWGSessionGet::m_local_id},
    };
    return table;
}

} // namespace Swagger

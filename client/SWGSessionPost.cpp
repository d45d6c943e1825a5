/*
 * Gives the session body its field table, which maps each JSON key a session can carry to the
 * member that holds it. The table lists 24 keys. Twelve carry no write mode. Five are marked
 * IfNonEmpty, and Never marks the rest, such as "duration", "results", "report" and the
 * timestamps. Those keys are taken from a reply but kept out of the body that is sent.
 */
#include "client/SWGSessionPost.h"

namespace Swagger {

const SWGFields<SWGSessionPost>& SWGSessionPost::fields() {
    // A function-local static is built on the first call, and the language makes that
    // initialisation thread-safe. Each later call returns the same table, so its entries live for
    // the whole program and are never rebuilt per object.
    static const SWGFields<SWGSessionPost> table{
        {"id", &SWGSessionPost::m_id},
        {"type", &SWGSessionPost::m_type},
        {"name", &SWGSessionPost::m_name, SWGWrite::IfNonEmpty},
        {"date", &SWGSessionPost::m_date},
        {"start", &SWGSessionPost::m_start},
        {"end", &SWGSessionPost::m_end, SWGWrite::IfNonEmpty},
        {"duration", &SWGSessionPost::m_duration, SWGWrite::Never},
        {"actualduration", &SWGSessionPost::m_actualduration, SWGWrite::Never},
        {"signals", &SWGSessionPost::m_signals, SWGWrite::Never},
        {"patient_fiscalcode", &SWGSessionPost::m_patient_fiscalcode},
        {"status", &SWGSessionPost::m_status, SWGWrite::IfNonEmpty},
        {"calibration", &SWGSessionPost::m_calibration, SWGWrite::IfNonEmpty},
        {"medic_id", &SWGSessionPost::m_medic_id},
        {"results", &SWGSessionPost::m_results, SWGWrite::Never},
        {"sleep_start", &SWGSessionPost::m_sleep_start, SWGWrite::Never},
        {"sleep_end", &SWGSessionPost::m_sleep_end, SWGWrite::Never},
        {"report", &SWGSessionPost::m_report, SWGWrite::Never},
        {"data_path", &SWGSessionPost::m_data_path, SWGWrite::Never},
        {"created_at", &SWGSessionPost::m_created_at, SWGWrite::Never},
        {"updated_at", &SWGSessionPost::m_updated_at, SWGWrite::Never},
        {"imei", &SWGSessionPost::m_imei, SWGWrite::IfNonEmpty},
        {"ecg_analysis_done", &SWGSessionPost::m_ecg_analysis_done, SWGWrite::Never},
        {"psg_analysis_done", &SWGSessionPost::m_psg_analysis_done, SWGWrite::Never},
        {"local_id", &SWGSessionPost::m_local_id},
    };
    // The reference stays valid after return because it points at the static table, not at a
    // temporary.
    return table;
}

} // namespace Swagger

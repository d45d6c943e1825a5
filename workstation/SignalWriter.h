#pragma once

#include <QString>
#include <cstdint>

namespace Workstation {

// A small deterministic generator: the same seed gives the same sequence on every platform and
// standard library, which std::mt19937 with std::*_distribution does not promise.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next();
    double uniform(); // [0, 1)
    double uniform(double low, double high);
    int integer(int low, int high); // both ends included
    double normal(double mean, double sd);
    bool chance(double probability) { return uniform() < probability; }

private:
    std::uint64_t m_state;
    bool m_hasSpare = false;
    double m_spare = 0.0;
};

// What one recording looks like; every file of a session folder is derived from it so that the
// signals agree with each other (pulse file and ECG share the heart rate, the log names the
// device and the recording times).
struct Recording {
    qint64 startUtc = 0;      // seconds since the epoch
    int seconds = 60;         // recording length
    double heartRate = 70.0;  // beats per minute at rest
    double breathRate = 14.0; // breaths per minute
    QString deviceSerial;
    QString patientFiscalCode;
    std::uint64_t seed = 1;
};

// Writes the raw signal files the recorder leaves in a session folder. Sizes grow linearly with
// the recording length (ECG at 250 Hz, breathing at 25 Hz, inertial at 50 Hz, oximetry at 1 Hz).
// Each function returns false, with a message in *error, when the file cannot be written.
bool writeEcg(const QString& path, const Recording& recording, QString* error);
bool writeBreath(const QString& path, const Recording& recording, QString* error);
bool writeImu(const QString& path, const Recording& recording, QString* error);
bool writeLog(const QString& path, const Recording& recording, bool withOximetry, QString* error);
bool writeSpo2(const QString& path, const Recording& recording, QString* error);
bool writePulse(const QString& path, const Recording& recording, QString* error);

} // namespace Workstation

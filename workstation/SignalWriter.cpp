/*
 * Generates the synthetic raw signal files of one recording. Each writer builds its own Random
 * from the recording's seed XORed with a constant of its own, so each file comes out the same on
 * every run and does not depend on the order the writers are called in. Rows are formatted into a
 * Text buffer and written with one save. The ECG is a sum of beat waveforms placed at R peak
 * times; breathing, inertial, oximetry and pulse follow slow sine drifts plus normal noise, and
 * the log gets lines every ten seconds.
 */
#include "workstation/SignalWriter.h"

#include <QDateTime>
#include <QFile>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace Workstation {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Text is built in memory and written in one go: the biggest file (a long ECG) is a few tens of
// megabytes at most, and one write keeps the tool fast on slow disks.
class Text {
public:
    // The reservation is only a size hint: callers pass bytes per row times rows plus header room,
    // and the string still grows past it if the estimate is low.
    explicit Text(std::size_t reserve) { m_data.reserve(reserve); }
    Text& operator<<(const char* text) {
        m_data.append(text);
        return *this;
    }
    Text& operator<<(const QString& text) {
        // toStdString converts to UTF-8, so non-ASCII serials or codes are written as UTF-8 bytes.
        m_data.append(text.toStdString());
        return *this;
    }
    Text& operator<<(long long value) {
        // The longest long long is 20 characters with its sign, so 24 bytes always suffice;
        // result.ptr marks the end of the written digits.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        m_data.append(buffer, result.ptr);
        return *this;
    }
    // Without this overload an int argument would be ambiguous between the long long and char
    // overloads.
    Text& operator<<(int value) { return *this << static_cast<long long>(value); }
    Text& operator<<(char c) {
        m_data.push_back(c);
        return *this;
    }
    // Truncate drops any old content, and a short write counts as a failure just like a failed
    // open; error may be null.
    bool save(const QString& path, QString* error) const {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(m_data.data(), static_cast<qint64>(m_data.size())) !=
                static_cast<qint64>(m_data.size())) {
            if (error)
                *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    }

private:
    std::string m_data;
};

long long roundToLong(double value) {
    // llround rounds halves away from zero, so -2.5 becomes -3 and 2.5 becomes 3.
    return static_cast<long long>(std::llround(value));
}

// extraMs is added after the seconds are converted, so isoTime(0, 5) gives "1970-01-01
// 00:00:00.005".
QString isoTime(qint64 utcSeconds, int extraMs = 0) {
    return QDateTime::fromMSecsSinceEpoch(utcSeconds * 1000 + extraMs, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

// Writes a line such as "# ECG | device X | patient Y | start ... UTC | 250 Hz", followed by the
// column names line.
void header(Text& out, const char* kind, const Recording& r, int rateHz, const char* columns) {
    out << "# " << kind << " | device " << r.deviceSerial << " | patient " << r.patientFiscalCode
        << " | start " << isoTime(r.startUtc) << " UTC | " << rateHz << " Hz\n"
        << columns << '\n';
}

// Times of the R peaks over the recording: a slowly drifting heart rate with beat-to-beat
// variability, as a resting patient shows.
std::vector<double> rPeaks(const Recording& r, Random& rng) {
    std::vector<double> peaks;
    // The first peak falls between 0.1 and 0.6 s, and peaks continue one second past the end so
    // the last samples still have a following beat.
    double t = rng.uniform(0.1, 0.6);
    const double duration = r.seconds + 1.0;
    while (t < duration) {
        peaks.push_back(t);
        const double drift = 4.0 * std::sin(2 * kPi * t / 90.0);
        // The 40 bpm floor keeps every interval at most 1.5 s. With heartRate 70 and no drift or
        // noise, t advances 60/70 ≈ 0.857 s.
        const double rate = std::max(40.0, r.heartRate + drift + rng.normal(0.0, 1.5));
        t += 60.0 / rate;
    }
    return peaks;
}

double gaussian(double t, double centre, double width, double amplitude) {
    // width acts as the standard deviation in seconds.
    const double d = (t - centre) / width;
    return amplitude * std::exp(-0.5 * d * d);
}

// One heartbeat in millivolts, lead II, as a sum of P, Q, R, S and T waves around its R peak.
double beat(double sinceR) {
    // P at -200 ms, Q at -30 ms, R at the peak with 1.25 mV, S at +30 ms and T at +300 ms.
    return gaussian(sinceR, -0.20, 0.025, 0.15) + gaussian(sinceR, -0.03, 0.010, -0.12) +
           gaussian(sinceR, 0.0, 0.011, 1.25) + gaussian(sinceR, 0.03, 0.010, -0.28) +
           gaussian(sinceR, 0.30, 0.060, 0.35);
}

} // namespace

std::uint64_t Random::next() {
    // splitmix64
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double Random::uniform() {
    // The top 53 bits scaled by 2^-53 give an exactly representable value in [0, 1).
    return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0);
}

double Random::uniform(double low, double high) {
    return low + (high - low) * uniform();
}

int Random::integer(int low, int high) {
    // The span is computed in 64 bits so high - low + 1 cannot overflow int; integer(88, 100)
    // takes next() % 13 and adds 88.
    const auto span = static_cast<std::uint64_t>(static_cast<long long>(high) - low + 1);
    return low + static_cast<int>(next() % span);
}

double Random::normal(double mean, double sd) {
    // Box-Muller yields two values per pair of uniforms; the second is cached here, so every other
    // call consumes no random numbers.
    if (m_hasSpare) {
        m_hasSpare = false;
        return mean + sd * m_spare;
    }
    double u = 0.0;
    // u must be above zero because log(0) is infinite.
    do {
        u = uniform();
    } while (u <= 0.0);
    const double v = uniform();
    const double radius = std::sqrt(-2.0 * std::log(u));
    m_spare = radius * std::sin(2 * kPi * v);
    m_hasSpare = true;
    return mean + sd * radius * std::cos(2 * kPi * v);
}

bool writeEcg(const QString& path, const Recording& r, QString* error) {
    constexpr int rate = 250;
    Random rng(r.seed ^ 0xEC6ull);
    const std::vector<double> peaks = rPeaks(r, rng);
    // Fractional seconds do not exist here: the default 60 s gives 15000 rows.
    const long long samples = static_cast<long long>(r.seconds) * rate;
    Text out(static_cast<std::size_t>(samples) * 24 + 256);
    header(out, "ECG", r, rate, "t_ms,I_uV,II_uV,III_uV");
    std::size_t next = 0;
    for (long long i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // Peaks are ascending, so next only moves forward, to the last peak at or before t.
        while (next + 1 < peaks.size() && peaks[next + 1] <= t)
            ++next;
        double lead2 = 0.0;
        // The previous, current and next beats are summed so the next P wave (200 ms early) and
        // the previous T wave (300 ms late) both show.
        for (std::size_t k = next > 0 ? next - 1 : 0; k < std::min(peaks.size(), next + 2); ++k)
            lead2 += beat(t - peaks[k]);
        // Adds 0.22 Hz baseline wander and measurement noise.
        lead2 += 0.06 * std::sin(2 * kPi * 0.22 * t) + rng.normal(0.0, 0.012);
        const double lead1 = 0.55 * lead2 + rng.normal(0.0, 0.01);
        // Lead III is II minus I, so the three leads stay consistent.
        const double lead3 = lead2 - lead1;
        // Millivolts become microvolts; time uses integer division, so sample 3 is at 12 ms.
        out << static_cast<long long>(i * 1000 / rate) << ',' << roundToLong(lead1 * 1000) << ','
            << roundToLong(lead2 * 1000) << ',' << roundToLong(lead3 * 1000) << '\n';
    }
    return out.save(path, error);
}

bool writeBreath(const QString& path, const Recording& r, QString* error) {
    constexpr int rate = 25;
    Random rng(r.seed ^ 0xB4EAull);
    const long long samples = static_cast<long long>(r.seconds) * rate;
    Text out(static_cast<std::size_t>(samples) * 20 + 256);
    header(out, "BREATH", r, rate, "t_ms,thorax,abdomen");
    double phase = rng.uniform(0.0, 2 * kPi);
    for (long long i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double rateNow = r.breathRate + 1.5 * std::sin(2 * kPi * t / 120.0);
        // The phase accumulates the instantaneous rate so rate changes never make the waveform
        // jump; at 14 per minute each sample adds 2π·14/60/25 radians.
        phase += 2 * kPi * (rateNow / 60.0) / rate;
        const double depth = 1.0 + 0.15 * std::sin(2 * kPi * t / 45.0);
        const double thorax = 2048 + 600 * depth * std::sin(phase) + rng.normal(0.0, 12.0);
        // Both belts are centred on 2048; the abdomen is smaller and lags the thorax by 0.35
        // radians.
        const double abdomen = 2048 + 450 * depth * std::sin(phase - 0.35) + rng.normal(0.0, 12.0);
        out << static_cast<long long>(i * 1000 / rate) << ',' << roundToLong(thorax) << ','
            << roundToLong(abdomen) << '\n';
    }
    return out.save(path, error);
}

bool writeImu(const QString& path, const Recording& r, QString* error) {
    constexpr int rate = 50;
    Random rng(r.seed ^ 0x1A0ull);
    const long long samples = static_cast<long long>(r.seconds) * rate;
    Text out(static_cast<std::size_t>(samples) * 40 + 256);
    header(out, "IMU", r, rate, "t_ms,ax_mg,ay_mg,az_mg,gx_mdps,gy_mdps,gz_mdps");
    // Posture as the angle of the trunk from vertical; it changes now and then.
    double tilt = rng.uniform(0.0, 0.3);
    double target = tilt;
    for (long long i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        // A chance of 1/(50·40) per sample gives on average one posture change every 40 seconds,
        // to either upright or nearly lying.
        if (rng.chance(1.0 / (rate * 40.0)))
            target = rng.chance(0.5) ? rng.uniform(0.0, 0.3) : rng.uniform(1.3, 1.6);
        // Tilt closes 5% of the remaining gap each sample, an exponential approach to the target.
        const double step = (target - tilt) * 0.05;
        tilt += step;
        const double breathing = 8.0 * std::sin(2 * kPi * (r.breathRate / 60.0) * t);
        const double ax = 1000 * std::sin(tilt) + rng.normal(0.0, 6.0);
        const double ay = breathing + rng.normal(0.0, 6.0);
        const double az = 1000 * std::cos(tilt) + rng.normal(0.0, 6.0);
        // step·rate is the tilt rate in radians per second; 57295.8 converts it to millidegrees
        // per second.
        const double gx = step * rate * 57295.8 + rng.normal(0.0, 150.0);
        out << static_cast<long long>(i * 1000 / rate) << ',' << roundToLong(ax) << ',' << roundToLong(ay)
            << ',' << roundToLong(az) << ',' << roundToLong(gx) << ',' << roundToLong(rng.normal(0.0, 150.0))
            << ',' << roundToLong(rng.normal(0.0, 150.0)) << '\n';
    }
    return out.save(path, error);
}

bool writeLog(const QString& path, const Recording& r, bool withOximetry, QString* error) {
    Random rng(r.seed ^ 0x106ull);
    Text out(static_cast<std::size_t>(r.seconds) * 8 + 1024);
    auto line = [&](int second, int ms, const char* level, const QString& text) {
        out << isoTime(r.startUtc + second, ms) << ' ' << level << ' ' << text << '\n';
    };
    line(0, 3, "INFO ", QStringLiteral("device %1 firmware 2.4.1 recording started").arg(r.deviceSerial));
    line(0, 5, "INFO ", QStringLiteral("patient %1").arg(r.patientFiscalCode));
    line(0, 9, "INFO ",
         QStringLiteral("channels ecg=250Hz breath=25Hz imu=50Hz%1")
             .arg(withOximetry ? QStringLiteral(" spo2=1Hz pulse=1Hz") : QString()));
    int battery = rng.integer(88, 100);
    // Lines come every 10 s from 10 s up to but not including the end; the 1–3 ms offsets keep
    // lines of one second in order.
    for (int s = 10; s < r.seconds; s += 10) {
        const int ms = rng.integer(0, 900);
        // The battery loses one percent every 600 s and never drops below 5.
        if (s % 600 == 0 && battery > 5)
            --battery;
        if (s % 60 == 0)
            line(s, ms, "INFO ", QStringLiteral("battery %1%").arg(battery));
        line(s, ms + 1, "INFO ",
             QStringLiteral("signal quality ecg=%1 breath=OK imu=OK")
                 .arg(rng.chance(0.9) ? QStringLiteral("OK") : QStringLiteral("NOISY")));
        if (rng.chance(0.02))
            line(s, ms + 2, "WARN ", QStringLiteral("lead V%1 impedance high").arg(rng.integer(1, 3)));
        if (rng.chance(0.01))
            line(s, ms + 3, "INFO ", QStringLiteral("patient event button pressed"));
    }
    line(r.seconds, 0, "INFO ", QStringLiteral("recording stopped after %1 s").arg(r.seconds));
    return out.save(path, error);
}

bool writeSpo2(const QString& path, const Recording& r, QString* error) {
    Random rng(r.seed ^ 0x5902ull);
    Text out(static_cast<std::size_t>(r.seconds) * 12 + 256);
    header(out, "SPO2", r, 1, "t_ms,spo2_pct");
    double level = rng.uniform(95.5, 98.5);
    int dip = 0;
    for (int s = 0; s < r.seconds; ++s) {
        // A dip starts with a 1% chance per second when none is running, lasts 10–25 seconds and
        // lowers the reading by 4 points.
        if (dip == 0 && rng.chance(0.01))
            dip = rng.integer(10, 25);
        const double value = level - (dip > 0 ? 4.0 : 0.0) + rng.normal(0.0, 0.4);
        if (dip > 0)
            --dip;
        // Readings are capped at 100 percent.
        out << static_cast<long long>(s) * 1000 << ',' << roundToLong(std::min(100.0, value)) << '\n';
    }
    return out.save(path, error);
}

bool writePulse(const QString& path, const Recording& r, QString* error) {
    Random rng(r.seed ^ 0x9015ull);
    Text out(static_cast<std::size_t>(r.seconds) * 12 + 256);
    header(out, "PULSE", r, 1, "t_ms,bpm");
    for (int s = 0; s < r.seconds; ++s) {
        // The same 90 s drift as the R peaks, so the pulse follows the ECG's rate trend, with its
        // own noise.
        const double drift = 4.0 * std::sin(2 * kPi * s / 90.0);
        out << static_cast<long long>(s) * 1000 << ','
            << roundToLong(r.heartRate + drift + rng.normal(0.0, 1.0)) << '\n';
    }
    return out.save(path, error);
}

} // namespace Workstation

/*
 * Generates a complete synthetic workstation on disk from an Options value. validate() screens the
 * counts first. build() then creates an SQLite database from the built-in schema and fills users,
 * patients and sessions inside one transaction. It writes a raw-data folder of signal files for
 * each finished session, and last it writes two INI settings files. All names, codes and signal
 * parameters are drawn in a fixed order from one Random seeded with o.seed, while timestamps
 * follow the current clock. The Database helper owns the connection and keeps the last SQLite
 * message for error(). The fiscal-code helpers turn each generated person into the unique key that
 * sessions refer to.
 */
#include "workstation/WorkstationBuilder.h"

#include "workstation/SignalWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <functional>
#include <memory>
#include <sqlite3.h>

namespace Workstation {

namespace {

const char* const kOrganisation = "R.A.R.U.Dodaridevaz";

// The male flag only matters for patients; users are always built with it true and their names are
// drawn independently of it.
struct Person {
    QString name;
    QString surname;
    bool male = true;
};

// The code is appended verbatim as the last four characters before the check character, so every
// entry must hold exactly four characters.
struct Place {
    const char* name;
    const char* code; // cadastral code, part of the fiscal code
};

const char* const kMaleNames[] = {"Marco",    "Giuseppe", "Luca",   "Andrea",  "Francesco", "Alessandro",
                                  "Matteo",   "Lorenzo",  "Davide", "Stefano", "Paolo",     "Roberto",
                                  "Giovanni", "Antonio",  "Nicola", "Simone"};
const char* const kFemaleNames[] = {"Giulia",    "Francesca", "Chiara",  "Sara",  "Martina", "Elena",
                                    "Valentina", "Alessia",   "Anna",    "Laura", "Silvia",  "Paola",
                                    "Federica",  "Maria",     "Roberta", "Ilaria"};
const char* const kSurnames[] = {
    "Rossi",    "Russo",  "Ferrari",  "Esposito", "Bianchi",  "Romano",  "Colombo", "Ricci",
    "Marino",   "Greco",  "Bruno",    "Gallo",    "Conti",    "De Luca", "Mancini", "Costa",
    "Giordano", "Rizzo",  "Lombardi", "Moretti",  "Barbieri", "Fontana", "Santoro", "Mariani",
    "Rinaldi",  "Caruso", "Ferrara",  "Galli",    "Martini",  "Leone",   "Longo",   "Gentile"};
const Place kPlaces[] = {{"Roma", "H501"},    {"Milano", "F205"},  {"Napoli", "F839"},  {"Torino", "L219"},
                         {"Palermo", "G273"}, {"Genova", "D969"},  {"Bologna", "A944"}, {"Firenze", "D612"},
                         {"Bari", "A662"},    {"Catania", "C351"}, {"Venezia", "L736"}, {"Verona", "L781"}};
const char* const kNotes[] = {"Ipertensione in terapia", "Palpitazioni notturne",
                              "Sospetta apnea notturna", "Controllo post-operatorio",
                              "Sincope in anamnesi",     "Fibrillazione atriale parossistica"};
const char* const kPacemakers[] = {"Medtronic Azure XT DR", "Biotronik Edora 8 DR-T",
                                   "Boston Scientific Accolade"};

// Draws an index from 0 to N-1 inclusive, with N deduced from the array, so entries can be added
// to any table without touching a count.
template <typename T, std::size_t N>
const T& pick(Random& rng, const T (&items)[N]) {
    return items[static_cast<std::size_t>(rng.integer(0, static_cast<int>(N) - 1))];
}

// Only uppercase vowels match, so callers pass text already run through letters().
bool isVowel(QChar c) {
    return QStringLiteral("AEIOU").contains(c);
}

// Uppercases and keeps only A to Z, so spaces, apostrophes and accented letters vanish: "De Luca"
// becomes "DELUCA".
QString letters(const QString& text) {
    QString out;
    for (const QChar c : text.toUpper())
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            out += c;
    return out;
}

// For example, "Rossi" gives consonants RSS and vowels OI, hence "RSSOIXXX". The XXX padding
// guarantees at least three characters for a later left(3), as in "Bo" giving "BOXXX".
QString consonantsThenVowels(const QString& text) {
    QString consonants, vowels;
    for (const QChar c : letters(text))
        (isVowel(c) ? vowels : consonants) += c;
    return consonants + vowels + QStringLiteral("XXX");
}

// The Italian fiscal code: surname and name letters, birth year, month letter, day (+40 for
// women), place code and the check character. Realistic codes keep the cloud's view of the
// patients believable and exercise the agent with the same shape of keys it meets in practice.
QString fiscalCode(const Person& person, const QDate& birth, const Place& place) {
    QString surnamePart = consonantsThenVowels(person.surname).left(3);
    QString consonants;
    for (const QChar c : letters(person.name))
        if (!isVowel(c))
            consonants += c;
    // With four or more consonants the first, third and fourth are used: "Francesco" has FRNCSC
    // and gives "FNC", while "Marco" has only MRC and falls back to "MRC".
    QString namePart = consonants.size() >= 4 ? QString(consonants[0]) + consonants[2] + consonants[3]
                                              : consonantsThenVowels(person.name).left(3);
    // Indexed by month minus one, so January maps to the first letter and December to the twelfth.
    static const char months[] = "ABCDEHLMPRST";
    // A woman born on the 5th gets 45, a man 05, so the day field also encodes the sex.
    const int day = birth.day() + (person.male ? 0 : 40);
    // Three surname letters, three name letters, two year digits, one month letter, two day digits
    // and the four-character place code make 15 characters before the check character.
    QString code = surnamePart + namePart +
                   QStringLiteral("%1").arg(birth.year() % 100, 2, 10, QLatin1Char('0')) +
                   QLatin1Char(months[birth.month() - 1]) +
                   QStringLiteral("%1").arg(day, 2, 10, QLatin1Char('0')) + QLatin1String(place.code);
    static const int oddValues[] = {1,  0,  5, 7, 9, 13, 15, 17, 19, 21, 2,  4,  18,
                                    20, 11, 3, 6, 8, 12, 14, 16, 10, 22, 25, 24, 23};
    int sum = 0;
    // Characters at even zero-based positions are mapped through oddValues and the others add
    // their own index. A digit's index is its value, so '3' counts like 'D'.
    for (int i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        const int index = c.isDigit() ? c.digitValue() : c.toLatin1() - 'A';
        sum += (i % 2 == 0) ? oddValues[index] : index;
    }
    // The remainder modulo 26 picks the check letter: a sum of 27 gives 'B'.
    return code + QLatin1Char(static_cast<char>('A' + sum % 26));
}

// A thin owner of the connection and of prepared statements, so every early return closes them.
class Database {
public:
    // sqlite3_open_v2 normally hands back a handle even when opening fails, so the destructor also
    // releases it after a failed open() and on every early return in build().
    ~Database() {
        if (m_db)
            sqlite3_close_v2(m_db);
    }
    bool open(const QString& path) {
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            m_error =
                QStringLiteral("cannot create %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db)));
            return false;
        }
        return exec("PRAGMA foreign_keys = ON;");
    }
    // sqlite3_exec runs every statement in the text, which lets the whole schema file go through
    // one call. The message SQLite allocates is released with sqlite3_free, which accepts null.
    bool exec(const QByteArray& sql) {
        char* message = nullptr;
        if (sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, &message) != SQLITE_OK) {
            m_error = QString::fromUtf8(message ? message : "unknown SQLite error");
            sqlite3_free(message);
            return false;
        }
        return true;
    }
    // Runs one statement with its parameters (QVariant: null, qlonglong or QString).
    bool run(const char* sql, const QVector<QVariant>& values) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &raw, nullptr) != SQLITE_OK) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return false;
        }
        // Finalizes the statement on every return path, including bind and step failures.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
        for (int i = 0; i < values.size(); ++i) {
            const QVariant& v = values[i];
            int rc = SQLITE_OK;
            if (v.isNull()) {
                rc = sqlite3_bind_null(raw, i + 1);
            } else if (v.type() == QVariant::String) {
                const QByteArray text = v.toString().toUtf8();
                // SQLITE_TRANSIENT makes SQLite copy the bytes, because the QByteArray is
                // destroyed at the end of this branch, before sqlite3_step runs.
                rc = sqlite3_bind_text(raw, i + 1, text.constData(), text.size(), SQLITE_TRANSIENT);
            } else {
                // Any other non-null value is bound as a 64-bit integer, which is why callers wrap
                // numbers with number().
                rc = sqlite3_bind_int64(raw, i + 1, v.toLongLong());
            }
            if (rc != SQLITE_OK) {
                m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
                return false;
            }
        }
        // Only SQLITE_DONE counts as success, so this suits statements that return no rows.
        // Constraint violations such as a duplicate key are reported here.
        if (sqlite3_step(raw) != SQLITE_DONE) {
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return false;
        }
        return true;
    }
    QString error() const { return m_error; }

private:
    sqlite3* m_db = nullptr;
    QString m_error;
};

// A null QString becomes SQL NULL, while an empty but non-null one is stored as an empty text.
QVariant text(const QString& value) {
    return value.isNull() ? QVariant() : QVariant(value);
}
// Wrapping in qlonglong makes run() bind an integer instead of guessing from another variant type.
QVariant number(qint64 value) {
    return QVariant(static_cast<qlonglong>(value));
}

// fiscalCode becomes the session's patientFC. heartRate is drawn once per patient, so every
// recording of that patient starts from the same rate.
struct PatientRow {
    QString fiscalCode;
    double heartRate = 70;
};

// error must be non-null, since it is written unchecked on failure.
bool writeSettings(const QString& path, const std::function<void(QSettings&)>& fill, QString* error) {
    // A stale key (say RequestTimeout of an earlier layout) must not survive a rewrite.
    QFile::remove(path);
    QSettings settings(path, QSettings::IniFormat);
    // Values are only buffered here; sync() writes them to disk and sets the status checked below.
    fill(settings);
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

// Rules are checked in order and the first failing one supplies the message.
QString validate(const Options& o) {
    if (o.folder.isEmpty())
        return QStringLiteral("a workstation folder is required (--dir)");
    if (o.users < 1)
        return QStringLiteral("at least one user is needed to open sessions");
    if (o.patients < 0 || o.patients > kMaxPerCycle)
        return QStringLiteral("patients must be between 0 and %1").arg(kMaxPerCycle);
    if (o.sessions < 0 || o.sessions > kMaxPerCycle)
        return QStringLiteral("sessions must be between 0 and %1").arg(kMaxPerCycle);
    if (o.openSessions < 0 || o.openSessions > 1000)
        return QStringLiteral("open sessions must be between 0 and 1000");
    // Every session picks a random patient from the generated list, so that list must not be
    // empty.
    if ((o.sessions > 0 || o.openSessions > 0) && o.patients == 0)
        return QStringLiteral("sessions need at least one patient");
    // The default of -1 always passes this check, since sessions is never negative by this point.
    if (o.oximetrySessions > o.sessions)
        return QStringLiteral("oximetry sessions cannot exceed the finished sessions");
    if (o.recordingSeconds < 1 || o.recordingSeconds > 24 * 3600)
        return QStringLiteral("recording length must be between 1 s and 24 h");
    if (o.interval < 0)
        return QStringLiteral("the interval cannot be negative");
    if (o.settingKey.isEmpty())
        return QStringLiteral("the setting key cannot be empty");
    return {};
}

// A null error is redirected to a local string, so every later assignment through it is valid.
bool build(const Options& o, Result* result, QString* error) {
    QString ignored;
    if (!error)
        error = &ignored;
    *error = validate(o);
    if (!error->isEmpty())
        return false;

    QDir root(o.folder);
    if (!root.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create %1").arg(o.folder);
        return false;
    }
    // The file names are fixed relative to the folder and are the paths later written into
    // TavoWKS.conf.
    const QString dbPath = root.absoluteFilePath(QStringLiteral("TavoWKS.db"));
    const QString dataDir = root.absoluteFilePath(QStringLiteral("data"));
    if (QFileInfo::exists(dbPath)) {
        *error =
            QStringLiteral("%1 already exists; refusing to overwrite a workstation database").arg(dbPath);
        return false;
    }
    // Old session folders would carry upload markers that belong to another database.
    if (QDir(dataDir).exists() && !QDir(dataDir).isEmpty()) {
        *error =
            QStringLiteral("%1 is not empty; refusing to mix raw data of another workstation").arg(dataDir);
        return false;
    }
    if (!QDir().mkpath(dataDir)) {
        *error = QStringLiteral("cannot create %1").arg(dataDir);
        return false;
    }

    // The schema comes from the Qt resource system, so it is compiled into the binary rather than
    // read from the working directory.
    QFile schemaFile(QStringLiteral(":/workstation/schema.sql"));
    if (!schemaFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("the built-in schema is missing");
        return false;
    }
    Database db;
    // The schema runs before BEGIN and is committed at once. The rows inserted afterwards only
    // become durable at COMMIT and are rolled back if an early return closes the connection.
    if (!db.open(dbPath) || !db.exec(schemaFile.readAll()) || !db.exec("BEGIN;")) {
        *error = db.error();
        return false;
    }

    // Every draw advances rng, so adding, removing or reordering a draw below changes all later
    // generated values for the same seed.
    Random rng(o.seed);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Truncates to the start of the current UTC day: for now = 100000, today = 86400.
    const qint64 today = now - now % 86400;

    // Users: an administrator, then operators and physicians.
    QSet<QString> usernames;
    for (int i = 0; i < o.users; ++i) {
        // Braced initialisation evaluates its elements left to right, so the name is always drawn
        // before the surname.
        Person p{QLatin1String(rng.chance(0.5) ? pick(rng, kMaleNames) : pick(rng, kFemaleNames)),
                 QLatin1String(pick(rng, kSurnames)), true};
        // The first user is always "admin". The others get initial, dot and surname letters in
        // lowercase, as in "m.deluca" for Marco De Luca.
        QString username = i == 0 ? QStringLiteral("admin")
                                  : (p.name.left(1) + QLatin1Char('.') + letters(p.surname)).toLower();
        // A clash appends a counter starting at 2, so the next Marco De Luca becomes "m.deluca2",
        // then "m.deluca3".
        for (int n = 2; usernames.contains(username); ++n)
            username =
                (p.name.left(1) + QLatin1Char('.') + letters(p.surname)).toLower() + QString::number(n);
        usernames.insert(username);
        // Index 0 is the administrator, odd indexes are operators and even ones medics: with three
        // users that is admin, operator, medic.
        const QString role =
            i == 0 ? QStringLiteral("admin") : (i % 2 ? QStringLiteral("operator") : QStringLiteral("medic"));
        // The next random value in hexadecimal, left-padded with zeros to 16 characters.
        const QString password = QString::number(rng.next(), 16).rightJustified(16, QLatin1Char('0'));
        // Ids run from 1 to users, the range that session openers, importers and analysts are
        // drawn from below.
        if (!db.run(
                "INSERT INTO USERS (id, name, surname, username, password, role) VALUES (?, ?, ?, ?, ?, ?)",
                {number(i + 1), p.name, p.surname, username, password, role})) {
            *error = db.error();
            return false;
        }
    }

    QVector<PatientRow> patients;
    QSet<QString> codes;
    for (int i = 0; i < o.patients; ++i) {
        Person p;
        p.male = rng.chance(0.5);
        p.name = QLatin1String(p.male ? pick(rng, kMaleNames) : pick(rng, kFemaleNames));
        p.surname = QLatin1String(pick(rng, kSurnames));
        const Place& place = pick(rng, kPlaces);
        // Days stop at 28 so that every month gives a valid date.
        QDate birth(rng.integer(1938, 2004), rng.integer(1, 12), rng.integer(1, 28));
        QString code = fiscalCode(p, birth, place);
        // Homocodes exist in real life too; a later birth day keeps ours unique.
        while (codes.contains(code)) {
            birth = birth.addDays(1);
            code = fiscalCode(p, birth, place);
        }
        codes.insert(code);
        const qint64 birthSeconds = QDateTime(birth, QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
        const QString email = rng.chance(0.8)
                                  ? (letters(p.name) + QLatin1Char('.') + letters(p.surname)).toLower() +
                                        QStringLiteral("@example.it")
                                  : QString();
        // An Italian mobile shape: "+39 3", two digits, a space, seven digits.
        const QString phone =
            rng.chance(0.85)
                ? QStringLiteral("+39 3%1 %2").arg(rng.integer(20, 99)).arg(rng.integer(1000000, 9999999))
                : QString();
        const QString note = rng.chance(0.5) ? QLatin1String(pick(rng, kNotes)) : QString();
        // Patients without a device store the text "NO" rather than NULL.
        const QString pacemaker =
            rng.chance(0.15) ? QLatin1String(pick(rng, kPacemakers)) : QStringLiteral("NO");
        const int height = p.male ? rng.integer(160, 195) : rng.integer(150, 180);
        const int weight = p.male ? rng.integer(60, 110) : rng.integer(45, 90);
        // cons_pers is always 1 and cons_sens is 1 for about 70%. status and synced_at are fixed
        // in the SQL, so every patient starts active and unsynchronised.
        if (!db.run("INSERT INTO Patients (name, surname, fiscalcode, phone, email, birthplace, birthdate, "
                    "sex, height,"
                    " weight, status, note, pacemaker, cons_pers, cons_sens, synced_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ACTIVE', ?, ?, ?, ?, NULL)",
                    {p.name, p.surname, code, text(phone), text(email), QString::fromLatin1(place.name),
                     number(birthSeconds), p.male ? QStringLiteral("M") : QStringLiteral("F"), number(height),
                     number(weight), text(note), pacemaker, number(1), number(rng.chance(0.7) ? 1 : 0)})) {
            *error = db.error();
            return false;
        }
        patients.push_back({code, rng.uniform(58.0, 88.0)});
    }

    // The default gives half the finished sessions rounded up: 6 gives 3, 5 gives 3.
    const int oximetry = o.oximetrySessions < 0 ? (o.sessions + 1) / 2 : o.oximetrySessions;
    Result out;
    out.databasePath = dbPath;
    // The trailing slash lets a folder name be appended directly.
    out.dataPath = dataDir + QLatin1Char('/');
    const int total = o.sessions + o.openSessions;
    // Finished sessions take ids 1 to sessions, and open sessions follow with the higher ids.
    for (int i = 0; i < total; ++i) {
        const int id = i + 1;
        const bool open = i >= o.sessions;
        // Safe to index because validate() requires a patient whenever any session exists.
        const PatientRow& patient = patients[rng.integer(0, patients.size() - 1)];
        const int opener = rng.integer(1, o.users);
        // Finished sessions lie in the last four weeks, oldest first; open ones started today.
        const qint64 setup = open ? now - rng.integer(600, 4 * 3600)
                                  : today - qint64(28 - (i * 27) / std::max(1, o.sessions)) * 86400 +
                                        rng.integer(8 * 3600, 18 * 3600);
        // Recording starts 2 to 15 minutes after setup.
        const qint64 start = setup + rng.integer(120, 900);
        // These stay null, and so NULL in the table, for open sessions and for the later stages a
        // status has not reached.
        QVariant end, importDate, imported, analysed, reportDate, reportPath, dataPathName;
        QString status = QStringLiteral("OPEN");
        if (!open) {
            static const char* const statuses[] = {"CLOSED", "IMPORTED", "ANALYZED"};
            // Statuses cycle by index: ids 1, 4, 7 are CLOSED, 2, 5, 8 IMPORTED and 3, 6, 9
            // ANALYZED.
            status = QLatin1String(statuses[i % 3]);
            end = number(start + o.recordingSeconds);
            if (status != QLatin1String("CLOSED")) {
                // Import follows the end of recording by 10 minutes to 2 hours.
                importDate = number(start + o.recordingSeconds + rng.integer(600, 7200));
                imported = number(rng.integer(1, o.users));
            }
            if (status == QLatin1String("ANALYZED")) {
                analysed = number(rng.integer(1, o.users));
                // The report follows the import by 1 to 24 hours, and its path is padded to four
                // digits, as in reports/S0003.pdf.
                reportDate = number(importDate.toLongLong() + rng.integer(3600, 86400));
                reportPath = QStringLiteral("reports/S%1.pdf").arg(id, 4, 10, QLatin1Char('0'));
            }
            // The folder name is "S", the id padded to four digits, an underscore and the start
            // time in UTC as yyyyMMdd_hhmmss.
            const QString folder = QStringLiteral("S%1_%2")
                                       .arg(id, 4, 10, QLatin1Char('0'))
                                       .arg(QDateTime::fromSecsSinceEpoch(start, Qt::UTC)
                                                .toString(QStringLiteral("yyyyMMdd_hhmmss")));
            dataPathName = folder;

            Recording rec;
            rec.startUtc = start;
            rec.seconds = o.recordingSeconds;
            rec.heartRate = patient.heartRate;
            rec.breathRate = rng.uniform(11.0, 18.0);
            rec.deviceSerial = QStringLiteral("TAVO-H1-%1").arg(rng.integer(10000, 99999));
            rec.patientFiscalCode = patient.fiscalCode;
            // Each session gets its own seed drawn from rng, so its signal content follows from
            // the main seed.
            rec.seed = rng.next();
            // The first oximetry finished sessions carry the two extra files, and the log is told
            // which case applies.
            const bool withOximetry = i < oximetry;
            const QString dir = out.dataPath + folder;
            if (!QDir().mkpath(dir)) {
                *error = QStringLiteral("cannot create %1").arg(dir);
                return false;
            }
            const QString base = dir + QLatin1Char('/');
            // The && chain stops at the first writer that fails. No message is set here; error is
            // handed to each writer.
            bool ok = writeEcg(base + QStringLiteral("ecg.txt"), rec, error) &&
                      writeBreath(base + QStringLiteral("breath.txt"), rec, error) &&
                      writeImu(base + QStringLiteral("imu.txt"), rec, error) &&
                      writeLog(base + QStringLiteral("logfile.txt"), rec, withOximetry, error);
            if (ok && withOximetry)
                ok = writeSpo2(base + QStringLiteral("spo2.txt"), rec, error) &&
                     writePulse(base + QStringLiteral("Puls.txt"), rec, error);
            if (!ok)
                return false;
            // Counts every regular file now in the folder, so the summary reflects what is
            // actually on disk.
            for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files)) {
                ++out.files;
                out.bytes += f.size();
            }
        }
        if (!db.run(
                "INSERT INTO Sessions (id, patientFC, status, whoOpenedID, whoImportedID, whoAnalyzedID,"
                " startRecDate, startSetupDate, endRecDate, importDate, reportGenerationDate, reportPathName,"
                " dataPathName, cloudId, synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, "
                "NULL)",
                {number(id), patient.fiscalCode, status, number(opener), imported, analysed, number(start),
                 number(setup), end, importDate, reportDate, reportPath, dataPathName})) {
            *error = db.error();
            return false;
        }
    }

    // A null lastSync is stored as an empty text, not NULL. COMMIT then makes all users, patients
    // and sessions durable together.
    if (!db.run("INSERT INTO Settings (id, value) VALUES (?, ?)",
                {o.settingKey, o.lastSync.isNull() ? QString(QLatin1String("")) : o.lastSync}) ||
        !db.exec("COMMIT;")) {
        *error = db.error();
        return false;
    }

    // Settings are written after COMMIT, so a failure from here on leaves the committed database
    // in place.
    const QString settingsDir = QDir(o.configFolder).absoluteFilePath(QLatin1String(kOrganisation));
    if (!QDir().mkpath(settingsDir)) {
        *error = QStringLiteral("cannot create %1").arg(settingsDir);
        return false;
    }
    out.workstationSettings = settingsDir + QStringLiteral("/TavoWKS.conf");
    out.syncSettings = settingsDir + QStringLiteral("/TavoSync.conf");
    // The sync settings file is only written once the workstation file has succeeded.
    const bool settingsOk = writeSettings(
                                out.workstationSettings,
                                [&](QSettings& s) {
                                    s.setValue(QStringLiteral("DBPath"), dbPath);
                                    s.setValue(QStringLiteral("SettingKey"), o.settingKey);
                                    s.setValue(QStringLiteral("DataPath"), out.dataPath);
                                },
                                error) &&
                            writeSettings(
                                out.syncSettings,
                                [&](QSettings& s) {
                                    s.setValue(QStringLiteral("Host"), o.host);
                                    s.setValue(QStringLiteral("BasePath"), o.basePath);
                                    s.setValue(QStringLiteral("Interval"), o.interval);
                                    // Any negative timeout leaves the key out of the file
                                    // entirely.
                                    if (o.requestTimeout >= 0)
                                        s.setValue(QStringLiteral("RequestTimeout"), o.requestTimeout);
                                },
                                error);
    if (!settingsOk)
        return false;
    // result is only filled on full success, so a caller's Result stays untouched after a failure.
    if (result)
        *result = out;
    return true;
}

} // namespace Workstation

#include "operations/patientAPIs.h"

#include "db/LocalDatabase.h"
#include "db/WorkstationText.h"
#include "operations/fileUpload.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QScopeGuard>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

// Diagnostics of this layer: off below info level unless QT_LOGGING_RULES turns them on
// (for example "tavo.ops.debug=true"). They never carry patient data or a request or reply body.
namespace {
Q_LOGGING_CATEGORY(lcOps, "tavo.ops", QtInfoMsg)
} // namespace

namespace Swagger {

namespace {

QString textOf(const QString* text) {
    return text ? *text : QString();
}

std::string utf8Of(const QString* text) {
    return text ? text->toStdString() : std::string();
}

QString* newText(const std::string& utf8) {
    return new QString(QString::fromStdString(utf8));
}

// A workstation text (UTF-8 or Latin-1 bytes, NULs kept) as the cloud receives it.
QString* newWorkstationText(const std::string& bytes) {
    return new QString(workstationText(bytes));
}

// Dates go to the cloud, and into the Settings row, as UTC ISO 8601 to the second with Z.
QString isoUtc(qint64 secondsSinceEpoch) {
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC).toString(Qt::ISODate);
}

const char* errorName(QNetworkReply::NetworkError error) {
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    return name ? name : "UnknownNetworkError";
}

// The download sends birth dates as dates or date-times; the calendar date and clock time written
// in the text are what the workstation shows, so any offset is disregarded and they are read as
// UTC. Nothing when the text is no such date.
std::optional<int64_t> birthDateSeconds(const QString& text) {
    if (text.isEmpty())
        return std::nullopt;
    QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
    if (!parsed.isValid()) {
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (!date.isValid())
            return std::nullopt;
        parsed = QDateTime(date, QTime(0, 0));
    }
    const QDateTime asUtc(parsed.date(), parsed.time(), Qt::UTC);
    const qint64 ms = asUtc.toMSecsSinceEpoch();
    // Whole seconds toward the earlier one, so that a date before 1970 keeps its second.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// The members of a downloaded patient, by the column they fill.
struct PatientMember {
    const char* key;
    unsigned field;
};
const PatientMember patientMembers[] = {{"name", PatientField::Name},
                                        {"surname", PatientField::Surname},
                                        {"phone", PatientField::Phone},
                                        {"email", PatientField::Email},
                                        {"birthplace", PatientField::BirthPlace},
                                        {"birthdate", PatientField::BirthDate},
                                        {"gender", PatientField::Sex},
                                        {"height", PatientField::Height},
                                        {"weight", PatientField::Weight},
                                        {"cons_pers", PatientField::ConsPers},
                                        {"cons_sens", PatientField::ConsSens},
                                        {"notes", PatientField::Note},
                                        {"pacemaker", PatientField::Pacemaker}};

bool isAbsent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

unsigned absentFieldsOf(const QJsonObject& patient) {
    unsigned absent = 0;
    for (const PatientMember& member : patientMembers) {
        if (isAbsent(patient.value(QLatin1String(member.key))))
            absent |= member.field;
    }
    // An empty gender says nothing about the patient's sex; the local column keeps what it has.
    if (patient.value(QLatin1String("gender")).toString().isEmpty())
        absent |= PatientField::Sex;
    return absent;
}

// The cloud's clock from an HTTP Date header ("Sun, 06 Nov 1994 08:49:37 GMT").
std::optional<qint64> httpDateSeconds(const QByteArray& value) {
    QDateTime date = QLocale::c().toDateTime(QString::fromLatin1(value.trimmed()),
                                             QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!date.isValid())
        return std::nullopt;
    date.setTimeSpec(Qt::UTC);
    return date.toSecsSinceEpoch();
}

// Activity-log entries for refused downloaded patients: the first few one by one, then a count.
constexpr int maxRefusalEntries = 10;

bool isJsonBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where the elements of the JSON array in text are (offset and length of each), found without
// parsing them: Qt 5.15's parsed form of a document is four times its text (15 MiB for the 4 MiB
// of 10,000 patients), so the download parses one element at a time instead of the whole reply.
// False when text is not one array (an optional UTF-8 byte order mark and blanks around it
// allowed, as QJsonDocument allows them): an unterminated array or string, an empty element, or
// anything after the array. The syntax inside each element is left to its own parse, which sees
// exactly the element's text.
bool jsonArrayElements(const QByteArray& text, std::vector<std::pair<int, int>>& elements) {
    const char* p = text.constData();
    const int n = text.size();
    int i = n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    const auto skipBlanks = [&] {
        while (i < n && isJsonBlank(p[i]))
            ++i;
    };
    skipBlanks();
    if (i >= n || p[i] != '[')
        return false;
    ++i;
    skipBlanks();
    if (i < n && p[i] == ']') {
        ++i;
        skipBlanks();
        return i == n;
    }
    for (;;) {
        const int start = i;
        int depth = 0;
        bool inString = false;
        for (; i < n; ++i) {
            const char c = p[i];
            if (inString) {
                if (c == '\\')
                    ++i; // the escaped character cannot end the string
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0)
                    break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i >= n || p[i] == '}')
            return false;
        int end = i;
        while (end > start && isJsonBlank(p[end - 1]))
            --end;
        if (end == start)
            return false;
        elements.emplace_back(start, end - start);
        ++i;
        if (p[i - 1] == ']') {
            skipBlanks();
            return i == n;
        }
        skipBlanks();
    }
}

// The value of one element found by jsonArrayElements; false when its text is no JSON value.
bool parseJsonElement(const QByteArray& text, const std::pair<int, int>& element, QJsonValue& value) {
    QByteArray wrapped;
    wrapped.reserve(element.second + 2);
    wrapped.append('[');
    wrapped.append(text.constData() + element.first, element.second);
    wrapped.append(']');
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return false;
    value = document.array().at(0);
    return true;
}

} // namespace

patientAPIs::patientAPIs(LocalDatabase* db, QString host, QString basePath)
    : SWGDefaultApi(host, basePath), localDb(db) {
    qRegisterMetaType<QNetworkReply::NetworkError>("QNetworkReply::NetworkError");
    qRegisterMetaType<QList<Swagger::SWGPatientGet*>*>("QList<Swagger::SWGPatientGet*>*");
    qRegisterMetaType<Swagger::SWGPatientGet*>("Swagger::SWGPatientGet*");
    qRegisterMetaType<Swagger::SWGSessionGet*>("Swagger::SWGSessionGet*");
    qRegisterMetaType<Swagger::SWGSuccessResponse*>("Swagger::SWGSuccessResponse*");
    qRegisterMetaType<Swagger::SWGFileGet*>("Swagger::SWGFileGet*");
    qRegisterMetaType<QString*>("QString*");
}

patientAPIs::~patientAPIs() {
    commitMarks();
}

void patientAPIs::groupMarks() {
    if (!localDb || localDb->inGroup() || !localDb->beginGroup())
        return;
    if (!marksCommitTimer) {
        marksCommitTimer = new QTimer(this);
        marksCommitTimer->setSingleShot(true);
        connect(marksCommitTimer, &QTimer::timeout, this, &patientAPIs::commitMarks);
    }
    marksCommitTimer->start(std::max(0, marksCommitDelayMs));
}

void patientAPIs::commitMarks() {
    if (marksCommitTimer)
        marksCommitTimer->stop();
    if (localDb && localDb->inGroup() && !localDb->commitGroup())
        qCDebug(lcOps) << "[patientAPIs::commitMarks] Error: the marks of the last replies are not stored";
}

HttpRequestWorker* patientAPIs::newWorker() {
    lastWorker = SWGDefaultApi::newWorker();
    return lastWorker;
}

PatientRecord patientAPIs::toPatientRecord(const SWGPatientGet& patient) {
    PatientRecord record;
    record.fiscalCode = utf8Of(patient.getFiscalcode());
    record.name = utf8Of(patient.getName());
    record.surname = utf8Of(patient.getSurname());
    record.phone = utf8Of(patient.getPhone());
    record.email = utf8Of(patient.getEmail());
    record.birthPlace = utf8Of(patient.getBirthplace());
    record.birthDate = birthDateSeconds(textOf(patient.getBirthdate())).value_or(0);
    // "m" is the cloud's spelling of a male patient as much as "M".
    record.sex = canonicalSex(textOf(patient.getGender())).toStdString();
    record.male = !record.sex.empty() && record.sex[0] == 'M';
    record.weight = patient.getWeight();
    record.height = patient.getHeight();
    record.consPers = patient.getConsPers() ? 1 : 0;
    record.consSens = patient.getConsSens() ? 1 : 0;
    record.pacemaker = utf8Of(patient.getPacemaker());
    record.note = utf8Of(patient.getNotes());
    return record;
}

SWGPatientFullPost* patientAPIs::toPatientFullPost(const PatientRecord& record) {
    auto* post = new SWGPatientFullPost();
    // Everything sent comes back with the next download, where a column that still holds what
    // was sent is left as it is; so the texts are sent as the workstation holds them (read as
    // UTF-8, or as Latin-1 when they are not UTF-8), and what is empty is left out.
    post->setName(newWorkstationText(record.name));
    post->setSurname(newWorkstationText(record.surname));
    if (!record.phone.empty())
        post->setPhone(newWorkstationText(record.phone));
    if (!record.email.empty())
        post->setEmail(newWorkstationText(record.email));
    if (!record.birthPlace.empty())
        post->setBirthplace(newWorkstationText(record.birthPlace));
    post->setBirthdate(new QString(isoUtc(record.birthDate)));
    post->setFiscalcode(newWorkstationText(record.fiscalCode));
    post->setGender(new QString(canonicalSex(workstationText(record.sex))));
    // unsendableReason() refuses the values that do not fit.
    post->setWeight(static_cast<qint32>(record.weight));
    post->setHeight(static_cast<qint32>(record.height));
    post->setConsPers(record.consPers != 0);
    post->setConsSens(record.consSens != 0);
    if (!record.pacemaker.empty())
        post->setPacemaker(newWorkstationText(record.pacemaker));
    if (!record.note.empty())
        post->setNotes(newWorkstationText(record.note));
    return post;
}

QString patientAPIs::unsendableReason(const PatientRecord& record) {
    if (!record.unsendableColumn.empty())
        return QStringLiteral("la colonna %1 non contiene un numero intero")
            .arg(QString::fromStdString(record.unsendableColumn));
    const auto fits = [](int64_t value) {
        return value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max();
    };
    if (!fits(record.height))
        return QStringLiteral("l'altezza è fuori dall'intervallo che il cloud accetta");
    if (!fits(record.weight))
        return QStringLiteral("il peso è fuori dall'intervallo che il cloud accetta");
    // The cloud takes four-digit years; the text must also come back as the same second.
    const QDateTime birth = QDateTime::fromSecsSinceEpoch(record.birthDate, Qt::UTC);
    if (!birth.isValid() || birth.date().year() < 1 || birth.date().year() > 9999 ||
        birthDateSeconds(isoUtc(record.birthDate)) != std::optional<int64_t>(record.birthDate))
        return QStringLiteral("la data di nascita è fuori dall'intervallo che il cloud accetta");
    return QString();
}

QString patientAPIs::downloadedPatientProblem(const QJsonValue& value) {
    if (!value.isObject())
        return QStringLiteral("non è un oggetto JSON");
    const QJsonObject patient = value.toObject();
    static const char* const texts[] = {
        "id",        "profile_id", "name",   "surname",          "phone",     "email", "birthplace",
        "birthdate", "fiscalcode", "gender", "associated_medic", "pacemaker", "notes", "created_at",
        "updated_at"};
    for (const char* key : texts) {
        const QJsonValue member = patient.value(QLatin1String(key));
        if (!isAbsent(member) && !member.isString())
            return QStringLiteral("il campo %1 non è un testo").arg(QLatin1String(key));
    }
    for (const char* key : {"weight", "height"}) {
        const QJsonValue member = patient.value(QLatin1String(key));
        if (isAbsent(member))
            continue;
        const double number = member.toDouble();
        if (!member.isDouble() || std::floor(number) != number ||
            number < std::numeric_limits<qint32>::min() || number > std::numeric_limits<qint32>::max())
            return QStringLiteral("il campo %1 non è un numero intero").arg(QLatin1String(key));
    }
    for (const char* key : {"cons_pers", "cons_sens"}) {
        const QJsonValue member = patient.value(QLatin1String(key));
        if (!isAbsent(member) && !member.isBool())
            return QStringLiteral("il campo %1 non è vero o falso").arg(QLatin1String(key));
    }
    if (patient.value(QLatin1String("fiscalcode")).toString().isEmpty())
        return QStringLiteral("manca il codice fiscale");
    if (isAbsent(patient.value(QLatin1String("name"))))
        return QStringLiteral("manca il nome");
    if (isAbsent(patient.value(QLatin1String("surname"))))
        return QStringLiteral("manca il cognome");
    if (!birthDateSeconds(patient.value(QLatin1String("birthdate")).toString()))
        return QStringLiteral("manca la data di nascita o non è leggibile");
    return QString();
}

qint64 patientAPIs::syncWatermark() const {
    return cloudClockAtRequest ? std::min(cycleStartTime, *cloudClockAtRequest) : cycleStartTime;
}

QString patientAPIs::creationId(const SessionRecord& record) {
    // A kill or a lost reply between the creation request and storing the cloud identifier makes
    // the next cycle post the session again. The same recording always gets the same creation
    // identifier, so a cloud that keeps track of it can answer the repeat with the session it
    // created the first time instead of a second one.
    static const QUuid space(QStringLiteral("{5d6c5e0e-7a38-4c1b-9d0f-3b1d1f4a6c21}"));
    const QString name = QStringLiteral("tavo-sync session\n%1\n%2\n%3\n%4\n%5")
                             .arg(record.id)
                             .arg(QString::fromStdString(record.patientFC))
                             .arg(record.startRecDate)
                             .arg(record.startSetupDate)
                             .arg(QString::fromStdString(record.dataPathName));
    return QUuid::createUuidV5(space, name.toUtf8()).toString(QUuid::WithoutBraces);
}

SWGSessionPost* patientAPIs::toSessionPost(const SessionRecord& record) {
    auto* post = new SWGSessionPost();
    post->setLocalId(record.id);
    post->setId(new QString(creationId(record)));
    post->setType(new QString(QStringLiteral(" ")));
    post->setPatientFiscalcode(newText(record.patientFC));
    post->setMedicId(newText(record.operatorUsername));
    post->setDate(new QString(isoUtc(record.startSetupDate)));
    post->setStart(new QString(isoUtc(record.startRecDate)));
    post->setName(new QString(QString::fromStdString(record.patientFC) + QStringLiteral("_DATA")));
    if (record.endRecDate != 0)
        post->setEnd(new QString(isoUtc(record.endRecDate)));
    if (!record.status.empty())
        post->setStatus(newText(record.status));
    if (!record.dataPathName.empty())
        post->setDataPath(newText(record.dataPathName));
    return post;
}

// ---- Patient download ----

void patientAPIs::mgrPatientReadCallback() {
    qCDebug(lcOps) << "RICEVUTO START READ";
    cloudClockAtRequest.reset();
    downloadRefusals.clear();
    downloadAbsentFields.clear();
    downloadClock.start();
    getPatients(&lastSyncDate);
}

void patientAPIs::getPatientsCallback(HttpRequestWorker* worker) {
    downloadRefusals.clear();
    downloadAbsentFields.clear();
    // The cloud stamps its changes with its own clock. Its Date header was written after the
    // request arrived, and at most the request's whole duration after the workstation sent it:
    // that much earlier, rounded down, is no later than the cloud's clock when the cloud read the
    // patients. A later last-synchronisation date (a workstation clock ahead of the cloud's)
    // would skip the changes made in between.
    const qint64 elapsedMs = downloadClock.isValid() ? downloadClock.elapsed() : 0;
    for (const QNetworkReply::RawHeaderPair& header : worker->responseHeaders) {
        if (header.first.compare("Date", Qt::CaseInsensitive) != 0)
            continue;
        if (const std::optional<qint64> date = httpDateSeconds(header.second))
            cloudClockAtRequest = *date - (elapsedMs + 999) / 1000;
    }

    if (worker->errorCode != QNetworkReply::NoError) {
        SWGDefaultApi::getPatientsCallback(worker);
        return;
    }

    // Only a JSON array is a list of changed patients. Anything else (a redirect, an HTML page, an
    // empty body, an object) says nothing about what changed: it fails the download so that the
    // last-synchronisation date stays where it is.
    QString failure;
    auto* result = new QList<SWGPatientGet*>();
    {
        // The reply's text is released before the list is handed on: the receiver stores the
        // patients while this function is still on the stack. Only one element is parsed at a
        // time, so the peak is the text and the models (10,000 patients: 4 MiB of text; the whole
        // parsed document would add 15 MiB).
        QByteArray text;
        text.swap(worker->responseBody);
        const int statusCode = worker->statusCode;
        worker->deleteLater();
        const auto notAList = [&] {
            const QString what = text.trimmed().isEmpty()
                                     ? QStringLiteral("una risposta vuota")
                                     : QStringLiteral("un contenuto che non è una lista JSON");
            return QStringLiteral("Il cloud ha risposto al download dei pazienti con %1 (stato HTTP %2)")
                .arg(what)
                .arg(statusCode);
        };
        std::vector<std::pair<int, int>> elements;
        if (statusCode >= 300 && statusCode < 400) {
            failure = QStringLiteral("Il cloud ha risposto al download dei pazienti con lo stato HTTP %1 "
                                     "invece che con la lista dei pazienti")
                          .arg(statusCode);
        } else if (!jsonArrayElements(text, elements)) {
            failure = notAList();
        }

        const int total = int(elements.size());
        for (int i = 0; failure.isEmpty() && i < total; ++i) {
            QJsonValue value;
            if (!parseJsonElement(text, elements[std::size_t(i)], value)) {
                // Like a document that does not parse: nothing of the reply is taken.
                failure = notAList();
                qDeleteAll(*result);
                result->clear();
                downloadRefusals.clear();
                downloadAbsentFields.clear();
                break;
            }
            const QString problem = downloadedPatientProblem(value);
            if (!problem.isEmpty()) {
                downloadRefusals << QStringLiteral("Paziente %1 di %2 scaricati dal cloud rifiutato: %3")
                                        .arg(i + 1)
                                        .arg(total)
                                        .arg(problem);
                continue;
            }
            QJsonObject object = value.toObject();
            auto* patient = new SWGPatientGet();
            patient->readJsonObject(object);
            downloadAbsentFields[patient] = absentFieldsOf(object);
            result->append(patient);
        }
    }
    if (!failure.isEmpty()) {
        auto* patient = new SWGPatientGet();
        patient->setNotes(new QString(failure));
        result->append(patient);
        emit getPatientsSignal(QNetworkReply::ProtocolFailure, result);
        return;
    }
    emit getPatientsSignal(QNetworkReply::NoError, result);
}

void patientAPIs::addUpdatePatientCallback(QNetworkReply::NetworkError error,
                                           QList<Swagger::SWGPatientGet*>* list) {
    // The list and its models are ours from here on, whatever happens below.
    const auto release = qScopeGuard([this, list] {
        downloadAbsentFields.clear();
        if (list) {
            qDeleteAll(*list);
            delete list;
        }
    });

    if (error != QNetworkReply::NoError) {
        qCDebug(lcOps) << "[patientAPIs::addUpdatePatientCallback] Error: " << errorName(error);
        QString message;
        if (list && !list->isEmpty() && list->first())
            message = textOf(list->first()->getNotes());
        emit getPatientErrorSignal(&message);
        return;
    }

    QList<PatientRecord> records;
    if (list) {
        records.reserve(list->size());
        for (SWGPatientGet*& patient : *list) {
            if (!patient)
                continue;
            PatientRecord record = toPatientRecord(*patient);
            const auto absent = downloadAbsentFields.find(patient);
            if (absent != downloadAbsentFields.end()) {
                record.absentFields = absent->second;
                downloadAbsentFields.erase(absent);
            }
            records.append(std::move(record));
            // Each model goes as soon as its record holds the values, so that models and records
            // of a large download are not all held at once while the rows are stored.
            delete patient;
            patient = nullptr;
        }
    }
    patientsDownloaded = records.size();
    qCDebug(lcOps) << "[patientAPIs::addUpdatePatientCallback] Number of patients to update on local DB:"
                   << patientsDownloaded;

    int keptLocal = 0;
    const bool ok = localDb && localDb->upsertPatientFromCloud(records, cycleStartTime, &keptLocal);
    if (!ok) {
        QString message = QStringLiteral("Error during upsert on local DB. Patients are not synced.");
        qCDebug(lcOps) << "[patientAPIs::addUpdatePatientCallback] Error: " << message;
        emit errorSignal(&message);
    } else if (keptLocal > 0) {
        // Changed on the workstation since their last synchronisation: the local rows stay and
        // are uploaded by this cycle's patient upload.
        qCDebug(lcOps) << "[patientAPIs::addUpdatePatientCallback] Patients kept with their local changes:"
                       << keptLocal;
        patientsDownloaded -= keptLocal;
    }

    // Refused patients fail the step, so the last-synchronisation date stays and they are
    // downloaded again next cycle; the others are stored all the same.
    const QStringList refusals = downloadRefusals;
    downloadRefusals.clear();
    for (int i = 0; i < refusals.size() && i < maxRefusalEntries; ++i) {
        QString message = refusals.at(i);
        qCDebug(lcOps) << "[patientAPIs::addUpdatePatientCallback] Error: " << message;
        emit errorSignal(&message);
    }
    if (refusals.size() > maxRefusalEntries) {
        QString message = QStringLiteral("Altri %1 pazienti scaricati dal cloud rifiutati")
                              .arg(refusals.size() - maxRefusalEntries);
        emit errorSignal(&message);
    }
    emit patientReadDoneSignal(ok && refusals.isEmpty());
}

// ---- Date update ----

void patientAPIs::mgrUpdatedCallback(QString setting_id) {
    qCDebug(lcOps) << "RICEVUTO UPDATE DATE";
    updateSettingValue(setting_id.toStdString());
}

void patientAPIs::updateSettingValue(std::string settingID) {
    const std::string value = isoUtc(syncWatermark()).toStdString();
    // A cycle started within the second of the previous one may find the value stored already;
    // the write (a commit with several disk syncs) is left out then.
    std::string stored;
    const bool unchanged = localDb && localDb->selectSettingValue(settingID, stored) && stored == value;
    const bool ok = unchanged || (localDb && localDb->setSettingValue(settingID, value));
    if (!ok)
        qCDebug(lcOps) << "[patientAPIs::updateSettingValue] Error on update";
    emit updatedDateSignal(ok, patientsDownloaded);
}

// ---- Patient upload ----

void patientAPIs::mgrPatientWriteCallback() {
    qCDebug(lcOps) << "RICEVUTO START Write";
    getPatientsToSync();
}

void patientAPIs::getPatientsToSync() {
    std::vector<PatientRecord> records;
    const bool ok = localDb && localDb->selectPatientsToSync(records);
    if (!ok) {
        QString message =
            QStringLiteral("Error during reading on local DB. Patients can not be sent to Cloud");
        qCDebug(lcOps) << "[patientAPIs::getPatientsToSync] Error: " << message;
        emit retrievePatientErrorSignal(&message);
        return;
    }

    patientsPending = std::move(records);
    nextPatientToPost = 0;
    patientPostsInFlight = 0;
    patientPosts.clear();
    patientsToUpload = static_cast<int>(patientsPending.size());
    patientRepliesReceived = 0;
    patientsUploaded = 0;
    qCDebug(lcOps) << "[patientAPIs::getPatientsToSync] Number of patients to send to Cloud:"
                   << patientsToUpload;

    if (patientsToUpload == 0) {
        emit patientWriteDoneSignal(true, patientsUploaded, 0);
        return;
    }
    postPendingPatients();
}

void patientAPIs::postPendingPatients() {
    // A refusal below counts as a reply and may come back here; the outer loop goes on posting.
    if (postingPatients)
        return;
    postingPatients = true;
    while (nextPatientToPost < patientsPending.size() && patientPostsInFlight < maxRequestsInFlight) {
        const std::size_t i = nextPatientToPost++;
        const PatientRecord& record = patientsPending[i];
        const QString unsendable = unsendableReason(record);
        if (!unsendable.isEmpty()) {
            // Sending an altered value would come back with the next download over the local row.
            QString message = QStringLiteral("Paziente con id locale %1 non inviato al cloud: %2")
                                  .arg(record.id)
                                  .arg(unsendable);
            qCDebug(lcOps) << "[patientAPIs::getPatientsToSync] Error: " << message;
            emit createPatientErrorSignal(&message);
            finishPatientReply(false);
            continue;
        }
        std::unique_ptr<SWGPatientFullPost> body(toPatientFullPost(record));
        qCDebug(lcOps) << "[patientAPIs::getPatientsToSync] Ready to post patient" << (i + 1) << "of"
                       << patientsToUpload;
        ++patientPostsInFlight;
        lastWorker = nullptr;
        createPatient(*body);
        if (lastWorker)
            patientPosts.emplace(lastWorker, record);
    }
    if (nextPatientToPost >= patientsPending.size()) {
        // Everything is posted; the replies find their records in patientPosts.
        patientsPending.clear();
        patientsPending.shrink_to_fit();
        nextPatientToPost = 0;
    }
    postingPatients = false;
}

void patientAPIs::createPatientCallback(HttpRequestWorker* worker) {
    const auto post = patientPosts.find(worker);
    if (post != patientPosts.end()) {
        answeredPost = std::move(post->second);
        patientPosts.erase(post);
    } else {
        answeredPost.reset();
    }
    SWGDefaultApi::createPatientCallback(worker);
    answeredPost.reset();
}

void patientAPIs::updateSyncStatusPat(QNetworkReply::NetworkError error, Swagger::SWGPatientGet* newPat) {
    std::unique_ptr<SWGPatientGet> reply(newPat);
    // The record this reply's post sent; taken at once, so that nothing handled below can see it.
    const std::optional<PatientRecord> posted = std::move(answeredPost);
    answeredPost.reset();
    if (patientPostsInFlight > 0)
        --patientPostsInFlight;

    if (error != QNetworkReply::NoError) {
        QString message = reply ? textOf(reply->getNotes()) : QString();
        // The message is the cloud's error reply: the activity log gets it, the diagnostics do not.
        qCDebug(lcOps) << "[patientAPIs::updateSyncStatusPat] Error " << errorName(error);
        emit createPatientErrorSignal(&message);
        finishPatientReply(false);
        return;
    }

    // Only the patient this post sent is marked, and only when the reply names it: a reply naming
    // another patient (or none) marks nothing, and the patient is offered again next cycle.
    const QString named = reply ? textOf(reply->getFiscalcode()) : QString();
    reply.reset();
    if (!posted || named.isEmpty() || named != workstationText(posted->fiscalCode)) {
        QString message =
            posted
                ? QStringLiteral("La risposta del cloud all'invio del paziente con id locale %1 non nomina "
                                 "quel paziente: non è segnato come sincronizzato")
                      .arg(posted->id)
                : QStringLiteral("Risposta del cloud che non corrisponde a nessun paziente inviato: "
                                 "nessun paziente è segnato come sincronizzato");
        qCDebug(lcOps) << "[patientAPIs::updateSyncStatusPat] Error " << message;
        emit createPatientErrorSignal(&message);
        finishPatientReply(false);
        return;
    }
    if (localDb) {
        groupMarks();
        localDb->setPatientSyncDate(posted->fiscalCode, cycleStartTime);
    }
    finishPatientReply(true);
}

void patientAPIs::finishPatientReply(bool accepted) {
    ++patientRepliesReceived;
    if (accepted)
        ++patientsUploaded;
    if (patientRepliesReceived == patientsToUpload) {
        if (accepted)
            qCDebug(lcOps) << "[patientAPIs::updateSyncStatusPat] DONE ";
        patientPosts.clear();
        commitMarks();
        emit patientWriteDoneSignal(accepted, patientsUploaded, patientsToUpload);
        return;
    }
    postPendingPatients();
}

// ---- Session upload ----

void patientAPIs::mgrSessionWriteCallback() {
    qCDebug(lcOps) << "RICEVUTO START SESSION";
    retrieveListOfSessions();
}

void patientAPIs::retrieveListOfSessions() {
    std::vector<SessionRecord> records;
    const bool ok = localDb && localDb->selectSessionsToSync(records);
    if (!ok) {
        QString message =
            QStringLiteral("Error during reading on local DB. Sessions can not be sent to Cloud");
        qCDebug(lcOps) << "[patientAPIs::retrieveListOfSessions] Error " << message;
        emit retrieveSessionErrorSignal(&message);
        return;
    }

    sessionsPending = std::move(records);
    nextSessionToPost = 0;
    sessionPostsInFlight = 0;
    sessionsAwaitingReply.clear();
    sessionsCreatedEarlier.clear();
    for (const SessionRecord& record : sessionsPending)
        sessionsAwaitingReply.insert(record.id);
    sessionsToUpload = static_cast<int>(sessionsPending.size());
    sessionsFinished = 0;
    sessionsUploaded = 0;
    sessionRepliesReceived = 0;
    sessionPhaseFailed = false;
    fileUploadQueue.clear();
    fileUploadIndex = 0;
    walking = false;
    walkAgain = false;
    acquisitionAsked.clear();
    qCDebug(lcOps) << "[patientAPIs::retrieveListOfSessions] Number of sessions to send to Cloud:"
                   << sessionsToUpload;

    if (sessionsToUpload == 0) {
        emit sessionWriteDoneSignal(true, sessionsUploaded, 0);
        return;
    }
    postPendingSessions();
}

void patientAPIs::postPendingSessions() {
    // A stood-in reply runs the rest of the chain before returning, and that chain posts the next
    // sessions itself; the outer loop must not post them a second time.
    if (postingSessions)
        return;
    postingSessions = true;
    while (nextSessionToPost < sessionsPending.size() && sessionPostsInFlight < maxRequestsInFlight) {
        const std::size_t i = nextSessionToPost++;
        const SessionRecord& record = sessionsPending[i];
        if (!record.cloudId.empty()) {
            // Created in an earlier cycle whose upload or acquisition did not complete: carry on
            // as if the cloud had just created it.
            qCDebug(lcOps) << "[patientAPIs::retrieveListOfSessions] Session" << record.id
                           << "already sent, upload of files only";
            sessionsCreatedEarlier.insert(record.id);
            auto* created = new SWGSessionGet();
            created->setLocalId(record.id);
            created->setId(newText(record.cloudId));
            replayingStoredSession = true;
            emit createSessionSignal(QNetworkReply::NoError, created);
            replayingStoredSession = false;
            continue;
        }
        std::unique_ptr<SWGSessionPost> body(toSessionPost(record));
        qCDebug(lcOps) << "[patientAPIs::retrieveListOfSessions] Ready to post session" << (i + 1) << "of"
                       << sessionsToUpload;
        ++sessionPostsInFlight;
        createSession(*body);
    }
    postingSessions = false;
}

void patientAPIs::prepareFileToUploadCallback(QNetworkReply::NetworkError error,
                                              Swagger::SWGSessionGet* newSess) {
    std::unique_ptr<SWGSessionGet> reply(newSess);
    if (!replayingStoredSession && sessionPostsInFlight > 0)
        --sessionPostsInFlight;
    ++sessionRepliesReceived;

    if (error != QNetworkReply::NoError) {
        // The reply's report holds the server's error body.
        failCreation(reply ? textOf(reply->getReport()) : QString());
        return;
    }

    const int32_t localId = reply ? reply->getLocalId() : 0;
    const std::string cloudId = reply ? utf8Of(reply->getId()) : std::string();
    reply.reset();

    // Only a session posted in this step, answered once, may be queued: any other local id
    // would attach a cloud identifier to, and upload the files of, a session not sent here.
    if (sessionsAwaitingReply.erase(localId) == 0 || cloudId.empty()) {
        failCreation(
            cloudId.empty()
                ? QStringLiteral("Cloud reply without session identifier for session %1").arg(localId)
                : QStringLiteral("Cloud reply names session %1, which was not sent in this cycle")
                      .arg(localId));
        return;
    }

    SessionRecord record;
    if (localDb)
        localDb->selectSessionWithCloudId(localId, record);
    if (record.cloudId.empty()) {
        groupMarks();
        const bool stored = localDb && localDb->setSessionCloudId(localId, cloudId);
        if (!stored) {
            failCreation(QStringLiteral("Error during session update on local DB. File upload of session ") +
                         QString::number(localId) + QStringLiteral(" is stopped"));
            return;
        }
    }
    fileUploadQueue.push_back(localId);
    finishCreationReply();
}

void patientAPIs::failCreation(QString message) {
    ++sessionsFinished;
    sessionPhaseFailed = true;
    emit createSessionErrorSignal(&message);
    // The message may be the cloud's error reply: the activity log gets it, the diagnostics do not.
    qCDebug(lcOps) << "[patientAPIs::prepareFileToUploadCallback] Error";
    finishCreationReply();
}

void patientAPIs::finishCreationReply() {
    if (sessionRepliesReceived == sessionsToUpload) {
        sessionsPending.clear();
        sessionsPending.shrink_to_fit();
        nextSessionToPost = 0;
        // A session's files are marked as sent on disk: its cloud id must be stored first.
        commitMarks();
        startWalk();
        return;
    }
    postPendingSessions();
}

void patientAPIs::sendFileToUpload() {
    // An empty queue means every creation failed. An index past its end is only reachable if the
    // counts were changed from outside during the step.
    if (fileUploadIndex < 0 || static_cast<std::size_t>(fileUploadIndex) >= fileUploadQueue.size()) {
        commitMarks();
        emit sessionWriteDoneSignal(!sessionPhaseFailed, sessionsUploaded, sessionsToUpload);
        return;
    }

    const int32_t sessionId = fileUploadQueue[static_cast<std::size_t>(fileUploadIndex)];
    SessionRecord record;
    const bool found = localDb && localDb->selectSessionWithCloudId(sessionId, record);
    qCDebug(lcOps) << "[patientAPIs::prepareFileToUploadCallback] Ready to post files associaed to session"
                   << sessionId;
    if (!found || record.cloudId.empty()) {
        failCurrentSession(
            QStringLiteral("Session %1 cannot be read from local DB. Uploading process is stopped.")
                .arg(sessionId));
        return;
    }

    auto* upload = new fileUpload(localDb, host, basePath, sessionId, QString::fromStdString(record.cloudId),
                                  dataPath, QString::fromStdString(record.patientFC));
    upload->setRequestTimeout(requestTimeout());
    upload->rawUploadOptions = rawUploadOptions;
    // Empty markers of older versions carry no cloud identifier: they can only be this session's
    // when the session was created on the cloud in an earlier cycle. A session created now (a
    // database restored from before its first synchronisation, or a folder shared with another
    // session) has none of its files on the cloud yet.
    upload->trustUnlabelledMarkers = sessionsCreatedEarlier.count(sessionId) > 0;
    connect(upload, SIGNAL(sessionCompleted(bool, QString, QString)), this,
            SLOT(fileUploadCompleteCallback(bool, QString, QString)));
    connect(upload, &fileUpload::fileProgress, this,
            [this, sessionId](const QString& fileName, qint64 sent, qint64 total) {
                emit fileUploadProgress(sessionId, fileName, sent, total);
            });
    upload->findFilesToUpload();
}

void patientAPIs::fileUploadCompleteCallback(bool success, QString session_uuid, QString error) {
    qCDebug(lcOps) << "inside fileUploadCompleteCallback";
    // The reporting object is still on the stack of this emission: release it once control is
    // back in the event loop.
    if (QObject* reporter = sender())
        reporter->deleteLater();

    if (success) {
        qCDebug(lcOps) << "[patientAPIs::fileUploadCompleteCallback] Session DONE";
        acquisitionAsked = session_uuid;
        acquiredSession(&session_uuid);
        return;
    }
    // The error may be the cloud's reply: the activity log gets it, the diagnostics do not.
    qCDebug(lcOps) << "[patientAPIs::fileUploadCompleteCallback] Error";
    failCurrentSession(error);
}

void patientAPIs::failCurrentSession(QString message) {
    ++sessionsFinished;
    ++fileUploadIndex;
    sessionPhaseFailed = true;
    emit retrieveFileErrorSignal(&message);
    continueWalk();
}

void patientAPIs::continueWalk() {
    // A session that ends without a request (folder gone, nothing left to send) calls back into
    // this function from within the emission below. Nesting one emission per session would grow
    // the stack with every such session: a workstation with thousands of archived sessions
    // overflowed it. A nested call only asks for another round; the outermost call emits.
    if (walking) {
        walkAgain = true;
        return;
    }
    walking = true;
    do {
        walkAgain = false;
        if (sessionsFinished >= sessionsToUpload) {
            commitMarks();
            emit sessionWriteDoneSignal(!sessionPhaseFailed, sessionsUploaded, sessionsToUpload);
        } else {
            emit startUploadFileOfsessions();
        }
    } while (walkAgain);
    walking = false;
}

void patientAPIs::startWalk() {
    fileUploadIndex = 0;
    // The first session is started whatever the counts say: with an empty queue the walk reports
    // the end itself.
    walking = true;
    walkAgain = false;
    emit startUploadFileOfsessions();
    walking = false;
    if (walkAgain)
        continueWalk();
}

void patientAPIs::updateSyncStatusSess(QNetworkReply::NetworkError error, Swagger::SWGSuccessResponse* res) {
    std::unique_ptr<SWGSuccessResponse> reply(res);

    if (error != QNetworkReply::NoError) {
        acquisitionAsked.clear();
        // The reply's message holds the server's error body.
        const QString message = reply ? textOf(reply->getMessage()) : QString();
        qCDebug(lcOps) << "[patientAPIs::updateSyncStatusSess] Error" << errorName(error);
        reply.reset();
        failCurrentSession(message);
        return;
    }

    // Only the session the check asked about may be marked, and only when the reply names it: a
    // reply naming another session (which may have none of its files on the cloud), an empty or
    // non-JSON body, a null message or a redirect answered without a body confirm nothing.
    const QString asked = acquisitionAsked;
    acquisitionAsked.clear();
    const QString* named = reply ? reply->getMessage() : nullptr;
    if (asked.isEmpty() || !named || *named != asked) {
        QString reason;
        if (!named || named->isEmpty())
            reason =
                QStringLiteral("Cloud did not confirm session %1 as acquired: the reply names no session.")
                    .arg(asked);
        else
            reason = QStringLiteral("Cloud did not confirm session %1 as acquired: the reply names another "
                                    "session.")
                         .arg(asked);
        reply.reset();
        qCDebug(lcOps) << "[patientAPIs::updateSyncStatusSess] Error" << reason;
        failCurrentSession(reason);
        return;
    }
    reply.reset();

    ++sessionsFinished;
    ++fileUploadIndex;
    if (localDb)
        groupMarks();
    const bool marked = localDb && localDb->setSessionSyncDate(asked.toStdString(), cycleStartTime);
    if (!marked)
        qCDebug(lcOps) << "[patientAPIs::updateSyncStatusSess] Error marking session" << asked;
    ++sessionsUploaded;
    continueWalk();
}

} // namespace Swagger

/*
 * Qt Test suite for the Swagger client's JSON layer. readJsonValue fills a typed target chosen by
 * a type name (plus an element type for lists), writeJsonValue and writeJsonArray do the reverse,
 * and newModelByType and parseModelByType build models from a name. Each model's toJsonObject,
 * toJsonText and parseJsonText sit on top of these helpers, so the tests run from single values up
 * through whole models. Data-driven cases pair a _data slot, which builds the rows, with a slot of
 * the same name, which runs once per row. The two helpers in the anonymous namespace turn JSON
 * text into values and models into comparable bytes.
 */
#include "client/SWGFileGet.h"
#include "client/SWGHelpers.h"
#include "client/SWGPatientFullPost.h"
#include "client/SWGPatientGet.h"
#include "client/SWGSessionGet.h"
#include "client/SWGSessionPost.h"
#include "client/SWGSuccessResponse.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

using namespace Swagger;

namespace {

// Turns literal JSON text, or the sentinel "<undefined>", into one QJsonValue so a table row can
// name any JSON kind as a plain string.
QJsonValue parseValue(const QByteArray& json) {
    // JSON text has no literal for Undefined, so the sentinel stands in for it.
    if (json == "<undefined>")
        return QJsonValue(QJsonValue::Undefined);
    // Wrapping the text in brackets lets a bare scalar such as 42 or null parse as an array
    // document; its first element is the wanted value.
    return QJsonDocument::fromJson("[" + json + "]").array().at(0);
}

// The members a model writes, as compact JSON with sorted keys.
QByteArray written(SWGObject& model) {
    // toJsonObject hands back a heap object, and the unique_ptr deletes it once the compact bytes
    // are made.
    std::unique_ptr<QJsonObject> object(model.toJsonObject());
    return QJsonDocument(*object).toJson(QJsonDocument::Compact);
}

} // namespace

// Each private slot is a test function, run by QTEST_GUILESS_MAIN in declaration order; the moc
// include at the end is needed because Q_OBJECT sits in a .cpp.
class TestSwgModels : public QObject {
    Q_OBJECT

private slots:
    // Every scalar type name on every JSON kind; the result is shown as JSON of the stored value.
    void readScalars_data() {
        // Each row pairs a type name and a JSON literal with the expected stored value, written as
        // text so every type compares the same way.
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");

        // The ten kinds line up by index with the ten entries of every table row below.
        const QList<QByteArray> kinds{"null", "<undefined>", "true",  "false", "42",
                                      "2.5",  "\"123\"",     "\"x\"", "[1]",   "{\"a\":1}"};
        // Expected stored value per type for each kind above, in that order.
        const QMap<QString, QStringList> table{
            {"bool",
             {"false", "false", "true", "false", "false", "false", "false", "false", "false", "false"}},
            {"qint32", {"0", "0", "0", "0", "42", "0", "0", "0", "0", "0"}},
            {"qint64", {"0", "0", "1", "0", "42", "3", "123", "0", "0", "0"}},
            {"float", {"0", "0", "0", "0", "42", "2.5", "0", "0", "0", "0"}},
            {"double", {"0", "0", "0", "0", "42", "2.5", "0", "0", "0", "0"}},
            {"QString", {"<absent>", "", "", "", "", "", "123", "x", "", ""}},
        };
        // Six types times ten kinds gives 60 rows, named like "qint64 <- \"123\"", which expects
        // 123.
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            for (int i = 0; i < kinds.size(); ++i)
                QTest::newRow(qPrintable(it.key() + " <- " + kinds.at(i)))
                    << it.key() << kinds.at(i) << it->at(i);
    }
    void readScalars() {
        QFETCH(QString, type);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const QJsonValue value = parseValue(json);
        QString actual;
        // Each target starts at a value (true, 7, "old") that differs from the expected results,
        // so a pass shows the read really overwrote it. For example, bool from null must end
        // false, not stay true.
        if (type == "bool") {
            bool v = true;
            readJsonValue(&v, value, type, QString());
            actual = v ? "true" : "false";
        } else if (type == "qint32") {
            qint32 v = 7;
            readJsonValue(&v, value, type, QString());
            actual = QString::number(v);
        } else if (type == "qint64") {
            qint64 v = 7;
            readJsonValue(&v, value, type, QString());
            actual = QString::number(v);
        } else if (type == "float") {
            float v = 7;
            readJsonValue(&v, value, type, QString());
            // float goes through double so that QString::number prints 2.5 rather than needing a
            // float overload.
            actual = QString::number(double(v));
        } else if (type == "double") {
            double v = 7;
            readJsonValue(&v, value, type, QString());
            actual = QString::number(v);
        } else {
            // Strings are read through a pointer to a heap QString. Per the table, only JSON null
            // leaves the pointer null (shown as "<absent>"); Undefined and non-strings give an
            // empty string.
            auto* v = new QString("old");
            readJsonValue(&v, value, type, QString());
            actual = v ? *v : QString("<absent>");
            delete v;
        }
        QCOMPARE(actual, expected);
    }

    void readPointerTypes() {
        // A QDateTime starts null and is allocated by the read; ISO text ending in Z gives a UTC
        // time.
        QDateTime* when = nullptr;
        readJsonValue(&when, QJsonValue("2016-03-05T14:07:09Z"), "QDateTime", QString());
        QVERIFY(when);
        QCOMPARE(*when, QDateTime(QDate(2016, 3, 5), QTime(14, 7, 9), Qt::UTC));
        readJsonValue(&when, QJsonValue("not a date"), "QDateTime", QString());
        QVERIFY(when && !when->isValid());
        readJsonValue(&when, QJsonValue(QJsonValue::Null), "QDateTime", QString());
        QVERIFY(!when);

        // Starting from an existing QDate checks that a read replaces the value and that null then
        // clears the pointer.
        auto* day = new QDate(2000, 1, 1);
        readJsonValue(&day, QJsonValue("2016-03-05"), "QDate", QString());
        QCOMPARE(*day, QDate(2016, 3, 5));
        readJsonValue(&day, QJsonValue(QJsonValue::Null), "QDate", QString());
        QVERIFY(!day);

        QByteArray* bytes = nullptr;
        // QByteArray travels as base64 text both ways. Reading decodes it, writing re-encodes it,
        // and "a" encodes to "YQ==".
        readJsonValue(&bytes, QJsonValue("AAH/"), "QByteArray", QString());
        QCOMPARE(*bytes, QByteArray("\x00\x01\xff", 3));
        QJsonObject out;
        writeJsonValue("b", bytes, &out, "QByteArray");
        QCOMPARE(out.value("b").toString(), QString("AAH/"));
        *bytes = "a";
        writeJsonValue("b", bytes, &out, "QByteArray");
        QCOMPARE(out.value("b").toString(), QString("YQ=="));
        delete bytes;

        // Null target and unknown type names change nothing.
        readJsonValue(nullptr, QJsonValue(1), "qint32", QString());
        // Type names must match exactly: "int" is not one of the handled names, so the target
        // keeps 9.
        qint32 untouched = 9;
        readJsonValue(&untouched, QJsonValue(1), "int", QString());
        QCOMPARE(untouched, 9);
    }

    void readModelsByName() {
        // With a null pointer and an object value, the model is created and filled from the
        // object's members.
        SWGSuccessResponse* reply = nullptr;
        readJsonValue(&reply, QJsonValue(QJsonObject{{"message", "abc"}}), "SWGSuccessResponse", QString());
        QVERIFY(reply);
        QCOMPARE(*reply->getMessage(), QString("abc"));
        SWGSuccessResponse* first = reply;
        // A non-object leaves the model as it was.
        readJsonValue(&reply, QJsonValue("text"), "SWGSuccessResponse", QString());
        QCOMPARE(reply, first);
        // A second object value refills the model, so the message reads "def".
        readJsonValue(&reply, QJsonValue(QJsonObject{{"message", "def"}}), "SWGSuccessResponse", QString());
        QCOMPARE(*reply->getMessage(), QString("def"));
        delete reply;

        // The factory does not know the upload reply, so nothing is stored.
        SWGFileGet* file = nullptr;
        // The factory check in factories() confirms SWGFileGet is not built by name.
        readJsonValue(&file, QJsonValue(QJsonObject{{"current_type", "ecg"}}), "SWGFileGet", QString());
        QVERIFY(!file);
    }

    void readLists() {
        // Reading an array replaces the old contents: one "old" element becomes two.
        auto* texts = new QList<QString*>{new QString("old")};
        readJsonValue(&texts, QJsonValue(QJsonArray{"a", "b"}), "QList", "QString");
        QCOMPARE(texts->size(), 2);
        QCOMPARE(*texts->at(0), QString("a"));
        QCOMPARE(*texts->at(1), QString("b"));
        // Not an array, or no element type: unchanged.
        QList<QString*>* before = texts;
        readJsonValue(&texts, QJsonValue("a"), "QList", "QString");
        readJsonValue(&texts, QJsonValue(QJsonArray{"c"}), "QList", QString());
        // The pointer and its two elements stay as they were after both the non-array value and
        // the empty element type.
        QCOMPARE(texts, before);
        QCOMPARE(texts->size(), 2);
        qDeleteAll(*texts);
        delete texts;

        QList<qint32*>* numbers = nullptr;
        // Each element follows the scalar rules, so the string "2" becomes 0 for qint32, as in the
        // table.
        readJsonValue(&numbers, QJsonValue(QJsonArray{1, "2", 3}), "QList", "qint32");
        QCOMPARE(numbers->size(), 3);
        QCOMPARE(*numbers->at(0), 1);
        QCOMPARE(*numbers->at(1), 0);
        QCOMPARE(*numbers->at(2), 3);
        qDeleteAll(*numbers);
        delete numbers;

        QList<SWGObject*>* models = nullptr;
        // The non-object element 5 still yields a model, with its fiscalcode left null, so the
        // list keeps one entry per array element.
        readJsonValue(&models, QJsonValue(QJsonArray{QJsonObject{{"fiscalcode", "A"}}, 5}), "QList",
                      "SWGPatientGet");
        QCOMPARE(models->size(), 2);
        QCOMPARE(*static_cast<SWGPatientGet*>(models->at(0))->getFiscalcode(), QString("A"));
        QVERIFY(!static_cast<SWGPatientGet*>(models->at(1))->getFiscalcode());
        qDeleteAll(*models);
        delete models;

        // An element type the list rules do not know gives an empty list in place of the old one.
        auto* unknown = new QList<void*>;
        // The list pointer stays non-null but empty.
        readJsonValue(&unknown, QJsonValue(QJsonArray{1, 2}), "QList", "Widget");
        QVERIFY(unknown);
        QVERIFY(unknown->isEmpty());
        delete unknown;
    }

    void writeValues() {
        // Values whose type name is known are written under their key. The null pointer ("none")
        // and the unknown "Widget" ("odd") write nothing and are absent from the expected object.
        QJsonObject out;
        QString text("t");
        qint32 small = -5;
        qint64 big = 1LL << 40;
        bool flag = true;
        float f = 1.5f;
        double d = 0.25;
        QDate day(2016, 3, 5);
        QDateTime when(QDate(2016, 3, 5), QTime(14, 7, 9), Qt::UTC);
        writeJsonValue("text", &text, &out, "QString");
        writeJsonValue("small", &small, &out, "qint32");
        writeJsonValue("big", &big, &out, "qint64");
        writeJsonValue("flag", &flag, &out, "bool");
        writeJsonValue("f", &f, &out, "float");
        writeJsonValue("d", &d, &out, "double");
        writeJsonValue("day", &day, &out, "QDate");
        writeJsonValue("when", &when, &out, "QDateTime");
        writeJsonValue("none", nullptr, &out, "QString");
        writeJsonValue("odd", &text, &out, "Widget");
        // 1 << 40 = 1099511627776 fits exactly in a JSON double, so it prints whole. QDate and
        // QDateTime are written as ISO text.
        QCOMPARE(
            QJsonDocument(out).toJson(QJsonDocument::Compact),
            QByteArray("{\"big\":1099511627776,\"d\":0.25,\"day\":\"2016-03-05\",\"f\":1.5,\"flag\":true,"
                       "\"small\":-5,\"text\":\"t\",\"when\":\"2016-03-05T14:07:09Z\"}"));

        // A model under a name nests; under an empty name its members spread into the output.
        SWGSuccessResponse reply;
        reply.setMessage(new QString("m"));
        QJsonObject nested;
        writeJsonValue("reply", &reply, &nested, "SWGSuccessResponse");
        QCOMPARE(QJsonDocument(nested).toJson(QJsonDocument::Compact),
                 QByteArray("{\"reply\":{\"message\":\"m\"}}"));
        QJsonObject spread;
        writeJsonValue(QString(), &reply, &spread, "SWGSuccessResponse");
        QCOMPARE(QJsonDocument(spread).toJson(QJsonDocument::Compact), QByteArray("{\"message\":\"m\"}"));

        QJsonArray array;
        // The same pointer twice yields two equal entries; the "replies" argument does not show up
        // in the array's output.
        QList<SWGSuccessResponse*> replies{&reply, &reply};
        writeJsonArray(&replies, &array, "replies", "SWGSuccessResponse");
        QCOMPARE(QJsonDocument(array).toJson(QJsonDocument::Compact),
                 QByteArray("[{\"message\":\"m\"},{\"message\":\"m\"}]"));
    }

    void factories() {
        // Only these four names build a model.
        const QStringList known{"SWGPatientGet", "SWGSessionGet", "SWGSessionPost", "SWGSuccessResponse"};
        for (const QString& name : known) {
            std::unique_ptr<SWGObject> model(newModelByType(name));
            QVERIFY2(model, qPrintable(name));
        }
        // Matching is case-sensitive ("swgPatientGet" fails), and the empty name and non-model
        // names give null too.
        for (const char* name : {"SWGPatientFullPost", "SWGFileGet", "swgPatientGet", "QString", ""})
            QVERIFY2(!newModelByType(name), name);

        // parseModelByType builds by name, then fills the model from the text; local_id arrives as
        // a number.
        std::unique_ptr<SWGSessionGet> session(static_cast<SWGSessionGet*>(
            parseModelByType("{\"id\":\"u-1\",\"local_id\":7}", "SWGSessionGet")));
        QCOMPARE(*session->getId(), QString("u-1"));
        QCOMPARE(session->getLocalId(), 7);
        // For "QString" it returns a heap QString, left empty here because the text is an object.
        std::unique_ptr<QString> text(static_cast<QString*>(parseModelByType("{\"a\":1}", "QString")));
        QVERIFY(text && text->isEmpty());
        QVERIFY(!parseModelByType("{}", "SWGPatientFullPost"));
    }

    // The members each model writes by default.
    void defaultMembers_data() {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QByteArray>("expected");
        // Default-constructed models write empty strings, zero numbers, false and an empty list.
        // SWGPatientFullPost writes nine members before any optional one is set.
        QTest::newRow("SWGPatientFullPost")
            << "SWGPatientFullPost"
            << QByteArray("{\"birthdate\":\"\",\"cons_pers\":false,\"cons_sens\":false,\"fiscalcode\":\"\","
                          "\"gender\":\"\","
                          "\"height\":0,\"name\":\"\",\"surname\":\"\",\"weight\":0}");
        QTest::newRow("SWGSessionPost")
            << "SWGSessionPost"
            << QByteArray("{\"date\":\"\",\"id\":\"\",\"local_id\":0,\"medic_id\":\"\","
                          "\"patient_fiscalcode\":\"\",\"start\":\"\",\"type\":\"\"}");
        QTest::newRow("SWGFileGet")
            << "SWGFileGet"
            << QByteArray("{\"current_type\":\"\",\"patient_fiscalcode\":\"\",\"session_id\":\"\","
                          "\"type_file\":[]}");
        QTest::newRow("SWGSuccessResponse") << "SWGSuccessResponse" << QByteArray("{\"message\":\"\"}");
    }
    void defaultMembers() {
        QFETCH(QString, model);
        QFETCH(QByteArray, expected);
        std::unique_ptr<SWGObject> object;
        // These two are created directly because newModelByType returns null for them.
        if (model == "SWGPatientFullPost")
            object.reset(new SWGPatientFullPost);
        else if (model == "SWGFileGet")
            object.reset(new SWGFileGet);
        else
            object.reset(newModelByType(model));
        QCOMPARE(written(*object), expected);
    }

    void getModelsWriteEveryMember() {
        SWGPatientGet patient;
        SWGSessionGet session;
        // Default-constructed Get models write every member: 19 keys for the patient and 24 for
        // the session, each with its JSON kind.
        std::unique_ptr<QJsonObject> p(patient.toJsonObject());
        std::unique_ptr<QJsonObject> s(session.toJsonObject());
        QCOMPARE(p->keys(),
                 (QStringList{"associated_medic", "birthdate", "birthplace", "cons_pers", "cons_sens",
                              "created_at", "email", "fiscalcode", "gender", "height", "id", "name", "notes",
                              "pacemaker", "phone", "profile_id", "surname", "updated_at", "weight"}));
        QCOMPARE(s->size(), 24);
        QVERIFY(s->value("patient_id").isString());
        QVERIFY(s->value("ecg_analysis_done").isBool());
        QVERIFY(s->value("local_id").isDouble());
    }

    // The if-non-empty members appear once they hold any text, a single blank included.
    void nonEmptyMembers() {
        // Besides its nine default members, the post writes each optional string that holds any
        // text. Five are set here, so 9 + 5 = 14. Notes stays null and is left out.
        SWGPatientFullPost patient;
        patient.setPhone(new QString(" "));
        patient.setEmail(new QString("a@b.it"));
        patient.setBirthplace(new QString("Roma"));
        patient.setAssociatedMedic(new QString("7"));
        patient.setPacemaker(new QString("no"));
        patient.setNotes(nullptr);
        patient.setWeight(70);
        patient.setConsPers(true);
        std::unique_ptr<QJsonObject> p(patient.toJsonObject());
        QCOMPARE(p->size(), 14);
        QCOMPARE(p->value("phone").toString(), QString(" "));
        QVERIFY(!p->contains("notes"));
        QCOMPARE(p->value("weight").toInt(), 70);
        QCOMPARE(p->value("cons_pers").toBool(), true);

        // The session post reads all 24 members but writes only its twelve.
        SWGSessionPost session;
        // Holds all 24 session members. parseJsonText is given a named QString, as in every call
        // in this suite.
        QString full =
            "{\"id\":\"i\",\"type\":\"t\",\"name\":\"n\",\"date\":\"d\",\"start\":\"s\",\"end\":\"e\","
            "\"duration\":\"1\",\"actualduration\":\"1\",\"signals\":\"x\",\"patient_fiscalcode\":\"F\","
            "\"status\":\"st\",\"calibration\":\"c\",\"medic_id\":\"m\",\"results\":\"r\","
            "\"sleep_start\":\"a\",\"sleep_end\":\"b\",\"report\":\"rep\",\"data_path\":\"dp\","
            "\"created_at\":\"c1\",\"updated_at\":\"u1\",\"imei\":\"im\",\"ecg_analysis_done\":true,"
            "\"psg_analysis_done\":true,\"local_id\":12}";
        session.parseJsonText(full);
        QVERIFY(session.getEcgAnalysisDone());
        QCOMPARE(*session.getReport(), QString("rep"));
        std::unique_ptr<QJsonObject> s(session.toJsonObject());
        // Only twelve keys come out, sorted by QJsonObject, with local_id carrying the parsed 12.
        QCOMPARE(s->keys(), (QStringList{"calibration", "date", "end", "id", "imei", "local_id", "medic_id",
                                         "name", "patient_fiscalcode", "start", "status", "type"}));
        QCOMPARE(s->value("local_id").toInt(), 12);
    }

    void nullAgainstMissingMembers() {
        SWGPatientGet patient;
        // The string "80" reads as weight 0, and 1 is not JSON true, so cons_pers is false. An
        // empty phone stays a non-null empty string.
        QString withEmptyPhone = "{\"phone\":\"\",\"weight\":\"80\",\"cons_pers\":1}";
        patient.parseJsonText(withEmptyPhone);
        QVERIFY(patient.getPhone());
        QVERIFY(patient.getPhone()->isEmpty());
        QVERIFY(!patient.getName()); // missing reads as null
        QCOMPARE(patient.getWeight(), 0);
        QCOMPARE(patient.getConsPers(), false);
        std::unique_ptr<QJsonObject> written(patient.toJsonObject());
        // After parsing, the null strings are left out of the output. What remains is the numbers,
        // the bools and the empty phone.
        QCOMPARE(written->keys(), (QStringList{"cons_pers", "cons_sens", "height", "phone", "weight"}));

        SWGSessionGet session;
        QString stringId = "{\"local_id\":\"12\"}";
        session.parseJsonText(stringId);
        // A quoted number is not read as qint32, so local_id becomes 0.
        QCOMPARE(session.getLocalId(), 0);

        // A null member, a missing member, text that is not JSON, and an array all leave message
        // null. parseJsonText returns the model itself, and the text output is an empty indented
        // object.
        for (const char* body : {"{\"message\":null}", "{}", "not json", "[1,2]"}) {
            SWGSuccessResponse reply;
            QString text = body;
            QCOMPARE(reply.parseJsonText(text), &reply);
            QVERIFY2(!reply.getMessage(), body);
            QCOMPARE(reply.toJsonText(), QString("{\n}\n"));
        }

        // The upload reply keeps its list when "type_file" is not an array.
        SWGFileGet file;
        // A non-array type_file keeps the two-entry list. The missing current_type resets the
        // earlier "imu" to null.
        QString listed = "{\"type_file\":[\"ecg\",\"imu\"],\"current_type\":\"imu\"}";
        file.parseJsonText(listed);
        QCOMPARE(file.getTypeFile()->size(), 2);
        QString notListed = "{\"type_file\":\"ecg\"}";
        file.parseJsonText(notListed);
        QCOMPARE(file.getTypeFile()->size(), 2);
        QVERIFY(!file.getCurrentType());
        std::unique_ptr<QJsonObject> out(file.toJsonObject());
        // The null strings are dropped from the output, leaving only the list.
        QCOMPARE(QJsonDocument(*out).toJson(QJsonDocument::Compact),
                 QByteArray("{\"type_file\":[\"ecg\",\"imu\"]}"));
    }

    void indentedText() {
        SWGSuccessResponse reply;
        reply.setMessage(new QString("x"));
        // toJsonText indents by four spaces and ends with a newline.
        QCOMPARE(reply.toJsonText(), QString("{\n    \"message\": \"x\"\n}\n"));

        SWGSessionPost session;
        session.setLocalId(3);
        // The quote is escaped while è stays as UTF-8 text. The default strings and local_id 3
        // follow in key order.
        session.setId(new QString(QString::fromUtf8("è\"")));
        QCOMPARE(session.toJsonText(), QString::fromUtf8("{\n"
                                                         "    \"date\": \"\",\n"
                                                         "    \"id\": \"è\\\"\",\n"
                                                         "    \"local_id\": 3,\n"
                                                         "    \"medic_id\": \"\",\n"
                                                         "    \"patient_fiscalcode\": \"\",\n"
                                                         "    \"start\": \"\",\n"
                                                         "    \"type\": \"\"\n"
                                                         "}\n"));
        // The text reads back into an equal model.
        SWGSessionPost copy;
        // Parsing the text and writing it again reproduces it exactly.
        QString text = session.toJsonText();
        copy.parseJsonText(text);
        QCOMPARE(copy.toJsonText(), text);
        // Text after a NUL is not part of the document.
        SWGSuccessResponse cut;
        // The parse stops at the NUL, so the trailing text does not make the document invalid.
        QString withNul = QString("{\"message\":\"a\"}") + QChar(0) + "garbage";
        cut.parseJsonText(withNul);
        QCOMPARE(*cut.getMessage(), QString("a"));
    }

    void settersOwnWhatTheyTake() {
        SWGFileGet file;
        // Passing back the pointer the setter already holds keeps the list, with element "a" still
        // readable.
        file.setTypeFile(new QList<QString*>{new QString("a")});
        file.setTypeFile(file.getTypeFile()); // same pointer: kept, not freed
        QCOMPARE(*file.getTypeFile()->at(0), QString("a"));
        // The same holds for a string member: the getter still returns a non-null pointer.
        file.setSessionId(file.getSessionId());
        QVERIFY(file.getSessionId());
        file.setCurrentType(new QString("ecg"));
        QCOMPARE(*file.getCurrentType(), QString("ecg"));
    }
};

// A QCoreApplication is enough because no widgets are used.
QTEST_GUILESS_MAIN(TestSwgModels)
#include "tst_client_models.moc"

/*
 * Turns stored workstation bytes into text, trying UTF-8 and falling back to Latin-1. It compares
 * two byte strings by the text they decode to, and reduces a sex value to the cloud's one-letter
 * form.
 */
#include "db/WorkstationText.h"

#include <QTextCodec>

QString workstationText(const std::string& bytes) {
    QTextCodec* utf8 = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString text = utf8->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
    // A text counts as UTF-8 only when it has no invalid sequence and no truncated sequence at its
    // end. For example, "caf" followed by byte E9 fails and is read as Latin-1 "café".
    if (state.invalidChars == 0 && state.remainingChars == 0)
        return text;
    return QString::fromLatin1(bytes.data(), static_cast<int>(bytes.size()));
}

bool sameWorkstationText(const std::string& a, const std::string& b) {
    // Equal bytes skip both decodings.
    return a == b || workstationText(a) == workstationText(b);
}

QString canonicalSex(const QString& sex) {
    if (sex.isEmpty())
        return sex;
    const QChar first = sex.at(0).toUpper();
    if (first == QLatin1Char('M'))
        return QStringLiteral("M");
    if (first == QLatin1Char('F'))
        return QStringLiteral("F");
    return sex;
}

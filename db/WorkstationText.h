#pragma once

#include <QString>
#include <string>

// The workstation application writes its texts as UTF-8, but rows written by its older releases
// hold Latin-1 bytes. A text is read as UTF-8 when its bytes are valid UTF-8 and as Latin-1
// otherwise; embedded NULs are kept.
QString workstationText(const std::string& bytes);

// Whether two texts of the workstation mean the same text, however their bytes are encoded.
bool sameWorkstationText(const std::string& a, const std::string& b);

// The sex as the cloud holds it: "M" for a text beginning with M or m, "F" for one beginning with
// F or f, the empty text for an empty one, any other text as it is.
QString canonicalSex(const QString& sex);

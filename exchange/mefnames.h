// Names and text as the model format holds them: identifiers made of the document's names, and XML text
// escaped.
#pragma once

#include <QByteArray>
#include <QString>

namespace MefNames {

// The text with every character XML 1.0 cannot hold replaced; only free text (labels) may need it, since
// an id or event name holding one refuses the document.
QString xmlCharacters(const QString &text);

// Whether the text is an identifier of the format as the writer spells them.
bool isIdentifier(const QString &text);

// The text made an identifier of the format, which other readers take as a name: letters, digits, '_' and
// single inner hyphens, starting with a letter or '_'. Anything else ('.', the path separator, '/',
// brackets, blanks) becomes '_'.
QString identifier(const QString &text);

// Text as XML 1.0 holds it: markup characters escaped, and in an attribute the white space it would
// otherwise fold.
QByteArray escaped(const QString &text, bool attribute);

} // namespace MefNames

// Names and text as the model format holds them: identifiers made of the document's names, and XML text
// escaped.
#include "mefnames.h"

#include "xmlelementtree.h"

namespace {

// A letter beyond ASCII that every XML 1.0 name may start with.
bool isNameLetter(QChar c)
{
    // One UTF-16 unit is tested at a time. Characters beyond U+FFFF come as two surrogates, which
    // lie outside these ranges, so such letters do not count as name letters.
    const char16_t u = c.unicode();
    const bool inRanges = (u >= 0xC0 && u <= 0xD6) || (u >= 0xD8 && u <= 0xF6) || (u >= 0xF8 && u <= 0x2FF)
        || (u >= 0x370 && u <= 0x37D) || (u >= 0x37F && u <= 0x1FFF) || (u >= 0x2070 && u <= 0x218F)
        || (u >= 0x2C00 && u <= 0x2FEF) || (u >= 0x3001 && u <= 0xD7FF) || (u >= 0xF900 && u <= 0xFDCF)
        || (u >= 0xFDF0 && u <= 0xFFFD);
    // The ranges also hold characters that are no letters, such as the euro sign U+20AC; isLetter
    // drops those.
    return inRanges && c.isLetter();
}

bool isAsciiLetter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

// The hyphen is left out on purpose of the callers' own tests: whether it may stand depends on its
// neighbours.
bool isNameCharacter(QChar c)
{
    return isAsciiLetter(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_')
        || isNameLetter(c);
}

} // namespace

namespace MefNames {

QString xmlCharacters(const QString &text)
{
    if (invalidCharacter(text) < 0)
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A surrogate pair is copied whole. Tested one by one, its halves would each count as
        // invalid and a good character would be lost.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += c;
            out += text.at(++i);
        } else {
            out += invalidCharacter(QString(c)) >= 0 ? QChar(0xFFFD) : c;
        }
    }
    return out;
}

bool isIdentifier(const QString &text)
{
    if (text.isEmpty()
        || !(isAsciiLetter(text.at(0)) || text.at(0) == QLatin1Char('_') || isNameLetter(text.at(0))))
        return false;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A hyphen needs a name character after it, which rules out a last and a doubled one; the
        // first character is tested above. "a-b" passes, "a-" and "a--b" do not.
        if (c == QLatin1Char('-') ? i + 1 == text.size() || !isNameCharacter(text.at(i + 1))
                                  : !isNameCharacter(c))
            return false;
    }
    return true;
}

QString identifier(const QString &text)
{
    // What is already an identifier stays as it is. Otherwise different texts may come out equal:
    // "a.b" and "a/b" both give "a_b", so a caller that needs distinct names must see to that
    // itself.
    if (isIdentifier(text))
        return text;
    QString out;
    out.reserve(text.size() + 1);
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        out += isAsciiLetter(c) || digit || c == QLatin1Char('_') || c == QLatin1Char('-') || isNameLetter(c)
            ? c
            : QLatin1Char('_');
    }
    // Works in place from left to right, so a replaced hyphen no longer counts as a neighbour:
    // "a--b" becomes "a_-b", where the second hyphen now stands alone.
    for (qsizetype i = 0; i < out.size(); ++i) {
        if (out.at(i) == QLatin1Char('-')
            && (i == 0 || i + 1 == out.size() || out.at(i - 1) == QLatin1Char('-')
                || out.at(i + 1) == QLatin1Char('-')))
            out[i] = QLatin1Char('_');
    }
    // A leading digit is legal inside a name but not at its start: "1a" becomes "_1a". Empty text
    // becomes "_".
    if (out.isEmpty()
        || !(isAsciiLetter(out.at(0)) || out.at(0) == QLatin1Char('_') || isNameLetter(out.at(0))))
        out.prepend(QLatin1Char('_'));
    return out;
}

QByteArray escaped(const QString &text, bool attribute)
{
    // Characters are cleaned first, then escaped in one pass into a new string, so an ampersand
    // put in by an escape is not escaped again. A carriage return is written as a numeric
    // reference in plain text as well, since an XML parser would otherwise read it as a line feed.
    const QString clean = xmlCharacters(text);
    QString out;
    out.reserve(clean.size());
    for (const QChar c : clean) {
        const char16_t u = c.unicode();
        if (u == '&')
            out += QLatin1String("&amp;");
        else if (u == '<')
            out += QLatin1String("&lt;");
        else if (u == '>')
            out += QLatin1String("&gt;");
        else if (u == '"' && attribute)
            out += QLatin1String("&quot;");
        else if (u == 0xD || (attribute && (u == 0x9 || u == 0xA)))
            out += QStringLiteral("&#%1;").arg(int(u));
        else
            out += c;
    }
    return out.toUtf8();
}

} // namespace MefNames

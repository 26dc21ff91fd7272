// JSON text written the way QJsonDocument::Indented writes it.
#include "indentedjson.h"

#include <cmath>

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QVariant>

namespace {

// Takes a value from 0 to 15 and gives a lower-case digit: 9 becomes '9' and 10 becomes 'a'.
// Callers mask or shift down to four bits first, since a larger value would run on past 'f'.
char hexDigit(unsigned value)
{
    return char(value < 10 ? '0' + value : 'a' + value - 10);
}

void appendEscape(QByteArray *out, char16_t unit)
{
    *out += "\\u";
    // Goes from the top four bits to the lowest, so the result has four digits with leading zeros
    // kept: 0xd83d gives d, 8, 3, d.
    for (int shift = 12; shift >= 0; shift -= 4)
        *out += hexDigit((unit >> shift) & 0xf);
}

} // namespace

// Escapes and converts UTF-16 to UTF-8 in one pass over the code units, quotes included. An empty
// text gives just the two quotes.
void IndentedJson::appendString(QByteArray *out, const QString &text)
{
    *out += '"';
    const qsizetype size = text.size();
    const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t u = units[i];
        if (u < 0x80) {
            switch (u) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\b':
                *out += "\\b";
                break;
            case '\f':
                *out += "\\f";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            default:
                if (u < 0x20) {
                    *out += "\\u00";
                    *out += hexDigit(u >> 4);
                    *out += hexDigit(u & 0xf);
                } else {
                    *out += char(u);
                }
            }
        } else if (u < 0x800) {
            *out += char(0xc0 | (u >> 6));
            *out += char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(units[i + 1])) {
            // The increment consumes the low half, so the loop does not meet it again as a lone
            // surrogate. The pair d83d de00 joins to U+1F600 and gives the bytes f0 9f 98 80.
            const char32_t c = QChar::surrogateToUcs4(u, units[++i]);
            *out += char(0xf0 | (c >> 18));
            *out += char(0x80 | ((c >> 12) & 0x3f));
            *out += char(0x80 | ((c >> 6) & 0x3f));
            *out += char(0x80 | (c & 0x3f));
        } else if (QChar::isSurrogate(u)) {
            // A lone surrogate has no UTF-8 form; the framework writes it as an escape.
            appendEscape(out, u);
        } else {
            *out += char(0xe0 | (u >> 12));
            *out += char(0x80 | ((u >> 6) & 0x3f));
            *out += char(0x80 | (u & 0x3f));
        }
    }
    *out += '"';
}

void IndentedJson::appendNumber(QByteArray *out, double number)
{
    // The framework keeps a whole number as an integer only where the double holds every integer (up to
    // 2^53), and writes it without an exponent; larger whole numbers stay doubles, so 1e17 is "1e+17".
    constexpr double kExactIntegers = 9007199254740992.0;
    // NaN fails the first comparison and infinity the second, so the cast to qint64 sees just
    // values it can hold. Negative zero passes both and comes out as "0".
    if (std::trunc(number) == number && std::abs(number) <= kExactIntegers) {
        *out += QByteArray::number(qint64(number));
    } else if (std::isfinite(number)) {
        *out += QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
    } else {
        *out += "null";
    }
}

QByteArray IndentedJson::string(const QString &text)
{
    QByteArray out;
    appendString(&out, text);
    return out;
}

QByteArray IndentedJson::number(double number)
{
    QByteArray out;
    appendNumber(&out, number);
    return out;
}

void IndentedJson::indent(int depth)
{
    out.append(QByteArray(4 * depth, ' '));
}

// Writes what must stand between the previous text and the next key or value. After a key that is
// nothing, as the value stays on the key's line; a value outside any container gets no indentation
// either, whatever the base depth.
void IndentedJson::beforeValue()
{
    if (afterKey) {
        afterKey = false;
        return;
    }
    if (open.empty())
        return;
    if (open.back())
        out += ",\n";
    else
        out += '\n';
    // The open container counts itself in the size, so at base depth 0 the members of the
    // outermost object are indented by 4 blanks.
    open.back() = true;
    indent(baseDepth + int(open.size()));
}

// The name is copied without escaping, so it must hold no quote, backslash or control character.
// The flag is set after beforeValue(), which would otherwise clear it.
void IndentedJson::key(const char *name)
{
    beforeValue();
    out += '"';
    out += name;
    out += "\": ";
    afterKey = true;
}

// The separator comes before the push because it belongs to the parent container, whose entry must
// still be on top.
void IndentedJson::beginObject()
{
    beforeValue();
    out += '{';
    open.push_back(false);
}

// Popping first puts the brace at the parent's indentation. The line break is written for an empty
// object too, giving "{", a new line and "}". Needs a matching beginObject(), as the stack must
// not be empty here.
void IndentedJson::endObject()
{
    open.pop_back();
    out += '\n';
    indent(baseDepth + int(open.size()));
    out += '}';
}

void IndentedJson::beginArray()
{
    beforeValue();
    out += '[';
    open.push_back(false);
}

void IndentedJson::endArray()
{
    open.pop_back();
    out += '\n';
    indent(baseDepth + int(open.size()));
    out += ']';
}

void IndentedJson::value(const QString &text)
{
    beforeValue();
    appendString(&out, text);
}

void IndentedJson::value(double number)
{
    beforeValue();
    appendNumber(&out, number);
}

void IndentedJson::value(const QJsonValue &json)
{
    switch (json.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = json.toObject();
        beginObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Does what key() does, but escapes the name, since a key from a parsed object can
            // hold any character.
            beforeValue();
            appendString(&out, it.key());
            out += ": ";
            afterKey = true;
            value(it.value());
        }
        endObject();
        break;
    }
    case QJsonValue::Array: {
        beginArray();
        for (const QJsonValue &element : json.toArray())
            value(element);
        endArray();
        break;
    }
    case QJsonValue::String:
        value(json.toString());
        break;
    case QJsonValue::Double:
        // A whole number read from JSON text stays a 64-bit integer in the framework, whatever its size, and
        // is written as one; a double follows the double's rule.
        if (json.toVariant().typeId() == QMetaType::LongLong) {
            // Goes around the double overload, which would round 9007199254740993 to a
            // neighbouring value.
            beforeValue();
            out += QByteArray::number(json.toInteger());
        } else {
            value(json.toDouble());
        }
        break;
    case QJsonValue::Bool:
        beforeValue();
        out += json.toBool() ? "true" : "false";
        break;
    // Null and undefined values both end up here.
    default:
        beforeValue();
        out += "null";
        break;
    }
}

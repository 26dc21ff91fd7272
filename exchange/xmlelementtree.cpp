// The one way model files are read as XML.
#include "xmlelementtree.h"

#include <algorithm>
#include <utility>

#include <QXmlStreamReader>

namespace {

// Where byte `offset` of `bytes` lies: its line, and its column counted in characters from 1.
std::pair<int, int> placeOf(const QByteArray &bytes, qsizetype offset)
{
    int line = 1;
    int column = 1;
    for (qsizetype i = 0; i < offset; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == '\n') {
            ++line;
            column = 1;
        } else if ((byte & 0xC0) != 0x80) {
            ++column;
        }
    }
    return {line, column};
}

// The length of the well-formed UTF-8 sequence at `i`, or 0 where it is not one (a stray or missing
// continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or cut off by the end).
int sequenceLength(const QByteArray &bytes, qsizetype i)
{
    // Past the end this gives 0, which is no continuation byte, so a sequence cut off by the end
    // fails the checks below without a length test of its own.
    const auto at = [&](qsizetype k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; };
    const unsigned char lead = at(i);
    if (lead < 0x80)
        return 1;
    int length = 0;
    // The range allowed for the second byte. Some lead bytes narrow it, and that is where most
    // ill-formed sequences are told apart.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could begin nothing but overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
        // be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would be an overlong form; after F4 one above 8F would
        // lie beyond U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (at(i + 1) < low || at(i + 1) > high)
        return 0;
    for (int k = 2; k < length; ++k) {
        if ((at(i + k) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// Whether the document is UTF-8 by its own account: no byte-order mark of another form, and no XML
// declaration that names another encoding.
bool declaresUtf8(const QByteArray &bytes)
{
    if (bytes.startsWith("\xFE\xFF") || bytes.startsWith("\xFF\xFE"))
        return false;
    if (!bytes.startsWith("<?xml"))
        return true;
    const qsizetype end = bytes.indexOf("?>");
    // Without a closing "?>" the declaration is taken as empty and the bytes count as UTF-8.
    const QByteArray declaration = bytes.left(end < 0 ? 0 : end);
    const qsizetype at = declaration.indexOf("encoding");
    if (at < 0)
        return true;
    const QByteArray rest = declaration.mid(at + 8).trimmed();
    if (!rest.startsWith('='))
        return true;
    // Drops the equals sign, then the opening quote. The closing quote is still there, so encoding
    // = "UTF-8" leaves utf-8" and the name is compared by its beginning.
    const QByteArray name = rest.mid(1).trimmed().mid(1).toLower();
    return name.startsWith("utf-8") || name.startsWith("utf8");
}

} // namespace

// Walks the raw bytes once before QXmlStreamReader is given any, so overlong runs, too many
// attributes and invalid UTF-8 are refused first. It tracks just enough markup to know where runs
// begin and end; whether the XML is well-formed is left to the reader. Throws XmlError, else
// returns the number of start tags.
qsizetype XmlElementTree::prescan(const QByteArray &bytes, int source) const
{
    const auto fail = [&](qsizetype offset, const QString &what) {
        const auto [line, column] = placeOf(bytes, offset);
        throw XmlError {XmlLocation {source, line, column}, what};
    };
    const bool utf8 = declaresUtf8(bytes);
    // Outside markup, in a start tag (counting its attributes), inside a quoted value, or in markup whose
    // end is `closing`.
    enum class State { Text, StartTag, Quoted, Skipped } state = State::Text;
    char quote = 0;
    QByteArray closing;
    int attributes = 0;
    qsizetype startTags = 0;
    // Where the text, tag or markup being scanned began.
    qsizetype tokenStart = 0;
    // The bytes before `end` are all of that one run.
    const auto refuseLongRun = [&](qsizetype end) {
        // Runs at every step, so an overlong run is stopped as soon as it passes the limit and is
        // reported where it began. Quoted counts as part of its start tag.
        if (end - tokenStart <= limits.maxTokenBytes)
            return;
        const QString limit = QString::number(limits.maxTokenBytes);
        if (state == State::Text)
            fail(tokenStart, QStringLiteral("text of more than %1 bytes between two tags").arg(limit));
        else if (state == State::Skipped)
            fail(tokenStart, QStringLiteral("markup of more than %1 bytes").arg(limit));
        else
            fail(tokenStart, QStringLiteral("a start tag of more than %1 bytes").arg(limit));
    };
    for (qsizetype i = 0; i < bytes.size();) {
        cancel.step();
        refuseLongRun(i);
        if (utf8) {
            const int length = sequenceLength(bytes, i);
            if (length == 0)
                fail(i, QStringLiteral("invalid UTF-8"));
            // Every byte of a multi-byte character is 0x80 or above, so none can be mistaken for
            // markup and the whole character is stepped over.
            if (length > 1) {
                i += length;
                continue;
            }
        }
        const char c = bytes[i];
        switch (state) {
        case State::Text:
            if (c == '<') {
                tokenStart = i;
                const QByteArrayView next = QByteArrayView(bytes).sliced(i + 1);
                // Comments and CDATA must be recognized before the plain "!" below, or they would
                // end at the first ">" inside them.
                if (next.startsWith("!--")) {
                    state = State::Skipped;
                    closing = "-->";
                } else if (next.startsWith("![CDATA[")) {
                    state = State::Skipped;
                    closing = "]]>";
                } else if (next.startsWith("?")) {
                    state = State::Skipped;
                    closing = "?>";
                } else if (next.startsWith("!") || next.startsWith("/")) {
                    state = State::Skipped;
                    closing = ">";
                } else {
                    state = State::StartTag;
                    attributes = 0;
                    ++startTags;
                }
            }
            break;
        case State::StartTag:
            // Within quotes a ">" does not end the tag and a "=" is no attribute: <a b="x=y"
            // c='1'> counts 2.
            if (c == '"' || c == '\'') {
                state = State::Quoted;
                quote = c;
            } else if (c == '=' && ++attributes > limits.maxAttributes) {
                fail(i, QStringLiteral("an element with more than %1 attributes").arg(limits.maxAttributes));
            } else if (c == '>') {
                state = State::Text;
                tokenStart = i + 1;
            }
            break;
        case State::Quoted:
            if (c == quote)
                state = State::StartTag;
            break;
        case State::Skipped:
            // Jumps past the whole closing mark, so the next text run starts behind it; continue
            // skips the ++i that would lose a byte.
            if (QByteArrayView(bytes).sliced(i).startsWith(closing)) {
                i += closing.size();
                state = State::Text;
                tokenStart = i;
                continue;
            }
            break;
        }
        ++i;
    }
    // The loop has checked each run only up to the last byte it looked at; this covers the run
    // that reaches the end of the file.
    refuseLongRun(bytes.size());
    return startTags;
}

// Returns the first match in document order. An absent attribute and an empty one both give an
// empty string; found tells them apart.
QString XmlElement::attribute(const QString &name, bool *found) const
{
    for (const auto &attribute : attributes) {
        if (attribute.first == name) {
            if (found)
                *found = true;
            return attribute.second;
        }
    }
    if (found)
        *found = false;
    return QString();
}

int invalidCharacter(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        // Settles the bulk of ordinary text with one test; the rarer cases follow.
        if (u >= 0x20 && u < 0xD800)
            continue;
        // A high surrogate followed by a low one is a single valid character, so both are stepped
        // over. A surrogate on its own falls through to the refusal.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        // Gives the offending code unit as an int, so that U+0000 is distinct from the -1 that
        // means nothing was found.
        if (c.isSurrogate() || u == 0xFFFE || u == 0xFFFF || (u < 0x20 && u != 0x9 && u != 0xA && u != 0xD))
            return int(u);
    }
    return -1;
}

XmlElementTree::XmlElementTree(const QStringList &vocabulary, const XmlLimits &limits,
                               const std::atomic<bool> *cancel)
    : vocabulary(vocabulary), limits(limits), cancel(cancel)
{
    // Sorts positions instead of words, so a code stays the word's place in the vocabulary while
    // codeOf can search by halves. For "or", "and", "not" the sorted list is 1, 2, 0.
    for (int i = 0; i < int(vocabulary.size()); ++i)
        sorted.push_back(i);
    std::sort(sorted.begin(), sorted.end(),
              [&](int a, int b) { return vocabulary.at(a) < vocabulary.at(b); });
}

int XmlElementTree::codeOf(QStringView name) const
{
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), name, [&](int code, QStringView key) {
        return QStringView(vocabulary.at(code)) < key;
    });
    // lower_bound gives the first word not less than the name, which may be a different word, so
    // equality is still checked. An unknown name gives -1.
    if (found != sorted.end() && QStringView(vocabulary.at(*found)) == name)
        return *found;
    return -1;
}

XmlLocation XmlElementTree::location(int index) const
{
    const XmlElement &element = at(index);
    return XmlLocation {element.source, element.line, element.column};
}

// Appends one file's elements to the shared list and returns the index of its root, so several
// files can stand in one tree, told apart by source. The element limit therefore counts what
// earlier calls have read. Failures are thrown as XmlError.
int XmlElementTree::read(const QByteArray &bytes, int source, int textCode)
{
    const qsizetype startTags = prescan(bytes, source);
    // Fed a megabyte at a time: given the whole file at once, the reader decodes it whole, two bytes a
    // character beside the file's own.
    constexpr qsizetype kFeedBytes = qsizetype(1) << 20;
    QXmlStreamReader reader;
    qsizetype fed = 0;
    // A token longer than a feed is read a feed at a time, so the flag is looked at with each one too.
    const auto feed = [&] {
        cancel.now();
        const qsizetype count = qMin(kFeedBytes, bytes.size() - fed);
        reader.addData(bytes.mid(fed, count));
        fed += count;
    };
    feed();
    const auto fail = [&](const QString &what) {
        throw XmlError {XmlLocation {source, int(reader.lineNumber()), int(reader.columnNumber())}, what};
    };
    // Names and text are handed on as read; what a document cannot hold is refused where it stands.
    const auto check = [&](QStringView text) {
        const int invalid = invalidCharacter(text);
        if (invalid >= 0)
            fail(QStringLiteral("the character U+%1 cannot stand in XML 1.0")
                     .arg(QString::number(invalid, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
    };
    // Reserves for the first file alone, from the prescan's count; later files rely on the
    // vector's own growth.
    if (elements.empty())
        elements.reserve(std::size_t(qMin<qsizetype>(startTags, limits.maxElements)));

    // The elements not yet closed, outermost first. Indices are kept rather than pointers because
    // appending may move the elements.
    std::vector<int> open;
    int root = -1;
    // The reader also counts as at its end when the bytes fed so far run out. That is an error
    // only when nothing is left to feed.
    while (!reader.atEnd()
           || (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < bytes.size())) {
        cancel.step();
        const QXmlStreamReader::TokenType token = reader.readNext();
        // The token was cut short by the end of a feed, so nothing is dispatched; more bytes are
        // added and it is read again.
        if (reader.error() == QXmlStreamReader::PrematureEndOfDocumentError && fed < bytes.size()) {
            feed();
            continue;
        }
        switch (token) {
        case QXmlStreamReader::DTD:
            // Refused before any content is read, so no entity it declares is ever expanded.
            fail(QStringLiteral("a document type declaration (DTD) is not accepted"));
            break;
        case QXmlStreamReader::EntityReference:
            fail(QStringLiteral("the entity reference &%1; is not accepted").arg(reader.name()));
            break;
        case QXmlStreamReader::StartElement: {
            // Tested before the element is opened: with a limit of 2 the root and its child pass
            // and a grandchild is refused.
            if (int(open.size()) >= limits.maxDepth)
                fail(QStringLiteral("elements nested deeper than %1").arg(limits.maxDepth));
            if (int(elements.size()) >= limits.maxElements)
                fail(QStringLiteral("more than %1 elements").arg(limits.maxElements));
            check(reader.name());
            XmlElement element;
            element.code = codeOf(reader.name());
            // A known name takes the vocabulary's string, whose data Qt shares, so repeated tags
            // need no copy of their own. An unknown name is kept as written, with code -1.
            element.tag = element.code >= 0 ? vocabulary.at(element.code) : reader.name().toString();
            element.source = source;
            element.line = int(reader.lineNumber());
            element.column = int(reader.columnNumber());
            const QXmlStreamAttributes attributes = reader.attributes();
            element.attributes.reserve(std::size_t(attributes.size()));
            for (const QXmlStreamAttribute &attribute : attributes) {
                check(attribute.name());
                check(attribute.value());
                const int code = codeOf(attribute.name());
                element.attributes.emplace_back(code >= 0 ? vocabulary.at(code) : attribute.name().toString(),
                                                attribute.value().toString());
            }
            // The index the element will have once appended. Elements are stored in the order of
            // their start tags, so a parent's index is lower than those of its children.
            const int index = int(elements.size());
            if (open.empty())
                root = index;
            else
                elements[std::size_t(open.back())].children.push_back(index);
            elements.push_back(std::move(element));
            open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement: {
            XmlElement &element = elements[std::size_t(open.back())];
            // Trimmed at the end tag and not piece by piece, since text may arrive in several
            // tokens and the spaces between them belong to it.
            if (!element.text.isEmpty())
                element.text = element.text.trimmed();
            open.pop_back();
            break;
        }
        case QXmlStreamReader::Characters:
            // Checked before deciding whether to keep it, so a bad character is refused in text
            // that is dropped too.
            check(reader.text());
            // A negative textCode keeps no text at all. Without this test it could equal the -1 of
            // elements with unknown names, and their text would be gathered.
            if (!open.empty() && textCode >= 0) {
                XmlElement &element = elements[std::size_t(open.back())];
                if (element.code == textCode) {
                    if (element.text.size() + reader.text().size() > limits.maxTextLength)
                        fail(QStringLiteral("text longer than %1 characters").arg(limits.maxTextLength));
                    element.text += reader.text();
                }
            }
            break;
        default:
            break;
        }
    }
    // Also reached when the file ends within an element: with all bytes fed, the premature end is
    // a real error.
    if (reader.hasError())
        fail(QStringLiteral("not well-formed XML: %1").arg(reader.errorString()));
    if (root < 0)
        fail(QStringLiteral("no root element"));
    return root;
}

// The one way model files are read as XML.
#include "xmlelementtree.h"

#include <algorithm>

#include <QXmlStreamReader>

// Turns XML bytes into elements held in one pool, where parents refer to children by index. The
// constructor sorts indices into the vocabulary, and codeOf searches them for the tags and
// attribute names that read meets. One pass of read keeps a stack of open elements, links each new
// one to the stack's top and returns the root's index. Later reads append to the same pool, so
// earlier indices stay valid. A refusal is thrown as XmlError and leaves the elements added so far
// in the pool.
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

XmlElementTree::XmlElementTree(const QStringList &vocabulary, const XmlLimits &limits)
    : vocabulary(vocabulary), limits(limits)
{
    for (int i = 0; i < int(vocabulary.size()); ++i)
        sorted.push_back(i);
    // Sorts the indices, not the strings, so codes keep the caller's order: for "or", "and" this
    // gives 1, 0, and finding "and" first in order yields code 1.
    std::sort(sorted.begin(), sorted.end(),
              [&](int a, int b) { return vocabulary.at(a) < vocabulary.at(b); });
}

int XmlElementTree::codeOf(QStringView name) const
{
    const auto found = std::lower_bound(sorted.begin(), sorted.end(), name, [&](int code, QStringView key) {
        return QStringView(vocabulary.at(code)) < key;
    });
    // lower_bound gives the first entry not less than the name, which may be a different string or
    // the end.
    if (found != sorted.end() && QStringView(vocabulary.at(*found)) == name)
        return *found;
    return -1;
}

XmlLocation XmlElementTree::location(int index) const
{
    const XmlElement &element = at(index);
    return XmlLocation {element.source, element.line, element.column};
}

int XmlElementTree::read(const QByteArray &bytes, int source, int textCode)
{
    QXmlStreamReader reader(bytes);
    const auto fail = [&](const QString &what) {
        throw XmlError {XmlLocation {source, int(reader.lineNumber()), int(reader.columnNumber())}, what};
    };
    // Guesses one element per 48 bytes, so 4800 bytes reserve room for 100; the cap keeps a huge
    // input from reserving beyond the element limit.
    if (elements.empty())
        elements.reserve(std::size_t(qMin<qsizetype>(bytes.size() / 48, limits.maxElements)));

    std::vector<int> open;
    int root = -1;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            // Refused before any content is read, so no entity it declares is ever expanded.
            fail(QStringLiteral("a document type declaration (DTD) is not accepted"));
            break;
        case QXmlStreamReader::EntityReference:
            fail(QStringLiteral("the entity reference &%1; is not accepted").arg(reader.name()));
            break;
        case QXmlStreamReader::StartElement: {
            // Tested before the push: with a limit of 256, the 256th level is accepted and the
            // 257th refused.
            if (int(open.size()) >= limits.maxDepth)
                fail(QStringLiteral("elements nested deeper than %1").arg(limits.maxDepth));
            if (int(elements.size()) >= limits.maxElements)
                fail(QStringLiteral("more than %1 elements").arg(limits.maxElements));
            XmlElement element;
            // The reader's name() is the local name, so a namespace prefix plays no part in the
            // code or tag.
            element.code = codeOf(reader.name());
            element.tag = element.code >= 0 ? vocabulary.at(element.code) : reader.name().toString();
            element.source = source;
            element.line = int(reader.lineNumber());
            element.column = int(reader.columnNumber());
            const QXmlStreamAttributes attributes = reader.attributes();
            element.attributes.reserve(std::size_t(attributes.size()));
            for (const QXmlStreamAttribute &attribute : attributes) {
                const int code = codeOf(attribute.name());
                element.attributes.emplace_back(code >= 0 ? vocabulary.at(code) : attribute.name().toString(),
                                                attribute.value().toString());
            }
            const int index = int(elements.size());
            if (open.empty())
                root = index;
            else
                elements[std::size_t(open.back())].children.push_back(index);
            // May move the whole pool, so the stack and the child lists hold indices rather than
            // pointers.
            elements.push_back(std::move(element));
            open.push_back(index);
            break;
        }
        case QXmlStreamReader::EndElement: {
            XmlElement &element = elements[std::size_t(open.back())];
            // Trimmed only at the end tag, because text can arrive in several pieces whose inner
            // spaces must survive.
            if (!element.text.isEmpty())
                element.text = element.text.trimmed();
            open.pop_back();
            break;
        }
        case QXmlStreamReader::Characters:
            // A negative textCode keeps no text; without this test, -1 would match every tag
            // outside the vocabulary.
            if (!open.empty() && textCode >= 0) {
                XmlElement &element = elements[std::size_t(open.back())];
                if (element.code == textCode) {
                    // Counts untrimmed text, surrounding white space included, before appending.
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
    // The loop also ends on a parse error, so truncated input is caught here.
    if (reader.hasError())
        fail(QStringLiteral("not well-formed XML: %1").arg(reader.errorString()));
    if (root < 0)
        fail(QStringLiteral("no root element"));
    return root;
}

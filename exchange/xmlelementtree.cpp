// The one way model files are read as XML.
#include "xmlelementtree.h"

#include <algorithm>

#include <QXmlStreamReader>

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

namespace {

// The first character XML 1.0 cannot hold (an unpaired surrogate a decoder made, a control character, or
// one of the two non-characters of the plane), as its code, or -1 for none.
int invalidCharacter(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0xD800)
            continue;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate() || u == 0xFFFE || u == 0xFFFF || (u < 0x20 && u != 0x9 && u != 0xA && u != 0xD))
            return int(u);
    }
    return -1;
}

} // namespace

XmlElementTree::XmlElementTree(const QStringList &vocabulary, const XmlLimits &limits)
    : vocabulary(vocabulary), limits(limits)
{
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
    // Names and text are handed on as read; what a document cannot hold is refused where it stands.
    const auto check = [&](QStringView text) {
        const int invalid = invalidCharacter(text);
        if (invalid >= 0)
            fail(QStringLiteral("the character U+%1 cannot stand in XML 1.0")
                     .arg(QString::number(invalid, 16).toUpper().rightJustified(4, QLatin1Char('0'))));
    };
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
            if (int(open.size()) >= limits.maxDepth)
                fail(QStringLiteral("elements nested deeper than %1").arg(limits.maxDepth));
            if (int(elements.size()) >= limits.maxElements)
                fail(QStringLiteral("more than %1 elements").arg(limits.maxElements));
            check(reader.name());
            XmlElement element;
            element.code = codeOf(reader.name());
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
            if (!element.text.isEmpty())
                element.text = element.text.trimmed();
            open.pop_back();
            break;
        }
        case QXmlStreamReader::Characters:
            check(reader.text());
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
    if (reader.hasError())
        fail(QStringLiteral("not well-formed XML: %1").arg(reader.errorString()));
    if (root < 0)
        fail(QStringLiteral("no root element"));
    return root;
}

// The one way model files are read as XML: no DTD, no entities, bounded depth, element count and text.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

#include "conversioncancel.h"

struct XmlElement {
    QString tag;
    // The tag's place in the reader's vocabulary, -1 for a tag outside it.
    int code = -1;
    // Index of the file the element comes from, and where its start tag ends in that file.
    int source = 0;
    int line = 0;
    int column = 0;
    std::vector<std::pair<QString, QString>> attributes;
    // Character data directly inside the element, trimmed; kept only for the tags the reader asks for.
    QString text;
    std::vector<int> children;

    // The attribute's value; `found` tells an empty value from a missing attribute.
    QString attribute(const QString &name, bool *found = nullptr) const;
};

struct XmlLimits {
    int maxDepth = 256;
    int maxElements = 1000000;
    int maxTextLength = 65536;
    // No element of a model needs more than a few; the XML reader's own duplicate check is quadratic.
    int maxAttributes = 64;
    // The XML reader holds each token whole, two bytes a character, until it ends, even one it reports
    // nothing of (blanks between elements, a comment): so no run of text between two tags, and no tag,
    // comment or other markup, may be longer. A model's longest token, a label, takes at most a quarter
    // of it.
    qsizetype maxTokenBytes = qsizetype(1) << 20;
};

// A place in the files being read, for errors and warnings; line 0 for the model as a whole.
struct XmlLocation {
    int source = 0;
    int line = 0;
    int column = 0;
};

// Refusal of a file, at a place in it.
struct XmlError {
    XmlLocation where;
    QString what;
};

// The first character XML 1.0 cannot hold (an unpaired surrogate a decoder made, a control character, or
// one of the two non-characters of the plane), as its code, or -1 for none. The reader refuses a file that
// holds one; the writer refuses a name holding one.
int invalidCharacter(QStringView text);

// Every element of every file read so far, in one pool; each file's root is an index into it.
class XmlElementTree
{
public:
    // Tags and attribute names of `vocabulary` are coded by their index and share its strings. Reading
    // throws ConversionCancelled soon after `cancel` is set.
    explicit XmlElementTree(const QStringList &vocabulary, const XmlLimits &limits = XmlLimits(),
                            const std::atomic<bool> *cancel = nullptr);

    // Reads one file; the text of elements coded `textCode` is kept. Returns the root's index, or throws
    // XmlError for a file that is not well-formed, declares a document type, refers to an entity, or goes
    // past a limit (the element count over all files read), or, unless it declares another encoding, is
    // not UTF-8.
    int read(const QByteArray &bytes, int source, int textCode);

    const XmlElement &at(int index) const { return elements[std::size_t(index)]; }
    XmlLocation location(int index) const;

private:
    int codeOf(QStringView name) const;
    // Refuses, in one pass over the bytes, what the XML reader would be slow to find, would place wrongly
    // or would hold whole: bytes that are not UTF-8, a start tag with more attributes than the limit, and
    // a token longer than the limit. Returns the number of start tags.
    qsizetype prescan(const QByteArray &bytes, int source) const;

    QStringList vocabulary;
    // Indices into the vocabulary in the order of their strings, for a search without allocating.
    std::vector<int> sorted;
    XmlLimits limits;
    // Counts bytes scanned and tokens read.
    mutable CancelCheck cancel;
    std::vector<XmlElement> elements;
};

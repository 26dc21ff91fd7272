// The files of one model as every part of the reader sees them: elements, cancel check point, warnings.
#pragma once

#include <vector>

#include <QList>
#include <QString>

#include "conversioncancel.h"
#include "mefreader.h"
#include "xmlelementtree.h"

namespace MefReading {

// Why the model cannot be read, and where; "Invalid model: " and the place go in front of it.
struct ModelError {
    XmlLocation where;
    QString what;
};

// The reader is built in parts, each a class on the one below it, each adding one room of the reading:
// MefInput, MefScope, MefEvaluation, MefEvents, MefCcfGroups, MefGates, MefTop, and the reader itself in
// mefreader.cpp, which runs them in order. Their state is the model read so far; nothing outlives a read.
class MefInput
{
public:
    MefInput(const QList<MefSource> &sources, const MefReadOptions &options);

protected:
    [[noreturn]] void fail(int element, const QString &what) const
    {
        throw ModelError {tree.location(element), what};
    }
    [[noreturn]] void unsupported(int element) const
    {
        fail(element, QStringLiteral("unsupported element <%1>").arg(tree.at(element).tag));
    }
    int code(int element) const { return tree.at(element).code; }
    // Every walk over the elements asks for their children, so each counts as a step of work.
    const std::vector<int> &children(int element) const
    {
        cancel.step();
        return tree.at(element).children;
    }
    // "FILE, line L, column C: " (without the file when it has no name).
    QString where(const XmlLocation &location) const;
    // Kept up to a fixed number of warnings; the others are only counted.
    void warn(const XmlLocation &location, const QString &what);

    QString requiredName(int element) const;
    QString labelOf(int element) const;
    // The one child that is neither label nor attributes; -1 when there is none and `optional`.
    int onlyContent(int element, const QString &what, bool optional) const;
    double attributeNumber(int element, const QString &name) const;
    int attributeInteger(int element, const QString &name) const;
    // The "value" of a <constant> or <bool>.
    bool attributeTruth(int element) const;

    const QList<MefSource> &sources;
    const MefReadOptions &options;
    XmlElementTree tree;
    // Counts the elements and nodes visited; the walks over nodes step it themselves.
    mutable CancelCheck cancel;
    QList<MefWarning> warnings;
    int warningsOver = 0;
};

} // namespace MefReading

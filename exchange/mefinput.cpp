// The reading of the elements every part of the model reader shares.
#include "mefinput.h"

#include <cmath>

#include "mefvocabulary.h"

namespace MefReading {

namespace {

// Takes names, labels, numbers and single contents out of elements, and gathers what is to be
// reported. A value that is missing or malformed ends the reading through fail, which throws with
// the element's place, so callers need not check what they get back. Warnings do not stop
// anything; they are collected up to a limit and counted beyond it.
constexpr int kMaxWarnings = 200;

} // namespace

// `sources` and `options` are kept as references, so the caller's objects must outlive the reader.
MefInput::MefInput(const QList<MefSource> &sources, const MefReadOptions &options)
    : sources(sources), options(options), tree(vocabulary(), XmlLimits(), options.cancel),
      cancel(options.cancel)
{ }

QString MefInput::where(const XmlLocation &location) const
{
    // The location's source is an index into `sources`, so a place that belongs to no source must
    // not be passed here.
    const QString &file = sources.at(location.source).name;
    const QString place = QStringLiteral("line %1, column %2: ").arg(location.line).arg(location.column);
    return file.isEmpty() ? place : file + QStringLiteral(", ") + place;
}

void MefInput::warn(const XmlLocation &location, const QString &what)
{
    // After 203 warnings the list holds 200 and `warningsOver` is 3; the reader adds that count as
    // a last entry.
    if (warnings.size() >= kMaxWarnings) {
        ++warningsOver;
        return;
    }
    warnings.append(MefWarning {sources.at(location.source).name, location.line, what});
}

QString MefInput::requiredName(int element) const
{
    // A name is a token: blanks around it are no part of it.
    const QString name = token(tree.at(element).attribute(word(AttrName)));
    if (name.isEmpty())
        fail(element, QStringLiteral("<%1> without a name").arg(tree.at(element).tag));
    return name;
}

QString MefInput::labelOf(int element) const
{
    // The first label counts; without one the result is empty, which is not an error.
    for (int child : children(element)) {
        if (code(child) == TagLabel)
            return tree.at(child).text;
    }
    return QString();
}

int MefInput::onlyContent(int element, const QString &what, bool optional) const
{
    int found = -1;
    for (int child : children(element)) {
        if (isDescriptive(code(child)))
            continue;
        // The error is placed at the second content element, the one too many; a missing one can
        // be placed at the parent alone.
        if (found >= 0)
            fail(child, QStringLiteral("wrong number of arguments: %1 has more than one").arg(what));
        found = child;
    }
    if (found < 0 && !optional)
        fail(element, QStringLiteral("wrong number of arguments: %1 is missing").arg(what));
    return found;
}

double MefInput::attributeNumber(int element, const QString &name) const
{
    bool found = false;
    const QString text = tree.at(element).attribute(name, &found);
    if (!found)
        fail(element, QStringLiteral("<%1> without a %2").arg(tree.at(element).tag, name));
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        fail(element, QStringLiteral("\"%1\" is not a number").arg(text));
    return value;
}

int MefInput::attributeInteger(int element, const QString &name) const
{
    bool found = false;
    const QString text = tree.at(element).attribute(name, &found);
    if (!found)
        fail(element, QStringLiteral("<%1> without a %2").arg(tree.at(element).tag, name));
    bool ok = false;
    // toInt refuses fractions and values beyond the range of int, so "2.0" is an error and is not
    // rounded.
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        fail(element, QStringLiteral("\"%1\" is not an integer").arg(text));
    return value;
}

bool MefInput::attributeTruth(int element) const
{
    // The comparison is exact in case: "True" is refused. No return follows the last line because
    // fail does not come back.
    const QString text = tree.at(element).attribute(word(AttrValue)).trimmed();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    fail(element, QStringLiteral("\"%1\" is neither true nor false").arg(text));
}

} // namespace MefReading

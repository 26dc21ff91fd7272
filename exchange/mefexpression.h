// The model's expressions as the document's JSON expressions ({"exponential": [...]}), and back.
#pragma once

#include <functional>

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QStringList>

#include "xmlelementtree.h"

namespace MefExpression {

// What only the reader knows: the document's name of the parameter a reference element stands for, and the
// distribution (the document's "distribution" object) a deviate element comes to.
struct Resolver {
    std::function<QString(int element)> parameter;
    std::function<QJsonObject(int element)> deviate;
};

// The JSON expression of the model's `element`: numbers, parameters, the mission time, arithmetic and the
// built-ins by their names (an <exponential> of four arguments as "GLM", a <periodic-test> of eleven in its
// five-argument form, as the reader takes it), deviates as {"deviate": distribution}. Undefined for an
// element the document's expressions do not have.
QJsonValue toJson(const XmlElementTree &tree, int element, const Resolver &resolver);

// `expression` as the model's elements, one a line, indented by two spaces `indent` times, appended to `out`;
// false, with nothing appended, for a value that is not an expression.
bool toXml(const QJsonValue &expression, int indent, QByteArray &out);

// The document's parameters a model can define as they stand, by name: the first of each name whose value,
// distribution or expression can be written, whose expression names only such parameters, and that is on
// no cycle of them, and whose name `nameWritable` takes (an identifier of the format). Anything else would
// make a model that cannot be read back.
QSet<QString> writableParameters(const QJsonArray &parameters,
                                 const std::function<bool(const QString &)> &nameWritable);
// The parameter names `expression` holds, in the order they stand, repeats included.
QStringList parameterNames(const QJsonValue &expression);
// Whether every parameter `expression` names is in `names`.
bool namesOnly(const QJsonValue &expression, const QSet<QString> &names);

// A distribution of the document's shapes as the model's deviate; false, with nothing appended, for one
// of another shape.
bool distributionXml(const QJsonObject &distribution, int indent, QByteArray &out);

} // namespace MefExpression

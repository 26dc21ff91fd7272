// The document's nodes, and the probabilities and values of the model's events.
#include "mefevents.h"

#include <QSet>

#include "mefexpression.h"
#include "mefvocabulary.h"

namespace MefReading {

// Only names handed out here count as taken, so an id assigned without this call can still clash.
// The result is taken too: after "pump" and "pump~2", a wish for "pump~2" gives "pump~2~2".
QString MefEvents::uniqueId(const QString &wanted)
{
    QString id = wanted;
    for (int n = 2; usedIds.contains(id); ++n)
        id = wanted + QLatin1Char('~') + QString::number(n);
    usedIds.insert(id);
    return id;
}

// Callers hold the returned index, not a reference, because push_back may move every node; a
// reference into `nodes` is good only until the next call.
int MefEvents::newNode(const QString &id, const QString &type, const XmlLocation &where)
{
    Node node;
    node.id = id;
    node.type = type;
    node.where = where;
    nodes.push_back(std::move(node));
    return int(nodes.size()) - 1;
}

// Needs event.node to be an index from newNode already. The node ends with its probability plus at
// most one of an expression or a distribution.
void MefEvents::fillBasicEvent(int index)
{
    const Definition &event = definitions[std::size_t(index)];
    const int expression = onlyContent(
        event.element, QStringLiteral("the expression of basic event \"%1\"").arg(event.name), true);
    if (expression < 0) {
        warn(tree.location(event.element),
             QStringLiteral("basic event \"%1\" has no probability; 0 is used").arg(event.name));
        return;
    }
    const Value value = evaluate(expression, event.container);
    // Written as a negated range so that NaN, for which both comparisons are false, is caught as
    // well.
    if (!(value.number >= 0 && value.number <= 1))
        fail(expression,
             QStringLiteral("the probability %1 of basic event \"%2\" lies outside [0, 1]")
                 .arg(number(value.number), event.name));
    Node &node = nodes[std::size_t(event.node)];
    node.probability = value.number;
    // An expression keeps its parameters' distributions where they are, shared by every event naming them.
    node.expression = documentExpression(expression, event.container);
    // With an expression stored, the distributions stay reachable through it, so neither the copy
    // nor the warning below applies.
    if (!node.expression.isUndefined())
        return;
    if (!value.distribution.isEmpty() && !value.approximated) {
        node.distribution = value.distribution;
        // An origin of 0 or more is the index of the definition the distribution came from; its
        // use is counted there.
        if (value.origin >= 0)
            ++definitions[std::size_t(value.origin)].distributionUses;
    } else if (value.approximated) {
        warn(tree.location(expression),
             QStringLiteral("the distributions in the expression of basic event \"%1\" "
                            "are taken at their means; the event keeps no distribution")
                 .arg(event.name));
    }
}

QJsonValue MefEvents::documentExpression(int element, int container)
{
    const int tag = code(element);
    // The range test relies on the deviate tags standing together in the enumeration, from
    // TagUniformDeviate to TagHistogram.
    if (tag == TagFloat || tag == TagInt || tag == TagBool
        || (tag >= TagUniformDeviate && tag <= TagHistogram))
        return QJsonValue::Undefined;
    MefExpression::Resolver resolver;
    resolver.parameter = [this, container](int reference) {
        const int found = resolve(parameters, requiredName(reference), container);
        // An empty name makes the converter give up the whole expression, so the caller falls back
        // to the plain value.
        if (found < 0)
            return QString();
        // Records the way back from document name to definition, which documentParameters needs.
        parameterById.insert(definitions[std::size_t(found)].id, found);
        return definitions[std::size_t(found)].id;
    };
    resolver.deviate
        = [this, container](int deviateElement) { return deviate(deviateElement, container).distribution; };
    return MefExpression::toJson(tree, element, resolver);
}

// Run this after fillBasicEvent has filled the nodes in `order`, since that sets their expressions
// and parameterById. If an event names A and A names B, the list starts as A and gains B while A
// is converted.
QJsonArray MefEvents::documentParameters(const std::vector<int> &order)
{
    std::vector<int> named;
    QSet<int> seen;
    const auto name = [&](const QJsonValue &expression) {
        for (const QString &id : MefExpression::parameterNames(expression)) {
            const int found = parameterById.value(id, -1);
            if (found >= 0 && !seen.contains(found)) {
                seen.insert(found);
                named.push_back(found);
            }
        }
    };
    for (const int index : order) {
        cancel.step();
        name(nodes[std::size_t(index)].expression);
    }
    QJsonArray list;
    // Converting one parameter may name more: the list grows as it is walked.
    for (std::size_t k = 0; k < named.size(); ++k) {
        const Definition &parameter = definitions[std::size_t(named[k])];
        const int element = onlyContent(parameter.element, parameter.name, false);
        const int tag = code(element);
        QJsonObject entry {{QStringLiteral("name"), parameter.id}};
        const QJsonValue expression = documentExpression(element, parameter.container);
        // A deviate also leaves `expression` undefined, so it must be tested before the branch
        // that writes a plain value.
        if (tag >= TagUniformDeviate && tag <= TagHistogram)
            entry.insert(QStringLiteral("distribution"), deviate(element, parameter.container).distribution);
        else if (expression.isUndefined() || expression.isDouble())
            entry.insert(QStringLiteral("value"), parameter.value.number);
        else
            entry.insert(QStringLiteral("expression"), expression);
        // Comes after the conversion, which has just entered these names in parameterById.
        name(expression);
        list.append(entry);
    }
    return list;
}

void MefEvents::fillHouseEvent(int index)
{
    const Definition &event = definitions[std::size_t(index)];
    const int constant
        = onlyContent(event.element, QStringLiteral("the value of house event \"%1\"").arg(event.name), true);
    if (constant >= 0 && code(constant) != TagConstant && code(constant) != TagBool)
        unsupported(constant);
    // Without a constant the probability is 0.
    nodes[std::size_t(event.node)].probability = constant >= 0 && attributeTruth(constant) ? 1 : 0;
}

} // namespace MefReading

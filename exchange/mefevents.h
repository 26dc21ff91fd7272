// The document's nodes as the reader makes them, and the probabilities and values of the model's events.
#pragma once

#include <vector>

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "mefevaluation.h"
#include "mefreader.h"

namespace MefReading {

// One node of the document as it is read: its children are indices into the reader's nodes.
struct Node : MefNodeFields {
    std::vector<int> children;
    XmlLocation where;
};

class MefEvents : public MefEvaluation
{
public:
    using MefEvaluation::MefEvaluation;

protected:
    int newNode(const QString &id, const QString &type, const XmlLocation &where);
    // `wanted`, or `wanted~2`, `wanted~3`, ... when an id is already taken; taken from then on.
    QString uniqueId(const QString &wanted);
    void fillBasicEvent(int definition);
    void fillHouseEvent(int definition);
    // The parameters the expressions of the nodes in `order` name, and the ones theirs name, in the order
    // first named.
    QJsonArray documentParameters(const std::vector<int> &order);

    std::vector<Node> nodes;

private:
    // The document's expression of an event's probability: undefined for a constant, a deviate written in
    // place (the node's "distribution") and a construct the document's expressions lack.
    QJsonValue documentExpression(int element, int container);

    // The parameters the document's expressions name, by their document name.
    QHash<QString, int> parameterById;
};

} // namespace MefReading

#include "faulttreedocument.h"

#include <QJsonValue>

#include <stdexcept>

namespace {

QString stringOf(const QJsonObject &object, const QString &key)
{
    return object.value(key).toString();
}

} // namespace

DocumentArrays documentArrays(const QJsonDocument &document)
{
    const QJsonObject top = document.object();
    DocumentArrays arrays;
    const QJsonValue data = top.value(QStringLiteral("data"));
    if (data.isString()) {
        QJsonParseError error;
        const QJsonDocument inner = QJsonDocument::fromJson(data.toString().toUtf8(), &error);
        if (error.error != QJsonParseError::NoError)
            return arrays;
        const QJsonObject object = inner.object();
        arrays.nodes = object.value(QStringLiteral("nodes")).toArray();
        arrays.edges = object.value(QStringLiteral("edges")).toArray();
        arrays.options = object.value(QStringLiteral("options"));
    } else if (top.contains(QStringLiteral("nodes"))) {
        arrays.nodes = top.value(QStringLiteral("nodes")).toArray();
        arrays.edges = top.value(QStringLiteral("edges")).toArray();
        arrays.options = top.value(QStringLiteral("options"));
    }
    return arrays;
}

void FaultTreeDocument::parse(const DocumentArrays &arrays)
{
    nodes.clear();
    ordered.clear();
    for (const QJsonValue &element : arrays.nodes) {
        const QJsonObject object = element.toObject();
        QString id = stringOf(object, QStringLiteral("id"));
        if (id.isEmpty())
            continue;
        auto node = std::make_unique<FaultTreeNode>();
        node->id = id;
        node->type = stringOf(object, QStringLiteral("type"));
        node->data = object.value(QStringLiteral("data")).toObject();
        nodes[id] = std::move(node);
    }
    for (const QJsonValue &element : arrays.edges) {
        const QJsonObject object = element.toObject();
        const auto source = nodes.find(stringOf(object, QStringLiteral("source")));
        if (source == nodes.end())
            continue;
        const auto target = nodes.find(stringOf(object, QStringLiteral("target")));
        if (target == nodes.end())
            continue;
        source->second->children.push_back(target->second.get());
    }
    ordered.reserve(nodes.size());
    for (const auto &entry : nodes) {
        entry.second->index = int(ordered.size());
        ordered.push_back(entry.second.get());
    }
}

FaultTreeNode *FaultTreeDocument::findTopEvent() const
{
    std::vector<bool> isChild(ordered.size(), false);
    for (const FaultTreeNode *node : ordered) {
        for (const FaultTreeNode *child : node->children)
            isChild[child->index] = true;
    }
    FaultTreeNode *top = nullptr;
    for (FaultTreeNode *node : ordered) {
        if (isChild[node->index])
            continue;
        const bool gate = node->type.endsWith(QLatin1String("-gate"))
            || stringOf(node->data, QStringLiteral("logicGate")).endsWith(QLatin1String("-gate"));
        if (!gate)
            continue;
        if (top)
            throw std::runtime_error("Multiple top events found.");
        top = node;
    }
    return top;
}

bool isMonotonicDocument(const DocumentArrays &arrays)
{
    for (const QJsonValue &element : arrays.nodes) {
        const QString type = stringOf(element.toObject(), QStringLiteral("type"));
        if (type == QLatin1String("not-gate") || type == QLatin1String("xor-gate"))
            return false;
    }
    return true;
}

bool isEventType(const QString &type)
{
    return type == QLatin1String("basic-event") || type == QLatin1String("conditional-event")
        || type == QLatin1String("house-event") || type == QLatin1String("undeveloped-event");
}

QString eventSerial(const FaultTreeNode &node)
{
    const QJsonValue sn = node.data.value(QStringLiteral("eventSn"));
    return sn.isString() ? sn.toString() : node.id;
}

QString gateKind(const FaultTreeNode &node)
{
    const QString logicGate = stringOf(node.data, QStringLiteral("logicGate"));
    return logicGate.isEmpty() ? node.type : logicGate;
}

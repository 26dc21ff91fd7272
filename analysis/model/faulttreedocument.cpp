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

QString readSerial(const QJsonObject &data, const QString &id)
{
    const QJsonValue sn = data.value(QStringLiteral("eventSn"));
    return sn.isString() ? sn.toString() : id;
}

std::optional<QString> readDescription(const QJsonObject &data)
{
    const QJsonValue description = data.value(QStringLiteral("eventDescription"));
    if (!description.isString())
        return std::nullopt;
    return description.toString();
}

double readUnavailability(const QJsonObject &data)
{
    const QJsonValue unavailability = data.value(QStringLiteral("unavailability"));
    return unavailability.isDouble() ? unavailability.toDouble() : 0.0;
}

int readVoteThreshold(const QJsonObject &data)
{
    return data.value(QStringLiteral("k")).toInt(1);
}

QString readKindName(const QString &type, const QJsonObject &data)
{
    const QString logicGate = stringOf(data, QStringLiteral("logicGate"));
    return logicGate.isEmpty() ? type : logicGate;
}

bool isEventType(const QString &type)
{
    return type == QLatin1String("basic-event") || type == QLatin1String("conditional-event")
        || type == QLatin1String("house-event") || type == QLatin1String("undeveloped-event");
}

NodeKind readKind(const QString &type, const QString &kindName)
{
    if (isEventType(type))
        return NodeKind::Event;
    if (kindName == QLatin1String("and-gate") || kindName == QLatin1String("inhibit-gate"))
        return NodeKind::And;
    if (kindName == QLatin1String("or-gate"))
        return NodeKind::Or;
    if (kindName == QLatin1String("not-gate"))
        return NodeKind::Not;
    if (kindName == QLatin1String("xor-gate"))
        return NodeKind::Xor;
    if (kindName == QLatin1String("vote-gate"))
        return NodeKind::Vote;
    return NodeKind::Unsupported;
}

void FaultTreeDocument::parse(const DocumentArrays &arrays, const std::function<void()> &checkpoint)
{
    nodes.clear();
    ordered.clear();
    typesMonotone = true;
    constexpr qsizetype kElementsPerCheck = 4096;
    qsizetype read = 0;
    const auto check = [&] {
        if (checkpoint && ++read % kElementsPerCheck == 0)
            checkpoint();
    };
    for (const QJsonValue &element : arrays.nodes) {
        check();
        const QJsonObject object = element.toObject();
        const QString type = stringOf(object, QStringLiteral("type"));
        if (type == QLatin1String("not-gate") || type == QLatin1String("xor-gate"))
            typesMonotone = false;
        QString id = stringOf(object, QStringLiteral("id"));
        if (id.isEmpty())
            continue;
        const QJsonObject data = object.value(QStringLiteral("data")).toObject();
        auto node = std::make_unique<FaultTreeNode>();
        node->id = id;
        node->type = type;
        node->kindName = readKindName(type, data);
        node->kind = readKind(type, node->kindName);
        node->serial = readSerial(data, id);
        node->description = readDescription(data);
        node->probability = readUnavailability(data);
        node->k = readVoteThreshold(data);
        node->distribution = data.value(QStringLiteral("distribution"));
        node->gateLike = type.endsWith(QLatin1String("-gate"))
            || stringOf(data, QStringLiteral("logicGate")).endsWith(QLatin1String("-gate"));
        nodes[id] = std::move(node);
    }
    for (const QJsonValue &element : arrays.edges) {
        check();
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
        if (isChild[node->index] || !node->gateLike)
            continue;
        if (top)
            throw std::runtime_error("Multiple top events found.");
        top = node;
    }
    return top;
}

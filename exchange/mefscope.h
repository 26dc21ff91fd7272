// The model's definitions and their scopes: files, fault trees, components, and names looked up in them.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QHash>
#include <QJsonObject>
#include <QPair>
#include <QSet>
#include <QString>

#include "mefinput.h"

namespace MefReading {

enum class Kind { Gate, BasicEvent, HouseEvent, Parameter, Group };

// A fault tree or component, its path the names from the outermost one down, joined by dots.
struct Container {
    QString path;
    int parent = -1;
    bool defaultPublic = true;
    int element = -1;
};

// An expression's value at the mission time. A deviate's value is its mean and it keeps its distribution
// as long as nothing computes with it.
struct Value {
    double number = 0;
    QJsonObject distribution;
    // The parameter whose own expression is the deviate, -1 for one written in place.
    int origin = -1;
    // A distribution was taken at its mean inside a computation.
    bool approximated = false;
};

// An element the model defines: a gate, an event, a parameter or a CCF group.
struct Definition {
    Kind kind = Kind::Gate;
    QString name;
    QString id;
    int element = -1;
    // -1: model-data.
    int container = -1;
    bool isPublic = true;
    // A common-cause member: its group.
    int group = -1;
    int node = -1;
    // Parameters: 0 not evaluated, 1 on the way to its value, 2 done.
    int state = 0;
    Value value;
    int distributionUses = 0;
    // Of a parameter whose value cannot be worked out: why, for the first expression that names it.
    std::optional<ModelError> failure;
};

// The names of one kind of element: public ones by name, private ones by container and name, and all by
// their full path through fault tree and components.
struct Namespace {
    QHash<QString, int> publicNames;
    QHash<QPair<int, QString>, int> privateNames;
    QHash<QString, int> paths;
};

// "gate", "basic event", ...: as errors and warnings name a kind.
QString kindName(Kind kind);

class MefScope : public MefInput
{
public:
    using MefInput::MefInput;

protected:
    bool isPublic(int element, bool inherited) const;
    // The node id a model written from a document keeps for an element whose name had to differ from it.
    QString documentId(int element) const;

    void collectRoot(int root);
    // The file an <include> (the format's, or XInclude's) names, among the files given: marked included,
    // and read as part of the model like every file given.
    void include(int element);
    int addContainer(int element, int parent, bool defaultPublic);
    void collectContainer(int element, int container);
    void collectModelData(int element);
    int addDefinition(Kind kind, int element, int container, const QString &name, bool isPublic);
    int define(Kind kind, int element, int container);
    void addGroup(int element, int container);
    Namespace &namespaceOf(Kind kind);
    int resolve(const Namespace &names, const QString &name, int container) const;

    // Each <define-substitution>, with the container it stands in (-1: the model).
    std::vector<std::pair<int, int>> substitutions;
    // Per file: whether another file includes it.
    std::vector<bool> included;
    std::vector<Container> containers;
    QSet<QString> containerPaths;
    std::vector<Definition> definitions;
    QHash<int, std::vector<int>> groupMembers;
    Namespace events;
    Namespace parameters;
    Namespace groups;
    QSet<QString> usedIds;
};

} // namespace MefReading

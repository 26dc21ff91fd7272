// Models in the Open-PSA Model Exchange Format read into the editor's fault-tree document, part by part.
#include "mefreader.h"

#include <vector>

#include <QHash>
#include <QJsonDocument>

#include "indentedjson.h"
#include "meftop.h"
#include "mefvocabulary.h"

using namespace MefReading;

namespace {

// Reads a whole model in one pass of fixed steps and reduces it to the nodes under its top gate.
// The run collects the definitions of all files, gives each event and gate a node, then fills the
// nodes, so that a formula may refer to something defined later. Errors in events, and in gates
// when a top is named, are set aside by node and raised once that node turns out to lie under the
// top. Errors and cancellation travel as exceptions as far as run, which turns them into fields of
// the result. The result is then written out as the document's JSON.
class Reader : public MefTop
{
public:
    using MefTop::MefTop;

    MefImport run();

private:
    // Every file read and its definitions collected; returns the root element of each.
    std::vector<int> collectFiles();
    // A node for every event and gate defined, under its id.
    void makeNodes();
    // The events and groups filled; what cannot be is kept in `deferred`, an error only under the top gate.
    // Returns whether the model defines a gate.
    bool fillEvents(QHash<int, ModelError> &deferred);
    // The gates filled; one whose formula cannot be read is an error, unless a named top may leave it out:
    // then it is kept in `deferred` too.
    void fillGates(QHash<int, ModelError> &deferred);
    // The nodes in `order` into the import, their children as places in it.
    void writeNodes(const std::vector<int> &order, MefImport &result);
};

std::vector<int> Reader::collectFiles()
{
    if (sources.isEmpty())
        throw ModelError {XmlLocation {}, QStringLiteral("no model file")};
    // All files are parsed before any is collected, and roots[i] belongs to sources[i]; the
    // include flags rely on the same numbering.
    std::vector<int> roots;
    for (int source = 0; source < int(sources.size()); ++source)
        roots.push_back(tree.read(sources.at(source).bytes, source, TagLabel));
    included.assign(sources.size(), false);
    // Files whose root only an include makes legal wait until the files that include them are read.
    std::vector<bool> collected(roots.size(), false);
    // Passes repeat until one collects nothing. If file 0 is included by file 1 and that by file
    // 2, the passes collect 2, then 1, then 0, and a fourth finds nothing left.
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            const int tag = code(roots[i]);
            if (collected[i] || ((tag == TagDefineFaultTree || tag == TagModelData) && !included[i]))
                continue;
            collectRoot(roots[i]);
            collected[i] = true;
            progress = true;
        }
    }
    // Files still waiting have not been included by any file collected so far. They go to
    // collectRoot all the same, so they are not passed over in silence.
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (!collected[i])
            collectRoot(roots[i]);
    }
    return roots;
}

void Reader::makeNodes()
{
    nodes.reserve(definitions.size());
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        cancel.step();
        Definition &definition = definitions[i];
        QString type;
        // A basic event that belongs to a group becomes an OR gate, whose children come when the
        // group is filled. Parameters and groups get no node at all.
        if (definition.kind == Kind::BasicEvent)
            type = definition.group >= 0 ? kOrGate : kBasicEvent;
        else if (definition.kind == Kind::HouseEvent)
            type = kHouseEvent;
        else if (definition.kind != Kind::Gate)
            continue;
        // The index is stored in the definition, which is where references find their node, even
        // while that node is still unfilled.
        definition.node = newNode(definition.id, type, tree.location(definition.element));
        if (definition.group < 0)
            nodes[std::size_t(definition.node)].label = labelOf(definition.element);
    }
}

bool Reader::fillEvents(QHash<int, ModelError> &deferred)
{
    bool anyGate = false;
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        // Each definition has its own try, so one bad event does not keep the rest from being
        // filled. Other exceptions, such as cancellation, pass through.
        try {
            switch (definitions[i].kind) {
            case Kind::Parameter:
                break;
            case Kind::BasicEvent:
                // Members of a group are skipped here; their group fills them.
                if (definitions[i].group < 0)
                    fillBasicEvent(int(i));
                break;
            case Kind::HouseEvent:
                fillHouseEvent(int(i));
                break;
            case Kind::Group:
                fillGroup(int(i));
                break;
            case Kind::Gate:
                anyGate = true;
                break;
            }
        } catch (const ModelError &error) {
            // A group has no node of its own, so its error is set down for each member. Their
            // children are cleared, because the group may have failed half way.
            if (definitions[i].kind == Kind::Group) {
                for (int member : groupMembers.value(int(i))) {
                    nodes[std::size_t(definitions[std::size_t(member)].node)].children.clear();
                    deferred.insert(definitions[std::size_t(member)].node, error);
                }
            } else {
                deferred.insert(definitions[i].node, error);
            }
        }
    }
    return anyGate;
}

void Reader::fillGates(QHash<int, ModelError> &deferred)
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (definitions[i].kind != Kind::Gate)
            continue;
        try {
            fillGate(int(i));
        } catch (const ModelError &error) {
            // With no top named, the first gate that cannot be read ends the reading.
            if (options.top.isEmpty())
                throw;
            // Without children the gate is a plain leaf for the walks that follow. It can still be
            // reached, and that is how run finds its error.
            nodes[std::size_t(definitions[i].node)].children.clear();
            deferred.insert(definitions[i].node, error);
        }
    }
}

void Reader::writeNodes(const std::vector<int> &order, MefImport &result)
{
    std::vector<int> place(nodes.size(), -1);
    // Translates node indices into places in the result: for the order {4, 1}, node 4 gets place 0
    // and node 1 place 1. Every child of a listed node must be listed too, or its place would stay
    // -1.
    for (std::size_t i = 0; i < order.size(); ++i)
        place[std::size_t(order[i])] = int(i);
    result.nodes.reserve(qsizetype(order.size()));
    for (int index : order) {
        cancel.step();
        Node &node = nodes[std::size_t(index)];
        MefNode out;
        // Copies the fields both node types share; the children are added separately, because
        // their numbers mean places here and not indices.
        static_cast<MefNodeFields &>(out) = node;
        // One node with an expression is enough to make json write the mission time and the
        // parameters.
        result.expressions = result.expressions || !node.expression.isUndefined();
        out.children.reserve(qsizetype(node.children.size()));
        for (int child : node.children)
            out.children.append(place[std::size_t(child)]);
        result.nodes.append(std::move(out));
    }
}

MefImport Reader::run()
{
    MefImport result;
    try {
        const std::vector<int> roots = collectFiles();
        // A node for every event and gate defined, under its id; then what each holds.
        makeNodes();
        evaluateParameters();
        // An event whose probability cannot be worked out is an error only under the top gate.
        QHash<int, ModelError> deferred;
        // roots[0] exists, since collectFiles throws when there are no sources.
        if (!fillEvents(deferred))
            throw ModelError {tree.location(roots[0]), QStringLiteral("the model defines no gate")};
        fillGates(deferred);
        checkCycles();
        const int top = chooseTop();
        // Substitutions are applied to the chosen top and may change the gates, so the cycle check
        // is made again before the nodes are walked.
        if (!substitutions.empty()) {
            applySubstitutions(top);
            checkCycles();
        }

        // The nodes under the top gate, depth first, each where it is first reached.
        std::vector<int> order = reachOrder(top);
        // Of several failed nodes under the top, the first in depth-first order is reported;
        // failures elsewhere do not stop the reading.
        for (int node : order) {
            const auto failed = deferred.constFind(node);
            if (failed != deferred.constEnd())
                throw *failed;
        }
        // Marked before constants are folded, so that events which folding removes are not taken
        // for ones outside the top gate.
        std::vector<bool> reached(nodes.size(), false);
        for (int node : order)
            reached[std::size_t(node)] = true;
        warnLeftOut(reached, top);
        // Folding can cut nodes off from the top, so the order is worked out anew when it changed
        // something; a stale order would write nodes nobody refers to.
        if (!options.houseEventsAsEvents && foldConstants(top, order))
            order = reachOrder(top);
        // Appended directly, because warn would merely count it once the list is full.
        if (warningsOver > 0)
            warnings.append(
                MefWarning {QString(), 0, QStringLiteral("and %1 more warnings").arg(warningsOver)});
        writeNodes(order, result);
        result.parameters = documentParameters(order);
        result.missionTime = options.missionTime;
        result.warnings = warnings;
        result.ok = true;
    } catch (const ConversionCancelled &) {
        // Starts from an empty result, so nothing half read is handed out with the cancelled flag.
        result = MefImport();
        result.cancelled = true;
    } catch (const XmlError &error) {
        result.error = QStringLiteral("Invalid model: %1%2").arg(where(error.where), error.what);
    } catch (const ModelError &error) {
        // An error without a line, as when there are no sources, gets no place: where would look
        // up a source that does not exist.
        const QString place = error.where.line > 0 ? where(error.where) : QString();
        result.error = QStringLiteral("Invalid model: %1%2").arg(place, error.what);
    }
    return result;
}

} // namespace

// Writes the document piece by piece, with the keys of each object in alphabetical order, the
// order in which QJsonObject keeps its own. A new key belongs at its alphabetical place. Returns
// an empty array when cancelled.
QByteArray MefImport::json(int depth, bool withWarnings, const std::atomic<bool> *cancel) const
{
    CancelCheck check(cancel);
    try {
        IndentedJson out(depth);
        out.beginObject();
        out.key("edges");
        out.beginArray();
        for (const MefNode &node : nodes) {
            check.step();
            // Edges run from a gate to its child; a child is a place in `nodes`, and the edge
            // names both by id.
            for (int child : node.children) {
                out.beginObject();
                out.key("source");
                out.value(node.id);
                out.key("target");
                out.value(nodes.at(child).id);
                out.endObject();
            }
        }
        out.endArray();
        if (expressions) {
            out.key("missionTime");
            out.value(missionTime);
        }
        out.key("nodes");
        out.beginArray();
        for (const MefNode &node : nodes) {
            check.step();
            // The ending of the type decides the shape: gates get a logic gate, with k for votes,
            // and other nodes an unavailability, with a distribution or expression if they have
            // one.
            const bool gate = node.type.endsWith(QLatin1String("-gate"));
            out.beginObject();
            out.key("data");
            out.beginObject();
            if (!gate && !node.distribution.isEmpty()) {
                out.key("distribution");
                out.value(QJsonValue(node.distribution));
            }
            if (!node.label.isEmpty()) {
                out.key("eventDescription");
                out.value(node.label);
            }
            out.key("eventSn");
            out.value(node.id);
            if (!gate && !node.expression.isUndefined()) {
                out.key("expression");
                out.value(node.expression);
            }
            if (gate) {
                if (node.type == kVoteGate) {
                    out.key("k");
                    out.value(node.k);
                }
                out.key("logicGate");
                out.value(node.type);
            } else {
                out.key("unavailability");
                out.value(node.probability);
            }
            out.endObject();
            out.key("id");
            out.value(node.id);
            out.key("type");
            out.value(node.type);
            out.endObject();
        }
        out.endArray();
        if (expressions) {
            out.key("parameters");
            out.value(QJsonValue(parameters));
        }
        if (withWarnings) {
            out.key("warnings");
            out.beginArray();
            for (const MefWarning &warning : warnings) {
                out.beginObject();
                if (!warning.file.isEmpty()) {
                    out.key("file");
                    out.value(warning.file);
                }
                out.key("line");
                out.value(warning.line);
                out.key("message");
                out.value(warning.message);
                out.endObject();
            }
            out.endArray();
        }
        out.endObject();
        return out.text();
    } catch (const ConversionCancelled &) {
        return QByteArray();
    }
}

QJsonObject MefImport::document() const
{
    // Goes through the text form, so the object and the written document cannot differ. Warnings
    // are left out, and no cancel flag is passed.
    return QJsonDocument::fromJson(json(0, false)).object();
}

MefImport readMef(const QList<MefSource> &sources, const MefReadOptions &options)
{
    // A new Reader for each call, because its members pile up what has been read and are not
    // reset.
    return Reader(sources, options).run();
}

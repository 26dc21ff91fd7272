/*
 * Turns the gates and events of a fault tree into decision diagrams over one variable per distinct
 * event serial. The walk in encode goes depth first, taking event operands from eventVariable and
 * handing a gate's finished operands to combine, which folds them pairwise or, for votes, goes
 * through atLeast. Gate results are kept by node index, so a shared gate is built once and later
 * calls can reuse it. The caller's event table grows along the way and must be passed again to
 * later calls, because the stored diagrams refer to its variable numbers.
 */
#include "encoder.h"

#include <QDebug>
#include <QJsonValue>

#include <algorithm>
#include <stdexcept>

namespace {

// kOnStack marks a gate whose operands are still being gathered; meeting one again as a child
// means it is its own ancestor.
enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

// Combines neighbours level by level: five operands a to e become ab, cd, e, then abcd, e, then
// the result. An empty list gives the identity, so an and-gate without children is true and an
// or-gate without children is false.
template<typename Operation>
Bdd balancedFold(const BddManager &bdd, std::vector<Bdd> level, const Bdd &identity, Operation operation)
{
    if (level.empty())
        return identity;
    while (level.size() > 1) {
        std::vector<Bdd> next;
        next.reserve((level.size() + 1) / 2);
        for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
            bdd.checkpoint();
            next.push_back(operation(level[i], level[i + 1]));
        }
        // The unpaired last operand moves up unchanged; dropping it would lose an input of the
        // gate.
        if (level.size() % 2 == 1)
            next.push_back(level.back());
        level.swap(next);
    }
    return level.front();
}

} // namespace

Encoder::Encoder(BddManager &manager, const FaultTreeDocument &document)
    : bdd(manager), document(document), gateBdds(document.inIdOrder().size()),
      gateState(document.inIdOrder().size(), kUnvisited)
{ }

// Gate states stay as they are while the stored diagrams go, so no gate can be encoded after this
// call.
void Encoder::releaseDiagrams()
{
    gateBdds.clear();
}

Encoding Encoder::encodeTop(FaultTreeNode *top)
{
    Encoding encoding;
    encoding.top = encode(top, encoding.events);
    // Must follow encode, since combine sets the flag while gates are built.
    encoding.monotone = !gateBreaksMonotonicity;
    return encoding;
}

// Nodes with the same serial share one variable, and the first one reached supplies description,
// type and probability.
Bdd Encoder::eventVariable(const FaultTreeNode &node, EventTable &events)
{
    const QString serial = eventSerial(node);
    const QByteArray key = serial.toUtf8();
    const auto found = events.byKey.find(key);
    if (found != events.byKey.end())
        return events.variables[found->second];

    // The ordinal is the event's index in infos and variables alike, so both must grow together;
    // later stages subtract kReservedVariables from a diagram variable to get back to it.
    const int ordinal = int(events.size());
    Bdd variable = bdd.variable(BddManager::kReservedVariables + ordinal);
    EventInfo info;
    info.eventSn = serial;
    const QJsonValue description = node.data.value(QStringLiteral("eventDescription"));
    info.eventDescription = description.isString() ? description.toString() : serial;
    info.eventType = node.type;
    const QJsonValue unavailability = node.data.value(QStringLiteral("unavailability"));
    // A missing or non-numeric unavailability counts as probability 0.
    info.probability = unavailability.isDouble() ? unavailability.toDouble() : 0.0;
    events.byKey.emplace(key, ordinal);
    events.bySerial.insert(serial, ordinal);
    events.infos.push_back(info);
    events.variables.push_back(variable);
    return variable;
}

Bdd Encoder::encode(FaultTreeNode *root, EventTable &events)
{
    if (isEventType(root->type))
        return eventVariable(*root, events);
    if (gateState[root->index] == kEncoded)
        return gateBdds[root->index];

    // Depth-first with an explicit stack, children in edge order, so events get their variables in the
    // order they are first reached and no document is deep enough to exhaust the stack.
    struct Frame {
        FaultTreeNode *node;
        std::size_t next;
        std::vector<Bdd> operands;
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, {}});
    gateState[root->index] = kOnStack;
    while (true) {
        // This reference is fetched anew on every pass, because pushing a child may move the
        // frames; nothing may use it after the push.
        Frame &frame = stack.back();
        if (frame.next < frame.node->children.size()) {
            FaultTreeNode *child = frame.node->children[frame.next++];
            if (isEventType(child->type)) {
                frame.operands.push_back(eventVariable(*child, events));
            } else if (gateState[child->index] == kEncoded) {
                frame.operands.push_back(gateBdds[child->index]);
            } else if (gateState[child->index] == kOnStack) {
                throw std::runtime_error(
                    QStringLiteral("Fault tree contains a cycle at node %1.").arg(child->id).toStdString());
            } else {
                gateState[child->index] = kOnStack;
                stack.push_back({child, 0, {}});
            }
            continue;
        }
        bdd.checkpoint();
        Bdd result = combine(*frame.node, frame.operands);
        gateBdds[frame.node->index] = result;
        gateState[frame.node->index] = kEncoded;
        stack.pop_back();
        if (stack.empty())
            return result;
        // The finished gate becomes the next operand of the parent that was waiting for it, which
        // keeps operands in edge order.
        stack.back().operands.push_back(std::move(result));
    }
}

Bdd Encoder::combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands)
{
    const QString kind = gateKind(gate);
    // Balanced, so a gate over many plain events stays linear. The function, and so the diagram, is the
    // same in any order.
    if (kind == QLatin1String("and-gate") || kind == QLatin1String("inhibit-gate"))
        return balancedFold(bdd, operands, bdd.one(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); });
    if (kind == QLatin1String("or-gate"))
        return balancedFold(bdd, operands, bdd.zero(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); });
    if (kind == QLatin1String("not-gate")) {
        // Set by gate type alone, so even a double negation marks the encoding as not monotone.
        gateBreaksMonotonicity = true;
        return operands.size() == 1 ? bdd.complement(operands.front()) : bdd.zero();
    }
    if (kind == QLatin1String("xor-gate")) {
        gateBreaksMonotonicity = true;
        // Over more than two operands this is parity: three true inputs give true, two give false.
        return balancedFold(bdd, operands, bdd.zero(),
                            [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); });
    }
    // A k that is missing or not a whole number is read as 1, which makes the gate an or.
    if (kind == QLatin1String("vote-gate"))
        return atLeast(operands, gate.data.value(QStringLiteral("k")).toInt(1));
    qWarning() << "Unsupported gate type:" << gate.type;
    return bdd.zero();
}

Bdd Encoder::atLeast(const std::vector<Bdd> &operands, int threshold)
{
    const int n = int(operands.size());
    if (threshold <= 0)
        return bdd.one();
    // Besides answering an unreachable vote, this keeps the level array no longer than the operand
    // count plus one.
    if (n < threshold)
        return bdd.zero();
    // "At least t of operands[pos..]" for every (pos, t) the recursion can reach, from the last operand
    // back: level[t] holds the function for the current pos.
    std::vector<Bdd> level(std::size_t(threshold) + 1, bdd.zero());
    level[0] = bdd.one();
    for (int pos = n - 1; pos >= 0; --pos) {
        bdd.checkpoint();
        const int remaining = n - pos;
        // At most pos operands were counted before this one, so smaller thresholds are never asked
        // for. For 2 of a, b, c: c gives level[1] = c; b gives level[2] = bc and level[1] = b or
        // c; a then updates level[2] alone, to "if a then b or c, else bc".
        const int lowest = std::max(1, threshold - pos);
        const int highest = std::min(threshold, remaining);
        // Descending t, so level[t - 1] still holds the value for pos + 1.
        for (int t = highest; t >= lowest; --t)
            level[t] = bdd.ite(operands[pos], level[t - 1], level[t]);
    }
    return level[threshold];
}

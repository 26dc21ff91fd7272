#include "encoder.h"

#include <QDebug>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

enum GateState : std::uint8_t { kUnvisited, kOnStack, kEncoded };

constexpr const char *kSharedFirstOrder = "shared-first";

// A tree of at most this many events keeps first-reach order, the order every earlier answer came in:
// its diagram is cheap in any order, and its answer stays the same to the last bit (importance values
// that tie up to rounding keep their places). Larger trees get the order that keeps their diagram small.
constexpr int kMostEventsInFirstReach = 100;
// The bounded table both orders get first, in multiples of the package's first table: most trees that
// fit at all fit in it, in one order or the other.
constexpr int kBoundedTableFactor = 4;

bool isPlainVariable(const Bdd &f)
{
    return f.id() > 1 && BddManager::low(f.id()) == 0 && BddManager::high(f.id()) == 1;
}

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
        if (level.size() % 2 == 1)
            next.push_back(level.back());
        level.swap(next);
    }
    return level.front();
}

// A gate's operands combined one after another, from the bottom of the variable order up: an operand
// whose variables all lie above the result so far only costs its own size, where one below would
// rebuild the result (a wide OR of small gates over consecutive events would take quadratic time).
// Ties keep edge order. Pairing operands up instead can build intermediates far larger than the
// result when their variables interleave.
template<typename Operation>
Bdd sequentialFold(const BddManager &bdd, std::vector<Bdd> operands, const Bdd &identity, Operation operation)
{
    if (operands.empty())
        return identity;
    auto top = [](const Bdd &f) { return f.id() < 2 ? -1 : BddManager::topVariable(f.id()); };
    std::stable_sort(operands.begin(), operands.end(),
                     [&top](const Bdd &a, const Bdd &b) { return top(a) > top(b); });
    Bdd result = operands.front();
    for (std::size_t i = 1; i < operands.size(); ++i) {
        bdd.checkpoint();
        result = operation(result, operands[i]);
    }
    return result;
}

} // namespace

Encoder::Encoder(BddManager &manager, const FaultTreeDocument &document, const AnalysisLimits &limits)
    : bdd(manager), document(document), limits(limits), gateBdds(document.inIdOrder().size()),
      gateState(document.inIdOrder().size(), kUnvisited)
{ }

void Encoder::releaseDiagrams()
{
    gateBdds.clear();
}

namespace {

bool outgrewNodeTable(const std::logic_error &error)
{
    return std::strcmp(error.what(), "Too many nodes.") == 0;
}

} // namespace

template<typename First, typename Second> Encoding Encoder::unlessOutgrown(First first, Second second)
{
    try {
        return first();
    } catch (const std::logic_error &error) {
        if (!outgrewNodeTable(error))
            throw;
    }
    restart();
    return second();
}

Encoding Encoder::encodeTop(FaultTreeNode *top, bool cutSetMode, bool measuresOnly)
{
    if (limits.firstReachOnly || (!cutSetMode && !measuresOnly))
        return encodeInFirstReach(top);
    const ReachedEvents reached = reachedEvents(document, top);
    const int mostInFirstReach
        = limits.mostEventsInFirstReach < 0 ? kMostEventsInFirstReach : limits.mostEventsInFirstReach;
    const bool small = reached.firstReach.size() <= std::size_t(mostInFirstReach);
    if (cutSetMode && !reached.breaksMonotonicity && !small) {
        const std::vector<int> order = sharedFirstOrder(document, top, reached);
        return order.empty() ? encodeInFirstReach(top) : encodeInEitherOrder(top, reached, order);
    }
    if (!measuresOnly)
        return encodeInFirstReach(top);
    // The implicants and their counts hold only in first-reach order, but the measures hold in any: a
    // tree whose first-reach diagram does not fit still gets them from one built in another order.
    return unlessOutgrown([&] { return encodeInFirstReach(top); },
                          [&] {
                              const std::vector<int> order = sharedFirstOrder(document, top, reached);
                              if (order.empty())
                                  throw std::logic_error("Too many nodes.");
                              return encodeInOrder(top, reached, order);
                          });
}

Encoding Encoder::encodeInEitherOrder(FaultTreeNode *top, const ReachedEvents &reached,
                                      const std::vector<int> &order)
{
    // No static order suits every tree: the chosen one keeps the diagrams of most real trees small, but
    // on some first reach stays far smaller. So both first get the same bounded node table, the chosen
    // order first, and the tree takes the first that fits; where neither does, the chosen order gets the
    // whole table, and first reach after it. Each bounded attempt starts from a fresh package, so whether
    // it fits is the same on every run.
    const std::int64_t bound = BddManager::initialTableNodes() * kBoundedTableFactor;
    if (bound < BddManager::maxNodes()) {
        struct Budget {
            explicit Budget(std::int64_t nodes) { BddManager::setTableBudget(nodes); }
            ~Budget() { BddManager::setTableBudget(0); }
        };
        for (const bool chosen : {true, false}) {
            restart(true);
            try {
                const Budget budget(bound);
                return chosen ? encodeInOrder(top, reached, order) : encodeInFirstReach(top);
            } catch (const TableBudgetExceeded &) {
            } catch (const std::logic_error &error) {
                // A machine whose whole table is hardly larger than the bound.
                if (!outgrewNodeTable(error))
                    throw;
            }
        }
        restart(true);
    }
    return unlessOutgrown([&] { return encodeInOrder(top, reached, order); },
                          [&] { return encodeInFirstReach(top); });
}

Encoding Encoder::encodeInFirstReach(FaultTreeNode *top)
{
    Encoding encoding;
    encoding.order = kFirstReachOrder;
    encoding.top = encode(top, encoding.events);
    encoding.monotone = !gateBreaksMonotonicity;
    return encoding;
}

Encoding Encoder::encodeInOrder(FaultTreeNode *top, const ReachedEvents &reached,
                                const std::vector<int> &order)
{
    Encoding encoding;
    encoding.order = kSharedFirstOrder;
    // Each record still comes from the node the first-reach walk meets first.
    for (int e : order)
        eventVariable(*reached.firstReach[std::size_t(e)], encoding.events);
    encoding.top = encode(top, encoding.events);
    encoding.monotone = !gateBreaksMonotonicity;
    return encoding;
}

void Encoder::restart(bool freshPackage)
{
    gateBdds.assign(gateBdds.size(), Bdd());
    gateState.assign(gateState.size(), kUnvisited);
    gateBreaksMonotonicity = false;
    if (freshPackage)
        bdd.restartPackage();
    else
        bdd.recycleIfNeeded();
}

Bdd Encoder::eventVariable(const FaultTreeNode &node, EventTable &events)
{
    const QString &serial = node.serial;
    const QByteArray key = serial.toUtf8();
    const auto found = events.byKey.find(key);
    if (found != events.byKey.end())
        return events.variables[found->second];

    const int ordinal = int(events.size());
    Bdd variable = bdd.variable(BddManager::kReservedVariables + ordinal);
    EventInfo info;
    info.eventSn = serial;
    info.eventDescription = recordDescription(node);
    info.eventType = node.type;
    info.probability = node.probability;
    events.byKey.emplace(key, ordinal);
    events.bySerial.insert(serial, ordinal);
    events.infos.push_back(info);
    events.variables.push_back(variable);
    return variable;
}

Bdd Encoder::encode(FaultTreeNode *root, EventTable &events)
{
    if (root->isEvent())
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
        Frame &frame = stack.back();
        if (frame.next < frame.node->children.size()) {
            FaultTreeNode *child = frame.node->children[frame.next++];
            if (child->isEvent()) {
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
        stack.back().operands.push_back(std::move(result));
    }
}

Bdd Encoder::combine(const FaultTreeNode &gate, const std::vector<Bdd> &operands)
{
    // The function, and so the diagram, is the same in any fold order; only the intermediates differ.
    auto fold = [&](const Bdd &identity, auto operation, bool pairPlainVariables) {
        // XOR of plain variables is the one wide case where pairs pay: each sequential step would
        // rebuild the whole parity below the new variable.
        if (limits.firstReachOnly
            || (pairPlainVariables && std::all_of(operands.begin(), operands.end(), isPlainVariable)))
            return balancedFold(bdd, operands, identity, operation);
        return sequentialFold(bdd, operands, identity, operation);
    };
    switch (gate.kind) {
    case NodeKind::And:
        return fold(
            bdd.one(), [this](const Bdd &a, const Bdd &b) { return bdd.conjunction(a, b); }, false);
    case NodeKind::Or:
        return fold(
            bdd.zero(), [this](const Bdd &a, const Bdd &b) { return bdd.disjunction(a, b); }, false);
    case NodeKind::Not:
        gateBreaksMonotonicity = true;
        return operands.size() == 1 ? bdd.complement(operands.front()) : bdd.zero();
    case NodeKind::Xor:
        gateBreaksMonotonicity = true;
        return fold(
            bdd.zero(), [this](const Bdd &a, const Bdd &b) { return bdd.exclusiveOr(a, b); }, true);
    case NodeKind::Vote:
        return atLeast(operands, gate.k);
    case NodeKind::Event:
    case NodeKind::Unsupported:
        break;
    }
    qWarning() << "Unsupported gate type:" << gate.type;
    return bdd.zero();
}

Bdd Encoder::atLeast(const std::vector<Bdd> &operands, int threshold)
{
    const int n = int(operands.size());
    if (threshold <= 0)
        return bdd.one();
    if (n < threshold)
        return bdd.zero();
    // "At least t of operands[pos..]" for every (pos, t) the recursion can reach, from the last operand
    // back: level[t] holds the function for the current pos.
    std::vector<Bdd> level(std::size_t(threshold) + 1, bdd.zero());
    level[0] = bdd.one();
    for (int pos = n - 1; pos >= 0; --pos) {
        bdd.checkpoint();
        const int remaining = n - pos;
        const int lowest = std::max(1, threshold - pos);
        const int highest = std::min(threshold, remaining);
        // Descending t, so level[t - 1] still holds the value for pos + 1.
        for (int t = highest; t >= lowest; --t)
            level[t] = bdd.ite(operands[pos], level[t - 1], level[t]);
    }
    return level[threshold];
}

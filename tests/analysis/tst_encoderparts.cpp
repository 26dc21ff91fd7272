// Tests of the encoder's parts on small trees written as formulas: the simplified graph, the module
// levels and the sizes they predict, the static orders, the gate combinations and the attempt outcomes,
// each against brute force or values worked out by hand.
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "analysiserror.h"
#include "bddmanager.h"
#include "encoder.h"
#include "encodingwork.h"
#include "faulttreedocument.h"
#include "gatecombination.h"
#include "graphencoding.h"
#include "levelcomposition.h"
#include "modulelevels.h"
#include "orderportfolio.h"
#include "treegraph.h"
#include "variableorder.h"

using namespace Qt::StringLiterals;

namespace {

// A document from a formula such as "TOP=or(G1=and(a,b),c,G2=vote2(a,d,e))": a gate is an upper-case
// name with "=kind(children)" where it is defined, and a bare upper-case name refers to it elsewhere;
// lower-case names are events. Kinds: and, or, not, xor, voteK.
class Formula
{
public:
    // The text is one node definition, so a single parseNode call reads it all. It fills the two
    // JSON arrays on the way, and the document is then built from them as if they had been loaded
    // from a file.
    explicit Formula(const QString &text) : text(text)
    {
        parseNode();
        // parseNode stops behind the first complete node. In "TOP=or(a,b)c" it ends before the
        // "c", and a formula that would silently lose its tail is refused here.
        if (at != text.size())
            throw std::invalid_argument("trailing text");
        DocumentArrays arrays;
        arrays.nodes = nodes;
        arrays.edges = edges;
        document.parse(arrays);
        top = document.findTopEvent();
    }

    FaultTreeDocument document;
    FaultTreeNode *top = nullptr;

private:
    // Recursive descent from position `at`. It returns the name of the node read there and leaves
    // `at` just behind it: from the "G" of "G1=and(a,b),c" it returns "G1" with `at` on the comma
    // before "c". The node itself goes into `nodes` as a side effect, and the caller adds the edge
    // to it.
    QString parseNode()
    {
        const qsizetype start = at;
        while (at < text.size() && text[at].isLetterOrNumber())
            ++at;
        const QString name = text.mid(start, at - start);
        if (name.isEmpty())
            throw std::invalid_argument("name expected");
        if (!name[0].isUpper()) {
            // An event may stand under several gates but must be one node of the document, so only
            // its first appearance adds a node. Later ones just return the name and become further
            // edges to the same node.
            if (!defined.count(name)) {
                defined[name] = true;
                nodes.append(QJsonObject {
                    {QStringLiteral("id"), name},
                    {QStringLiteral("type"), QStringLiteral("basic-event")},
                    {QStringLiteral("data"), QJsonObject {{QStringLiteral("unavailability"), 0.1}}}});
            }
            return name;
        }
        // Without a "=" the name is only a reference and yields an edge alone. The gate may be
        // defined later in the text, or may be one whose children are still being read, which is
        // how the cycle test writes its loop.
        if (at == text.size() || text[at] != QLatin1Char('='))
            return name;
        ++at;
        const qsizetype open = text.indexOf(QLatin1Char('('), at);
        QString kind = text.mid(at, open - at);
        at = open + 1;
        QJsonObject data;
        // "vote2" is split into k = 2 and the bare kind "vote", so the type below becomes
        // "vote-gate" like that of the other kinds.
        if (kind.startsWith(QLatin1String("vote"))) {
            data.insert(QStringLiteral("k"), kind.mid(4).toInt());
            kind = QStringLiteral("vote");
        }
        defined[name] = true;
        // The gate is added before its children are read, so `nodes` lists a parent's definition
        // ahead of the nodes first met beneath it.
        nodes.append(QJsonObject {{QStringLiteral("id"), name},
                                  {QStringLiteral("type"), kind + QStringLiteral("-gate")},
                                  {QStringLiteral("data"), data}});
        // One edge is added per child as written, so vote2(a,a,d) gets two edges to a and a counts
        // twice. After a child `at` is on a comma, which is stepped over, or on the parenthesis
        // that closes this gate.
        while (true) {
            const QString child = parseNode();
            edges.append(QJsonObject {{QStringLiteral("source"), name}, {QStringLiteral("target"), child}});
            if (text[at] == QLatin1Char(')'))
                break;
            ++at;
        }
        ++at;
        return name;
    }

    QString text;
    qsizetype at = 0;
    std::map<QString, bool> defined;
    QJsonArray nodes;
    QJsonArray edges;
};

// The value of a document node where event e (a position in `reached`) takes bit e of `state`.
bool documentValue(const FaultTreeNode &node, const std::map<QString, int> &eventOf, unsigned state)
{
    if (node.isEvent())
        return (state >> eventOf.at(node.serial)) & 1;
    // Counting the children that are true is enough to decide each kind. A child listed twice is
    // counted twice. Nothing is remembered between calls, so a shared gate is worked out again
    // under each parent, and a cyclic tree must not be passed in.
    int high = 0;
    for (const FaultTreeNode *child : node.children)
        high += documentValue(*child, eventOf, state) ? 1 : 0;
    const int n = int(node.children.size());
    switch (node.kind) {
    case NodeKind::And:
        return high == n;
    case NodeKind::Or:
        return high > 0;
    case NodeKind::Not:
        // A NOT with any number of children other than one is false in every state, rather than
        // the complement of something.
        return n == 1 && high == 0;
    case NodeKind::Xor:
        // An XOR of more than two children is their parity: three true children give true, two
        // give false.
        return high % 2 == 1;
    case NodeKind::Vote:
        return high >= node.k;
    case NodeKind::Event:
    case NodeKind::Unsupported:
        break;
    }
    return false;
}

// The value of every node of the graph in one state; arguments come before their gates.
std::vector<bool> graphValues(const TreeGraph &graph, unsigned state)
{
    std::vector<bool> value(graph.nodes().size());
    const auto of = [&](TreeGraph::Literal l) {
        // The comparison flips the node's value for a negated literal: a node that is false gives
        // false != true, which is true.
        return value[std::size_t(TreeGraph::nodeOf(l))] != TreeGraph::isNegated(l);
    };
    // One forward pass is enough because a gate's arguments have smaller indices, so their values
    // are already set when the gate is reached.
    for (std::size_t n = 0; n < value.size(); ++n) {
        const TreeGraph::Node &node = graph.node(int(n));
        int high = 0;
        for (const TreeGraph::Literal a : node.args)
            high += of(a) ? 1 : 0;
        const int count = int(node.args.size());
        switch (node.kind) {
        case TreeGraph::Kind::True:
            // The constant is the one node that needs neither the state nor arguments. A constant
            // false is written as its negated literal.
            value[n] = true;
            break;
        case TreeGraph::Kind::Event:
            value[n] = (state >> node.event) & 1;
            break;
        case TreeGraph::Kind::And:
            value[n] = high == count;
            break;
        case TreeGraph::Kind::Or:
            value[n] = high > 0;
            break;
        case TreeGraph::Kind::Xor:
            value[n] = high % 2 == 1;
            break;
        case TreeGraph::Kind::Vote:
            value[n] = high >= node.threshold;
            break;
        }
    }
    return value;
}

// Maps an event's serial to its position in first-reach order. That position is both the bit of
// `state` the event reads and the event number the graph's nodes carry, so document and graph are
// evaluated in the same state.
std::map<QString, int> eventPositions(const ReachedEvents &reached)
{
    std::map<QString, int> eventOf;
    for (std::size_t e = 0; e < reached.firstReach.size(); ++e)
        eventOf[reached.firstReach[e]->serial] = int(e);
    return eventOf;
}

// Every gate of the document the top reaches has the function of its literal in the graph.
QString functionProblem(const Formula &formula, const ReachedEvents &reached, const TreeGraph &graph)
{
    const std::map<QString, int> eventOf = eventPositions(reached);
    // All 2^n states are tried, 32 for five events, so the formulas must stay small; the shift
    // also needs fewer than 32 events.
    for (unsigned state = 0; state < (1u << reached.firstReach.size()); ++state) {
        const std::vector<bool> value = graphValues(graph, state);
        for (const FaultTreeNode *node : formula.document.inIdOrder()) {
            // A negative literal marks a document node that has none in the graph, such as a gate
            // the top does not reach, and there is nothing to compare for it. After simplify() the
            // literal may be negated or shared with another gate, which the comparison below
            // allows for.
            const TreeGraph::Literal l = graph.ofDocumentNode(node->index);
            if (node->isEvent() || l < 0)
                continue;
            const bool inGraph = value[std::size_t(TreeGraph::nodeOf(l))] != TreeGraph::isNegated(l);
            if (inGraph != documentValue(*node, eventOf, state))
                return QStringLiteral("%1 differs in state %2").arg(node->id).arg(state);
        }
    }
    return {};
}

// The document gate whose function a graph node has, the first in id order.
QString gateOfNode(const Formula &formula, const TreeGraph &graph, int n)
{
    for (const FaultTreeNode *node : formula.document.inIdOrder()) {
        // Only the plain literal matches. A gate that is the complement of the node is passed
        // over, and a node that no gate stands for comes out as "?".
        if (!node->isEvent() && graph.ofDocumentNode(node->index) == TreeGraph::literal(n))
            return node->id;
    }
    return QStringLiteral("?");
}

QString eventNames(const ReachedEvents &reached, const std::vector<int> &positions)
{
    QStringList names;
    for (const int e : positions)
        names.append(reached.firstReach[std::size_t(e)]->serial);
    return names.join(QLatin1Char(' '));
}

// Empty where, below the top, every slice after a level's first gives its turns first to the orders whose
// last attempt finished a gate, then to those whose last attempt went over its budget inside one gate.
QString stuckTurnProblem(const std::vector<OrderPortfolio::LevelAttempt> &attempts, int top)
{
    // How many gates the last attempt of an order finished, per level and order name. An order not
    // seen before reads as 0, so a first attempt that goes over budget without finishing a gate
    // already counts as stuck.
    std::map<int, std::map<QByteArray, int>> gatesBefore;
    std::map<int, std::set<QByteArray>> stuck;
    std::set<int> overflowed;
    // These levels are collected ahead of the main loop because a full node table at any time
    // exempts the whole level from the check, including slices that came before it.
    for (const OrderPortfolio::LevelAttempt &l : attempts) {
        if (l.attempt.outcome == EncodingAttempt::TooManyNodes)
            overflowed.insert(l.level);
    }
    int level = -1;
    int slice = -1;
    bool stuckHadTurn = false;
    for (const OrderPortfolio::LevelAttempt &l : attempts) {
        const EncodingAttempt &a = l.attempt;
        const QByteArray name(a.name());
        // The rule holds within one slice of one level, so the memory of a stuck order having had
        // its turn is cleared when either changes. The attempts must therefore be in the order in
        // which they were made.
        if (l.level != level || a.round != slice)
            stuckHadTurn = false;
        level = l.level;
        slice = a.round;
        // In slice 0 no order has an earlier attempt to be ranked by. Later on, if A is stuck and
        // runs before B, which is not, B is the one reported.
        if (l.level != top && !overflowed.count(l.level) && a.round > 0) {
            if (stuck[l.level].count(name))
                stuckHadTurn = true;
            else if (stuckHadTurn)
                return u"%1 went after a stuck order in slice %2"_s.arg(QLatin1String(a.name())).arg(a.round);
        }
        // An order that had finished 3 gates and goes over budget again with 3 is stuck. With 4 it
        // has moved on and loses the mark, as it does with any outcome other than going over
        // budget. The count is stored only after this comparison, which needs the previous one.
        if (a.outcome == EncodingAttempt::OverBudget && a.gates <= gatesBefore[l.level][name])
            stuck[l.level].insert(name);
        else
            stuck[l.level].erase(name);
        gatesBefore[l.level][name] = a.gates;
    }
    return {};
}

// Limits under which the encoder keeps the engine's first encoding: the document's gates as they stand.
AnalysisLimits firstReachOnly()
{
    AnalysisLimits limits;
    limits.firstReachOnly = true;
    return limits;
}
} // namespace

// All tests share one BddManager. A test that builds diagrams locks it and unlocks through a scope
// guard, because a failing QVERIFY or QCOMPARE returns from the function at once. The guard is
// declared ahead of the diagram handles, so these are destroyed first, while the lock is still
// held.
class TestEncoderParts : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void simplifiedGraph_data();
    void simplifiedGraph();
    void cycle();
    void encodeAfterRelease();
    void moduleLevels_data();
    void moduleLevels();
    void portfolio_data();
    void portfolio();
    void staticOrders_data();
    void staticOrders();
    void gateCombination_data();
    void gateCombination();
    void attemptOutcome_data();
    void attemptOutcome();

private:
    BddManager bdd;
};

void TestEncoderParts::init()
{
    // Qt Test calls this before every data row, so each row starts with a fresh package and no row
    // depends on the nodes or the variable order another has left.
    bdd.lock();
    bdd.restartPackage();
    bdd.unlock();
}

void TestEncoderParts::simplifiedGraph_data()
{
    QTest::addColumn<QString>("formula");
    // Gates of the document, equal to another, joined to a parent, pairs factored, and the modules of the
    // simplified graph (the top among them).
    QTest::addColumn<QList<int>>("counts");
    // or(a,b) and or(b,a) are the same gate whatever the order of their arguments: one is merged,
    // and the modules left are TOP and that gate.
    QTest::newRow("equal gates") << u"TOP=and(G1=or(a,b),G2=or(b,a),c)"_s << QList<int> {3, 1, 0, 0, 2};
    // Only G1 joins TOP. G2 has c and d to itself, so it is a module and stays a gate of its own,
    // the second one counted beside TOP.
    QTest::newRow("same kind joins") << u"TOP=and(a,G1=and(b,G2=and(c,d)),G3=or(b,e))"_s
                                     << QList<int> {4, 0, 1, 0, 2};
    // and(a,b) becomes a gate of its own under both G1 and G2. It is a module, while G1 and G2 are
    // not, since they share it.
    QTest::newRow("shared pair factored")
        << u"TOP=or(G1=and(a,b,c),G2=and(a,b,d))"_s << QList<int> {3, 0, 0, 1, 2};
    QTest::newRow("modules") << u"TOP=or(G1=and(a,b),G2=and(c,G3=or(d,e)),f)"_s << QList<int> {4, 0, 0, 0, 4};
    // The a and not(a) under the XOR cancel to true, which leaves the complement of c. The modules
    // are then TOP and G2.
    QTest::newRow("negations") << u"TOP=and(G1=not(G2=or(a,b)),G3=xor(a,c,G4=not(a)))"_s
                               << QList<int> {5, 0, 0, 0, 2};
    // a alone supplies two votes and reaches the threshold; without it G1 and d must both be true.
    QTest::newRow("vote over a repeated event")
        << u"TOP=vote2(a,a,G1=and(b,c),d)"_s << QList<int> {2, 0, 0, 0, 2};
    // xor(b,b) is false, which makes the whole AND false: no gate is left, hence no module, not
    // even the top.
    QTest::newRow("constant top") << u"TOP=and(a,G1=xor(b,b),G2=or(c,d))"_s << QList<int> {3, 0, 0, 0, 0};
    // b and not(b) is false and drops out of the OR, leaving TOP = or(a,c) as the only module.
    QTest::newRow("constant folded") << u"TOP=or(a,G1=and(b,G2=not(b)),c)"_s << QList<int> {3, 0, 0, 0, 1};
}

// The graph keeps the function of the top and of every gate, read and simplified.
void TestEncoderParts::simplifiedGraph()
{
    QFETCH(QString, formula);
    QFETCH(QList<int>, counts);
    const Formula tree(formula);
    const ReachedEvents reached = reachedEvents(tree.document, tree.top);
    TreeGraph graph(tree.document, tree.top, reached);
    // Checking the graph before simplify() as well as after it tells a mistake in reading the
    // document from one in the simplification.
    QCOMPARE(functionProblem(tree, reached, graph), QString());
    graph.simplify();
    QCOMPARE(functionProblem(tree, reached, graph), QString());
    const TreeGraph::Counts &c = graph.counts();
    // Counted here node by node, so that both the expected number and the graph's own statistic
    // are held against isModule().
    int modules = 0;
    for (std::size_t n = 0; n < graph.nodes().size(); ++n)
        modules += graph.isModule(int(n)) ? 1 : 0;
    QCOMPARE((QList<int> {c.gates, c.merged, c.coalesced, c.factored, modules}), counts);
    // The statistics count the modules of the graph as it ends.
    QCOMPARE(c.modules, modules);
}

void TestEncoderParts::cycle()
{
    // The G1 inside G2 has no "=", so it is an edge back to the G1 still being defined, and the
    // loop is G1, G2, G1.
    const Formula tree(u"TOP=and(a,G1=or(b,G2=and(c,G1)))"_s);
    const ReachedEvents reached = reachedEvents(tree.document, tree.top);
    QVERIFY_THROWS_EXCEPTION(AnalysisError, TreeGraph(tree.document, tree.top, reached));
    // The macro above checks only the type of the exception. The graph is built a second time to
    // get at the message, which must name the node where the loop closes.
    try {
        TreeGraph graph(tree.document, tree.top, reached);
    } catch (const AnalysisError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), u"Fault tree contains a cycle at node G1."_s);
    }
    // The document's own encoding meets the same node again.
    const AnalysisLimits limits = firstReachOnly();
    bdd.lock();
    const auto unlock = qScopeGuard([this] { bdd.unlock(); });
    Encoder encoder(bdd, tree.document, limits);
    std::vector<EncodingAttempt> attempts;
    try {
        encoder.encodeTop(tree.top, true, false, attempts);
        // QFAIL returns from the test, so an encoding that does not notice the cycle cannot pass
        // by reaching the end.
        QFAIL("no cycle found");
    } catch (const AnalysisError &error) {
        QCOMPARE(QString::fromUtf8(error.what()), u"Fault tree contains a cycle at node G1."_s);
    }
}

// A gate encoded before the diagrams were released, and the package started afresh, is encoded anew:
// its events come again and its diagram lives in the new package.
void TestEncoderParts::encodeAfterRelease()
{
    const Formula tree(u"TOP=and(a,G1=or(b,c))"_s);
    FaultTreeNode *gate = tree.document.byId().at(u"G1"_s).get();
    const AnalysisLimits limits = firstReachOnly();
    bdd.lock();
    const auto unlock = qScopeGuard([this] { bdd.unlock(); });
    Encoder encoder(bdd, tree.document, limits);
    {
        // The inner block ends the life of `encoding` before the package is restarted; a handle
        // kept across the restart would refer to nodes that no longer exist.
        std::vector<EncodingAttempt> attempts;
        const Encoding encoding = encoder.encodeTop(tree.top, true, false, attempts);
        QCOMPARE(encoding.events.size(), std::size_t(3));
    }
    // This has to come before the restart, for the same reason: the encoder holds diagrams of its
    // own, G1's among them.
    encoder.releaseDiagrams();
    bdd.restartPackage();
    // The new table starts empty, so encoding G1 alone must enter b and c again. A remembered
    // diagram would leave the table without them and the size check below would fail.
    EventTable events;
    const Bdd again = encoder.encode(gate, events);
    QCOMPARE(events.size(), std::size_t(2));
    const int first = BddManager::kReservedVariables;
    // Diagrams are canonical: two functions that are equal under the same variable order are the
    // same node, so comparing ids compares functions.
    QCOMPARE(again.id(), bdd.disjunction(bdd.variable(first), bdd.variable(first + 1)).id());
}

void TestEncoderParts::moduleLevels_data()
{
    QTest::addColumn<QString>("formula");
    // Each level in the order the levels list them: its gate, the level holding it, its own gates and
    // its events.
    QTest::addColumn<QString>("levels");
    // a is shared by G1 and G2, so neither can be cut off, and all three gates belong to the top's
    // level.
    QTest::newRow("no module") << u"TOP=or(G1=and(a,b),G2=and(a,c))"_s << u"TOP[-] 3: a b c"_s;
    QTest::newRow("two modules") << u"TOP=or(G1=and(a,b),G2=and(c,d),e)"_s
                                 << u"TOP[-] 1: e; G1[TOP] 1: a b; G2[TOP] 1: c d"_s;
    // a occurs under both G1 and G4, which ties G1, G3 and G4 to the top and gives it 4 gates.
    // Only G2, with b and c to itself, is a level of its own.
    QTest::newRow("nested") << u"TOP=or(G1=and(a,G2=or(b,c)),G3=and(d,G4=or(a,e)))"_s
                            << u"TOP[-] 4: a d e; G2[TOP] 1: b c"_s;
    QTest::newRow("module in a module") << u"TOP=and(G1=or(a,G2=and(b,G3=or(c,d))),e)"_s
                                        << u"TOP[-] 1: e; G1[TOP] 1: a; G2[G1] 1: b; G3[G2] 1: c d"_s;
}

// The levels, and the full diagram's size that each level's diagram predicts from the sizes of the
// modules below it: exact for a monotone tree, and the composed diagram is the one encoded directly.
void TestEncoderParts::moduleLevels()
{
    QFETCH(QString, formula);
    QFETCH(QString, levels);
    const Formula tree(formula);
    const ReachedEvents reached = reachedEvents(tree.document, tree.top);
    TreeGraph graph(tree.document, tree.top, reached);
    graph.simplify();
    const int root = TreeGraph::nodeOf(graph.top());
    const std::size_t events = reached.firstReach.size();
    // The leading :: is needed because the test method of the same name hides the free function.
    const ModuleLevels found = ::moduleLevels(graph, root, events);
    QStringList described;
    for (const int level : found.order) {
        QStringList own;
        for (std::size_t e = 0; e < events; ++e) {
            // An event is listed only under the innermost level that holds it: in the last row d
            // belongs to G3 and not to G2, G1 or TOP as well.
            if (found.level[e] == level)
                own.append(reached.firstReach[e]->serial);
        }
        const int parent = found.parent[std::size_t(level)];
        described.append(QStringLiteral("%1[%2] %3: %4")
                             .arg(gateOfNode(tree, graph, level),
                                  parent < 0 ? QStringLiteral("-") : gateOfNode(tree, graph, parent))
                             .arg(found.gates[std::size_t(level)])
                             .arg(own.join(QLatin1Char(' '))));
    }
    QCOMPARE(described.join(u"; "_s), levels);

    // Each level, innermost first, over its items in first-reach order: events as themselves, modules as
    // one variable each weighing their full size.
    std::vector<int> firstReach(events);
    // Positions are already numbered by first reach, so the order to follow is simply 0, 1, 2 and
    // so on.
    for (std::size_t e = 0; e < events; ++e)
        firstReach[e] = int(e);
    const std::vector<LevelItems> items = levelItems(found, firstReach);
    const std::size_t nodes = graph.nodes().size();
    bdd.lock();
    const auto unlock = qScopeGuard([this] { bdd.unlock(); });
    // Indexed by graph node and filled from the innermost level outwards, so a module's full size
    // is known by the time the level above uses it as a weight.
    std::vector<double> fullSize(nodes, 0);
    LevelDiagrams diagrams;
    diagrams.items.resize(nodes, nullptr);
    diagrams.gates.resize(nodes);
    diagrams.kept.resize(nodes);
    for (auto l = found.order.rbegin(); l != found.order.rend(); ++l) {
        // Each level gets a fresh memo and numbers its variables from the first free one again.
        // The level diagrams are separate, so the same variable may stand for different items in
        // different levels.
        GraphMemo memo = GraphMemo::sized(nodes, events);
        std::vector<double> weights;
        const LevelItems &list = items[std::size_t(*l)];
        for (std::size_t i = 0; i < list.size(); ++i) {
            Bdd variable = bdd.variable(BddManager::kReservedVariables + int(i));
            // An item of 0 or more is an event's position. A module is stored as -1 minus its
            // node, so -4 means node 3 and node 0 can still be told from event 0.
            if (list[i] >= 0) {
                memo.events[std::size_t(list[i])] = variable;
                weights.push_back(1);
            } else {
                const std::size_t m = std::size_t(-1 - list[i]);
                memo.bdds[m] = variable;
                // Marking the module as done makes the encoding take its variable as the finished
                // diagram instead of going down into the module's own gates.
                memo.done[m] = 1;
                memo.touched.push_back(int(m));
                weights.push_back(fullSize[m]);
            }
        }
        // A node on a module's variable stands for a whole copy of that module. In the row "two
        // modules" G1 and G2 weigh 2 each and e weighs 1, so the three nodes of TOP's diagram
        // predict 5.
        fullSize[std::size_t(*l)]
            = weightedSize(encodeGraph(bdd, graph, memo, TreeGraph::literal(*l), 0), weights);
        // Only a pointer is kept, so `items` must neither change nor go away before composeLevels
        // has run.
        diagrams.items[std::size_t(*l)] = &list;
        for (const int n : memo.touched) {
            // Keeps the gates this level encoded itself. Nodes without arguments are no gates, and
            // a module below was touched only as a variable; its real diagram is kept by its own
            // level.
            if (!graph.node(n).args.empty() && (n == *l || !found.isLevel[std::size_t(n)])) {
                diagrams.kept[std::size_t(n)] = memo.bdds[std::size_t(n)];
                diagrams.gates[std::size_t(*l)].push_back(n);
            }
        }
    }
    const std::vector<int> order = composedOrder(
        found, events, [&](int level) -> const LevelItems & { return items[std::size_t(level)]; });
    // Putting each module's own order in place of its item must give every event a place: for "two
    // modules" G1, G2, e becomes a, b, c, d, e.
    QCOMPARE(int(order.size()), int(events));
    GraphMemo full = GraphMemo::sized(nodes, events);
    for (std::size_t k = 0; k < order.size(); ++k)
        full.events[std::size_t(order[k])] = bdd.variable(BddManager::kReservedVariables + int(events + k));
    composeLevels(bdd, found, diagrams, full);
    const Bdd composed = full.bdds[std::size_t(root)];
    QCOMPARE(double(BddManager::nodeCount(composed)), fullSize[std::size_t(root)]);
    GraphMemo direct = GraphMemo::sized(nodes, events);
    // The direct encoding needs the very same variable for each event; otherwise equal functions
    // would still have different ids.
    direct.events = full.events;
    QCOMPARE(encodeGraph(bdd, graph, direct, TreeGraph::literal(root), 0).id(), composed.id());
}

// The two work figures go straight to the portfolio. In the rows where they are 0 the attempts
// must still get budgets above zero, as the test checks for every row.
void TestEncoderParts::portfolio_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<quint64>("firstRoundWork");
    QTest::addColumn<quint64>("mostWork");
    QTest::addColumn<bool>("exhausted");
    const QString modules = u"TOP=or(G1=and(a,G2=or(b,c),d),G3=and(e,G4=or(f,g,h)),G5=and(a,i))"_s;
    QTest::newRow("modules, ample work") << modules << quint64(0) << quint64(0) << false;
    QTest::newRow("modules, small rounds") << modules << quint64(4) << quint64(0) << false;
    // Slices of a few units of work: each order spends some of them inside the module's last, widest gate.
    QTest::newRow("modules, orders stuck in a gate")
        << u"TOP=or(G1=or(A1=and(a1,b1),A2=and(a2,b2),A3=and(a3,b3),A4=and(a4,b4),"
           u"A5=and(a5,b5),A6=and(a6,b6),A7=and(a7,b7),B=or(a1,a2,a3,a4,a5,a6,a7)),x,G5=and(k,G9=or(l,m,n)))"_s
        << quint64(2) << quint64(0) << false;
    // Two units of work in all cannot get every level finished, so the portfolio gives up and the
    // test stops after checking the attempts.
    QTest::newRow("modules, no work") << modules << quint64(1) << quint64(2) << true;
    // Each event is shared by two of the gates, so the top is the only level. The diagram of the
    // winning order is then already the full one and nothing has to be composed.
    QTest::newRow("no module below the top")
        << u"TOP=or(G1=and(a,b),G2=and(b,c),G3=and(c,a))"_s << quint64(8) << quint64(0) << false;
}

// The portfolio on its own: each level keeps one order, all events get a place, the attempts obey their
// budgets, and the full diagram made from what it keeps is the one the chosen order gives directly.
void TestEncoderParts::portfolio()
{
    QFETCH(QString, formula);
    QFETCH(quint64, firstRoundWork);
    QFETCH(quint64, mostWork);
    QFETCH(bool, exhausted);
    const Formula tree(formula);
    const ReachedEvents reached = reachedEvents(tree.document, tree.top);
    TreeGraph graph(tree.document, tree.top, reached);
    graph.simplify();
    const std::size_t events = reached.firstReach.size();
    std::vector<Candidate> candidates;
    // Orders that tie on the gates they have finished keep this order among themselves.
    for (const StaticOrder order :
         {StaticOrder::Reversed, StaticOrder::FirstReach, StaticOrder::SharedFirst, StaticOrder::LightFirst})
        candidates.push_back({variableOrder(order), staticOrder(order, tree.document, tree.top, reached)});
    bdd.lock();
    const auto unlock = qScopeGuard([this] { bdd.unlock(); });
    std::vector<EncodingAttempt> attempts;
    OrderPortfolio orders(bdd, graph, candidates, events, firstRoundWork, mostWork,
                          [this] { bdd.restartPackage(); });
    // Has to be set before choose(), since stuckTurnProblem further down reads the attempts
    // recorded level by level.
    orders.keepLevelAttempts();
    orders.choose(attempts);
    QCOMPARE(orders.exhausted(), exhausted);
    Candidate chosen = orders.chosen();
    // Sorted, the positions must read 0, 1, 2 and so on; a repeated or missing event would show as
    // a gap.
    std::vector<int> sorted = chosen.positions;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t e = 0; e < events; ++e)
        QCOMPARE(sorted[e], int(e));
    const bool modulesBelow = orders.moduleLevels().order.size() > 1;
    // The list begins with a Modules entry exactly when there are levels below the top and the
    // work sufficed. That entry sums up the levels and is left out of the budget checks below.
    QCOMPARE(!attempts.empty() && attempts.front().kind == EncodingAttempt::Modules,
             modulesBelow && !exhausted);
    for (const EncodingAttempt &a : attempts) {
        if (a.kind == EncodingAttempt::Modules)
            continue;
        QVERIFY(a.budget > 0);
        // Going over budget requires that the budget was really used up, and finishing requires
        // that it was not passed. Work equal to the budget is allowed in both cases.
        QVERIFY(a.outcome != EncodingAttempt::OverBudget || a.work >= a.budget);
        QVERIFY(a.outcome != EncodingAttempt::Finished || a.work <= a.budget);
    }
    const QString stuck = stuckTurnProblem(orders.levelAttempts(), TreeGraph::nodeOf(graph.top()));
    QVERIFY2(stuck.isEmpty(), qPrintable(stuck));
    if (exhausted)
        return;

    const std::size_t nodes = graph.nodes().size();
    const int root = TreeGraph::nodeOf(graph.top());
    GraphMemo full = GraphMemo::sized(nodes, events);
    // positions[k] is the event at place k of the chosen order, so the array is read as place to
    // event and the memo filled as event to variable.
    const auto placeEvents = [&](GraphMemo &memo) {
        for (std::size_t k = 0; k < events; ++k)
            memo.events[std::size_t(chosen.positions[k])]
                = bdd.variable(BddManager::kReservedVariables + int(k));
    };
    Bdd made;
    if (orders.takeFullDiagram(full)) {
        QVERIFY(!modulesBelow);
        QCOMPARE(
            std::count_if(attempts.begin(), attempts.end(), [](const EncodingAttempt &a) { return a.taken; }),
            1);
        // The winner's variables stand for the top's items, which are its events in the chosen order.
        made = full.bdds[std::size_t(root)];
        // `made` holds its own handle on the diagram, so it stays valid when the portfolio lets go
        // of its own.
        orders.release();
    } else {
        orders.release();
        LevelDiagrams *diagrams = orders.levelDiagrams();
        QVERIFY(diagrams);
        placeEvents(full);
        composeLevels(bdd, orders.moduleLevels(), *diagrams, full);
        made = full.bdds[std::size_t(root)];
    }
    GraphMemo direct = GraphMemo::sized(nodes, events);
    placeEvents(direct);
    // Same events on the same variables, so the diagram taken or composed must be the very node
    // that encoding the whole graph in one go gives.
    QCOMPARE(encodeGraph(bdd, graph, direct, TreeGraph::literal(root), 0).id(), made.id());
}

void TestEncoderParts::staticOrders_data()
{
    QTest::addColumn<QString>("formula");
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("events");
    const QString tree = u"TOP=or(G1=and(a,b),c,G2=and(d,G3=or(b,e)))"_s;
    QTest::newRow("first reach") << tree << int(StaticOrder::FirstReach) << u"a b c d e"_s;
    // The children are walked last to first: G2 gives e, b and d, then comes c, and G1 adds only a
    // because b already has its place.
    QTest::newRow("reversed") << tree << int(StaticOrder::Reversed) << u"e b d c a"_s;
    // The top's children are taken by their number of events: c with 1, G1 with 2, G2 with 3. From
    // G2 only d and e are new.
    QTest::newRow("light first") << tree << int(StaticOrder::LightFirst) << u"c a b d e"_s;
    // b is the only event under two gates, so it comes first.
    QTest::newRow("shared first") << tree << int(StaticOrder::SharedFirst) << u"b e d a c"_s;
    QTest::newRow("shared first, ties by size") << u"TOP=and(G1=or(a,s),G2=or(b,c,t),G3=or(s,t))"_s
                                                << int(StaticOrder::SharedFirst) << u"s t b c a"_s;
}

void TestEncoderParts::staticOrders()
{
    QFETCH(QString, formula);
    QFETCH(int, order);
    QFETCH(QString, events);
    const Formula tree(formula);
    const ReachedEvents reached = reachedEvents(tree.document, tree.top);
    QCOMPARE(eventNames(reached, staticOrder(StaticOrder(order), tree.document, tree.top, reached)), events);
}

void TestEncoderParts::gateCombination_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("operands");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<bool>("balanced");
    for (const bool balanced : {false, true}) {
        const char *fold = balanced ? "balanced" : "smallest first";
        // With no operands the AND is true and the OR and XOR are false; with one operand each
        // combination is that operand itself.
        for (const int n : {0, 1, 2, 5}) {
            QTest::addRow("and of %d, %s", n, fold) << int(TreeGraph::Kind::And) << n << 0 << balanced;
            QTest::addRow("or of %d, %s", n, fold) << int(TreeGraph::Kind::Or) << n << 0 << balanced;
            QTest::addRow("xor of %d, %s", n, fold) << int(TreeGraph::Kind::Xor) << n << 0 << balanced;
        }
    }
    // The ends of the range are included: at least 0 is true in every state, 5 of 5 is the AND,
    // and 6 of 5 can never be reached.
    for (const int t : {0, 1, 3, 5, 6})
        QTest::addRow("at least %d of 5", t) << int(TreeGraph::Kind::Vote) << 5 << t << false;
}

// Each combination of operands (themselves functions of several events, so that the folds meet shared
// variables) against the truth table.
void TestEncoderParts::gateCombination()
{
    QFETCH(int, kind);
    QFETCH(int, operands);
    QFETCH(int, threshold);
    QFETCH(bool, balanced);
    constexpr int kEvents = 6;
    bdd.lock();
    const auto unlock = qScopeGuard([this] { bdd.unlock(); });
    const auto x = [&](int e) { return bdd.variable(BddManager::kReservedVariables + e); };
    // Operand i: event i, or for odd i the AND of events i and (i + 1) mod kEvents.
    std::vector<Bdd> diagrams;
    // With five operands, 0, 2 and 4 are single events, operand 1 is x1 and x2, and operand 3 is
    // x3 and x4. Event 2 thus counts in two operands, and so does event 4.
    for (int i = 0; i < operands; ++i)
        diagrams.push_back(i % 2 == 0 ? x(i) : bdd.conjunction(x(i), x((i + 1) % kEvents)));
    const auto operandValue = [](int i, unsigned state) {
        const bool own = (state >> i) & 1;
        return i % 2 == 0 ? own : own && ((state >> ((i + 1) % kEvents)) & 1);
    };
    TreeGraph::Node node;
    node.kind = TreeGraph::Kind(kind);
    node.threshold = threshold;
    // Only the number of arguments is set. The literals refer to no graph, as the operands'
    // functions come in through `diagrams`.
    node.args.resize(std::size_t(operands));
    const GateCombination combination(bdd, balanced);
    const Bdd f = combination.combine(node, diagrams, {});
    for (unsigned state = 0; state < (1u << kEvents); ++state) {
        int high = 0;
        for (int i = 0; i < operands; ++i)
            high += operandValue(i, state) ? 1 : 0;
        bool expected = false;
        switch (node.kind) {
        case TreeGraph::Kind::And:
            expected = high == operands;
            break;
        case TreeGraph::Kind::Or:
            expected = high > 0;
            break;
        case TreeGraph::Kind::Xor:
            expected = high % 2 == 1;
            break;
        default:
            expected = high >= threshold;
            break;
        }
        // ANDing f with one literal per event leaves at most the single state under test. The
        // result is the false diagram, id 0, exactly when f is false there, so no separate
        // evaluation routine is needed.
        Bdd restricted = f;
        for (int e = 0; e < kEvents; ++e)
            restricted = bdd.conjunction(restricted, (state >> e) & 1 ? x(e) : bdd.complement(x(e)));
        QCOMPARE(restricted.id() != 0, expected);
    }
}

void TestEncoderParts::attemptOutcome_data()
{
    QTest::addColumn<int>("thrown");
    QTest::addColumn<int>("outcome");
    // 0 nothing, 1 the work budget, 2 a full node table, 3 the package's memory, 4 another error.
    QTest::newRow("finished") << 0 << int(EncodingAttempt::Finished);
    QTest::newRow("over budget") << 1 << int(EncodingAttempt::OverBudget);
    QTest::newRow("node table full") << 2 << int(EncodingAttempt::TooManyNodes);
    // The outcome -1 stands for an exception that must pass through runAttempt, so that it returns
    // no outcome at all.
    QTest::newRow("out of memory goes on") << 3 << -1;
    QTest::newRow("other errors go on") << 4 << -1;
}

void TestEncoderParts::attemptOutcome()
{
    QFETCH(int, thrown);
    QFETCH(int, outcome);
    const auto attempt = [thrown] {
        if (thrown == 1)
            throw WorkBudgetExceeded();
        if (thrown == 2)
            throw PackageError(PackageError::TooManyNodes);
        if (thrown == 3)
            throw PackageError(PackageError::OutOfMemory);
        if (thrown == 4)
            throw std::runtime_error("Fault tree contains a cycle at node G.");
    };
    // Stays -1 if runAttempt throws. The last comparison therefore also catches an error that was
    // wrongly turned into an outcome.
    int got = -1;
    try {
        got = int(runAttempt(attempt));
    } catch (const PackageError &error) {
        // A full node table must have become an outcome, so the only package error that may arrive
        // here is the lack of memory.
        QCOMPARE(error.kind(), PackageError::OutOfMemory);
    } catch (const std::runtime_error &) {
        // Only the plain runtime error of case 4 may end here; a budget overrun that escaped would
        // not match.
        QCOMPARE(thrown, 4);
    }
    QCOMPARE(got, outcome);
}

// Supplies a main() without a GUI application. The moc output is included below because the class
// with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestEncoderParts)
#include "tst_encoderparts.moc"

// Tests of the cut sets within an order cut-off built as truncated families: the same sets and counts as
// the exact path under the same cut-offs, a sound interval, and a clean end when the work runs out.
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTest>

#include <atomic>
#include <cmath>
#include <map>
#include <set>

#include "analysiscancelled.h"
#include "analysistestsupport.h"
#include "bddmanager.h"
#include "faulttreeanalyzer.h"
#include "faulttreedocument.h"
#include "ordertruncation.h"
#include "setfamily.h"
#include "treegraph.h"
#include "variableorder.h"

using namespace Qt::StringLiterals;

namespace {

// Rounding of the exact path's own probabilities.
constexpr double kRelative = 1e-12;
// Keeps the slack above zero for small values, where the relative part fades: for a probability of
// 1e-6 that part is only 1e-18, so this term decides.
constexpr double kAbsolute = 4e-15;

// A monotone tree whose gates share events and gates: events E0.., gates G0 (the top) .. over two to
// five nodes made before them, of the first `kindCount` of and, or, vote.
QJsonObject monotoneTree(QRandomGenerator &random, int kindCount, int size)
{
    // The order matters: callers pass `kindCount`, and 2 leaves out the vote gate at the end.
    static const QStringList kinds {u"or-gate"_s, u"and-gate"_s, u"vote-gate"_s};
    TreeDocument doc;
    const int events = 3 + int(random.bounded(6 * size));
    // `pending` holds the nodes not yet drawn from it as a child, `all` every node made so far.
    // Drawing from `all` is what makes events and gates shared.
    QStringList pending, all;
    for (int e = 0; e < events; ++e) {
        // The exponent runs from 0 down to just above -2, so probabilities lie between 0.01 and 1.
        doc.event(u"E%1"_s.arg(e), std::pow(10.0, -2.0 * random.generateDouble()));
        pending.append(u"E%1"_s.arg(e));
        all.append(pending.last());
    }
    const int gates = 1 + int(random.bounded(5 * size));
    // Gates are made from the highest number down and join the lists only after their children are
    // chosen. A gate therefore never refers to itself or to a later one, the graph has no cycle,
    // and G0 comes last.
    for (int g = gates - 1; g >= 0; --g) {
        const QString kind = kinds.at(int(random.bounded(kindCount)));
        QStringList children;
        const int count = 2 + int(random.bounded(4));
        for (int c = 0; c < count; ++c) {
            // The first child comes from `pending` whenever it has one, so each gate uses up at
            // least one open node. About half of the other draws do too, and the rest may hit a
            // node that already has a parent.
            const QString child = !pending.isEmpty() && (c == 0 || random.bounded(2) == 0)
                ? pending.takeAt(int(random.bounded(int(pending.size()))))
                : all.at(int(random.bounded(int(all.size()))));
            // A repeated draw is dropped, so a gate can end with fewer than `count` children, even
            // with a single one.
            if (!children.contains(child))
                children.append(child);
        }
        // The top takes over whatever no gate has drawn, which makes every event and gate
        // reachable from G0.
        if (g == 0)
            for (const QString &left : std::as_const(pending))
                if (!children.contains(left))
                    children.append(left);
        QJsonObject data;
        // Drawn after the children are final, so k stays within 1 and their number. With three
        // children, 1 acts as an or and 3 as an and.
        if (kind == u"vote-gate"_s)
            data.insert(u"k"_s, 1 + int(random.bounded(int(children.size()))));
        doc.gate(u"G%1"_s.arg(g), kind, children, data);
        pending.append(u"G%1"_s.arg(g));
        all.append(pending.last());
    }
    return doc.object();
}

// `tree` is a copy, so one tree can be given several sets of options in turn.
QString withOptions(QJsonObject tree, const QJsonObject &options)
{
    tree.insert(u"options"_s, options);
    return QString::fromUtf8(QJsonDocument(tree).toJson(QJsonDocument::Compact));
}

// An event without a record gives an empty map, whose fields then read as 0 rather than stopping
// the test.
QVariantMap record(const QVariantMap &result, const QString &eventSn)
{
    for (const QVariant &entry : result.value(u"eventProbabilities"_s).toList())
        if (entry.toMap().value(u"eventSn"_s) == eventSn)
            return entry.toMap();
    return {};
}

// The slack applies only to the comparisons with `value`. The two ends must be in order without
// it, so a crossed interval fails however small the crossing, and so does a NaN.
bool within(double lower, double value, double upper)
{
    const double slack = kRelative * std::abs(value) + kAbsolute;
    return lower <= value + slack && value <= upper + slack && lower <= upper;
}

// Entry i counts the sets of i + 1 events: {A}, {B, C}, {D, E} give [1, 2]. The sets must not be
// empty, since the index is the size minus 1.
std::vector<qint64> sizesOf(const QList<QStringList> &sets)
{
    std::vector<qint64> perSize;
    for (const QStringList &set : sets) {
        if (perSize.size() < std::size_t(set.size()))
            perSize.resize(std::size_t(set.size()), 0);
        ++perSize[std::size_t(set.size()) - 1];
    }
    return perSize;
}

std::vector<qint64> listedPerSize(const QVariantMap &result)
{
    std::vector<qint64> perSize;
    for (const QVariant &count : result.value(u"cutSetSummary"_s).toMap().value(u"perSize"_s).toList())
        perSize.push_back(count.toLongLong());
    // sizesOf() ends at the largest size present, so trailing zeros have to go before the two can
    // be equal: [2, 1, 0] becomes [2, 1].
    while (!perSize.empty() && perSize.back() == 0)
        perSize.pop_back();
    return perSize;
}

// The stage on its own, over a document's simplified graph.
struct StageFixture {
    // Declared before the graph that is built from it, so it is destroyed after it.
    FaultTreeDocument document;
    std::unique_ptr<TreeGraph> graph;
    std::vector<EventInfo> events;

    explicit StageFixture(const QJsonObject &tree)
    {
        document.parse(documentArrays(QJsonDocument(tree)));
        const FaultTreeNode *top = document.findTopEvent();
        const ReachedEvents reached = reachedEvents(document, top);
        graph = std::make_unique<TreeGraph>(document, top, reached);
        graph->simplify();
        // The records follow the order of `reached.firstReach`, taken from the same `reached` that
        // the graph was built with. Keep the two together, as the stage gets both.
        for (const FaultTreeNode *node : reached.firstReach) {
            EventInfo info;
            info.eventSn = node->serial;
            info.probability = node->probability;
            events.push_back(info);
        }
    }
};

// Forty events under a 3-of-40 vote gate: 9,880 sets of three.
QJsonObject voteOfForty()
{
    TreeDocument doc;
    QStringList events;
    for (int i = 0; i < 40; ++i) {
        events.append(u"e%1"_s.arg(i));
        doc.event(events.last(), 0.01 + 0.001 * i);
    }
    // Any three events fail the gate and no two do, so the minimal cut sets are the 40 * 39 * 38 /
    // 6 = 9,880 triples and nothing else.
    doc.gate(u"top"_s, u"vote-gate"_s, events, {{u"k"_s, 3}});
    return doc.object();
}

using LiteralSet = std::vector<std::uint32_t>;

// The family of `sets` (each in increasing literal order), split on the smallest literal left.
SetFamilies::Id familyOf(SetFamilies &families, const std::set<LiteralSet> &sets)
{
    // No sets at all and a family holding just the empty set are different ends of the recursion:
    // kEmpty here, kBase below.
    if (sets.empty())
        return SetFamilies::kEmpty;
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
    for (const LiteralSet &set : sets)
        if (!set.empty())
            first = std::min(first, set.front());
    // No set had a literal, so the only member is the empty set.
    if (first == std::numeric_limits<std::uint32_t>::max())
        return SetFamilies::kBase;
    // Sets that start with `first` lose it and go to `with`; the others, the empty set among them,
    // go to `without`. As each set is in increasing order, one that contains the smallest literal
    // must start with it. {0, 2}, {1} split on 0 into {2} and {1}.
    std::set<LiteralSet> with, without;
    for (const LiteralSet &set : sets) {
        if (!set.empty() && set.front() == first)
            with.insert(LiteralSet(set.begin() + 1, set.end()));
        else
            without.insert(set);
    }
    // Both halves hold only literals above `first`, so they increase along every path, and the
    // literals left shrink with each call until an end is reached.
    return families.node(first, familyOf(families, with), familyOf(families, without));
}

std::set<LiteralSet> setsOf(const SetFamilies &families, SetFamilies::Id f)
{
    std::vector<std::uint32_t> literals;
    std::vector<std::uint64_t> ends;
    // The sets come back in one flat array, with the end of each: literals 0 1 2 with ends 2 3
    // mean {0, 1} and {2}. An end equal to the one before is the empty set.
    families.expand(f, literals, ends);
    std::set<LiteralSet> sets;
    std::uint64_t from = 0;
    for (const std::uint64_t end : ends) {
        sets.insert(
            LiteralSet(literals.begin() + std::ptrdiff_t(from), literals.begin() + std::ptrdiff_t(end)));
        from = end;
    }
    return sets;
}

// `count` random sets of up to `most` of the literals 0 .. `literals` - 1.
std::set<LiteralSet> randomSets(QRandomGenerator &random, int count, int most, int literals)
{
    std::set<LiteralSet> sets;
    // Equal draws merge, so the result may hold fewer than `count` sets.
    for (int i = 0; i < count; ++i) {
        std::set<std::uint32_t> set;
        // Size 0 is possible, which brings the empty set into the tests.
        const int size = int(random.bounded(most + 1));
        // Repeats until enough different literals are found, so `most` must not exceed `literals`
        // or the loop would not end. The std::set also gives the increasing order that familyOf()
        // needs.
        while (int(set.size()) < size)
            set.insert(std::uint32_t(random.bounded(literals)));
        sets.insert(LiteralSet(set.begin(), set.end()));
    }
    return sets;
}

} // namespace

// Three levels are tested: sameAsExact() goes through the whole analyzer, outOfWork() and
// cancelled() drive the stage directly through a StageFixture, and familySizes() checks the set
// families against plain std::set arithmetic.
class TestOrderTruncation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sameAsExact_data();
    void sameAsExact();
    void outOfWork_data();
    void outOfWork();
    void cancelled();
    void familySizes_data();
    void familySizes();

private:
    // Shared by all rows, so anything one analysis left behind would show in a later one.
    FaultTreeAnalyzer analyzer;
};

void TestOrderTruncation::initTestCase()
{
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestOrderTruncation::sameAsExact_data()
{
    QTest::addColumn<int>("kinds");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("trees");
    QTest::newRow("and, or") << 2 << 2 << 300;
    QTest::newRow("and, or, vote") << 3 << 2 << 300;
    // Size 4 allows up to 26 events and 20 gates, against 14 and 10 for size 2.
    QTest::newRow("larger, and, or, vote") << 3 << 4 << 60;
}

// The bounded answer with a maxOrder lists the exact path's sets under the same cut-offs, counts those
// within the order, and its intervals hold the top's and every gate's exact probability.
void TestOrderTruncation::sameAsExact()
{
    QFETCH(int, kinds);
    QFETCH(int, size);
    QFETCH(int, trees);
    // The seed depends on the row's name alone, so a failing round can be repeated. Renaming a row
    // changes its trees.
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < trees; ++round) {
        const QJsonObject tree = monotoneTree(random, kinds, size);
        const QJsonObject order {{u"maxOrder"_s, 1 + int(random.bounded(5))}};
        QJsonObject cutOff = order;
        // About one tree in three also gets a weight cut-off, between 1e-6 and 1.
        if (random.bounded(3) == 0)
            cutOff.insert(u"minProbability"_s, std::pow(10.0, -6.0 * random.generateDouble()));
        // Three runs without the bounded method give the expected values: `exact` the
        // probabilities with nothing cut off, `reference` the sets under both cut-offs,
        // `wholeOrder` the number of sets before the weight cut-off.
        const QVariantMap exact = analyzer.analyze(withOptions(tree, {}));
        const QVariantMap reference = analyzer.analyze(withOptions(tree, cutOff));
        const QVariantMap wholeOrder = analyzer.analyze(withOptions(tree, order));
        QJsonObject options = cutOff;
        options.insert(u"method"_s, u"bounded"_s);
        const QString document = withOptions(tree, options);
        const QVariantMap bounded = analyzer.analyze(document);
        QVERIFY2(!bounded.contains(u"error"_s), qPrintable(document));

        const QList<QStringList> sets = cutSetList(bounded.value(u"minimalCutSets"_s));
        QVERIFY2(sets == cutSetList(reference.value(u"minimalCutSets"_s)),
                 qPrintable(u"round %1: other sets\n%2"_s.arg(round).arg(document)));
        QCOMPARE(listedPerSize(bounded), sizesOf(sets));
        // The total is every minimal cut set within the order, whatever the weight cut-off keeps.
        const QVariantMap summary = bounded.value(u"cutSetSummary"_s).toMap();
        QCOMPARE(summary.value(u"total"_s).toLongLong(),
                 qint64(cutSetList(wholeOrder.value(u"minimalCutSets"_s)).size()));

        const QVariantMap bounds = bounded.value(u"bounds"_s).toMap();
        // Taken from the run without cut-offs, so the interval must also cover what the cut-offs
        // leave out.
        const double top = record(exact, u"G0"_s).value(u"probability"_s).toDouble();
        const double lower = bounds.value(u"lower"_s).toDouble();
        const double upper = bounds.value(u"upper"_s).toDouble();
        QVERIFY2(within(lower, top, upper),
                 qPrintable(u"round %1: top %2 outside [%3, %4]\n%5"_s.arg(round)
                                .arg(top, 0, 'g', 17)
                                .arg(lower, 0, 'g', 17)
                                .arg(upper, 0, 'g', 17)
                                .arg(document)));
        const double estimate = bounds.value(u"estimate"_s).toDouble();
        // No slack here: the estimate has to lie inside the interval as reported.
        QVERIFY(lower <= estimate && estimate <= upper);
        // Goes by the exact run's records, so a gate absent from the bounded answer is not passed
        // over: its interval reads as [0, 0] and fails for any probability beyond rounding.
        for (const QVariant &entry : exact.value(u"eventProbabilities"_s).toList()) {
            const QVariantMap want = entry.toMap();
            if (!want.value(u"eventType"_s).toString().endsWith(u"-gate"_s))
                continue;
            const QVariantMap got = record(bounded, want.value(u"eventSn"_s).toString());
            QVERIFY2(within(got.value(u"lower"_s).toDouble(), want.value(u"probability"_s).toDouble(),
                            got.value(u"upper"_s).toDouble()),
                     qPrintable(u"round %1: gate %2\n%3"_s.arg(round).arg(want.value(u"eventSn"_s).toString(),
                                                                          document)));
        }
    }
}

void TestOrderTruncation::outOfWork_data()
{
    QTest::addColumn<quint64>("work");
    QTest::addColumn<quint64>("nodes");
    // 0: the usual budget.
    QTest::newRow("steps") << quint64(100) << quint64(0);
    // Each row shrinks one budget and leaves the other at its default, so the two limits are
    // reached separately.
    QTest::newRow("family nodes") << quint64(0) << quint64(64);
}

// Past either budget the stage ends with "Out of memory." and its counts, and the package serves the next
// run, which answers with enough of both.
void TestOrderTruncation::outOfWork()
{
    QFETCH(quint64, work);
    QFETCH(quint64, nodes);
    BddManager bdd;
    const StageFixture fixture(voteOfForty());
    OrderTruncation stage(bdd, *fixture.graph, fixture.events);
    AnalysisOptions options;
    options.maxOrder = 3;
    OrderTruncation::Budgets small;
    if (work > 0)
        small.work = work;
    if (nodes > 0)
        small.nodes = std::size_t(nodes);
    try {
        // Should run() return, QFAIL records the failure and leaves the function; it throws
        // nothing that the handler below could take.
        stage.run(options, {fixture.graph->top()}, small);
        QFAIL("no error");
    } catch (const OrderTruncationOutgrown &error) {
        const QString text = QString::fromUtf8(error.what());
        QVERIFY2(text.startsWith(u"Out of memory. The cut sets within the order took more than "_s),
                 qPrintable(text));
        QVERIFY(text.endsWith(u"a smaller maxOrder gives an answer."_s));
    }
    // The same stage and manager as in the failed run, now with default budgets: a count or node
    // left over from that run would spoil the 9,880.
    const OrderTruncation::Answer answer = stage.run(options, {fixture.graph->top()}, {});
    QCOMPARE(answer.outcome.sets.size(), std::size_t(9880));
    // Checked before the value is read, as a failed QVERIFY returns here.
    QVERIFY(answer.total.has_value());
    QCOMPARE(std::uint64_t(answer.total->exact), std::uint64_t(9880));
}

void TestOrderTruncation::cancelled()
{
    BddManager bdd;
    // Raised before the run starts, so the test needs no second thread and no timing.
    std::atomic<bool> flag {true};
    bdd.setCancelFlag(&flag);
    const StageFixture fixture(voteOfForty());
    OrderTruncation stage(bdd, *fixture.graph, fixture.events);
    AnalysisOptions options;
    options.maxOrder = 3;
    // outOfWork() completes this same tree with default budgets, so it is the flag that ends the
    // run here.
    QVERIFY_THROWS_EXCEPTION(AnalysisCancelled, stage.run(options, {fixture.graph->top()}, {}));
    // `flag` is declared after `bdd` and so destroyed before it; the manager must not keep its
    // address.
    bdd.setCancelFlag(nullptr);
}

void TestOrderTruncation::familySizes_data()
{
    QTest::addColumn<int>("most");
    QTest::addColumn<int>("literals");
    QTest::newRow("small sets") << 3 << 8;
    QTest::newRow("larger sets") << 7 << 12;
    // Beyond what a node's sizes keep exactly: they say "at least", and nothing may be pruned wrongly.
    QTest::newRow("sets of up to 300") << 300 << 320;
}

// Each node's fewest and most literals, on which the operations skip work, are those of its sets (or
// "many" beyond a byte), and the sets of f that include no set of g are what a brute force keeps.
void TestOrderTruncation::familySizes()
{
    QFETCH(int, most);
    QFETCH(int, literals);
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < 200; ++round) {
        SetFamilies families(std::size_t(1) << 20);
        // f has at least one set, so its fewest and largest sizes exist. g may have none, and then
        // all of f must remain.
        const std::set<LiteralSet> fSets = randomSets(random, 1 + int(random.bounded(12)), most, literals);
        const std::set<LiteralSet> gSets = randomSets(random, int(random.bounded(6)), most, literals);
        const SetFamilies::Id f = familyOf(families, fSets);
        const SetFamilies::Id g = familyOf(families, gSets);
        std::size_t fewest = std::numeric_limits<std::size_t>::max(), largest = 0;
        for (const LiteralSet &set : fSets) {
            fewest = std::min(fewest, set.size());
            largest = std::max(largest, set.size());
        }
        // Sizes beyond kManyLiterals are expected as kManyLiterals itself, smaller ones exactly.
        const auto kept
            = [](std::size_t size) { return std::min<std::size_t>(size, SetFamilies::kManyLiterals); };
        QCOMPARE(std::size_t(families.fewestOf(f)), kept(fewest));
        QCOMPARE(std::size_t(families.mostOf(f)), kept(largest));
        std::set<LiteralSet> want;
        // A set of f stays only if no set of g is a subset of it: from {0, 1}, {2} and g = {1},
        // only {2} stays. An empty set in g is a subset of everything and leaves nothing.
        // std::includes needs both sides sorted, which randomSets() ensures.
        for (const LiteralSet &set : fSets)
            if (std::none_of(gSets.begin(), gSets.end(), [&](const LiteralSet &other) {
                    return std::includes(set.begin(), set.end(), other.begin(), other.end());
                }))
                want.insert(set);
        QVERIFY2(setsOf(families, families.without(f, g)) == want, qPrintable(u"round %1"_s.arg(round)));
    }
}

QTEST_GUILESS_MAIN(TestOrderTruncation)
#include "tst_ordertruncation.moc"

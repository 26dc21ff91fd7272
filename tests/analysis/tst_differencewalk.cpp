// Tests of the importance walk on diagrams built directly: both of its roads (differences where the
// function only rises or only falls with an event, the pair recursion elsewhere) against exact sums over
// all states, its fallback when the numbers of states outgrow their bound, its memory bound and its
// check point.
#include <QRandomGenerator>
#include <QTest>

#include <gmpxx.h>

#include <atomic>
#include <functional>
#include <vector>

#include "analysiscancelled.h"
#include "bddmanager.h"
#include "differencewalk.h"
#include "eventpolarity.h"
#include "stagetables.h"

namespace {

constexpr int kFirst = BddManager::kReservedVariables;

// A function of `events` variables, as a diagram and as a truth table (bit e of a state: event e occurs).
struct Function {
    Bdd diagram;
    std::vector<bool> table;
};

Function randomFunction(BddManager &bdd, QRandomGenerator &random, int events, int depth, bool monotone)
{
    Function f;
    f.table.resize(std::size_t(1) << events);
    const int draw = int(random.bounded(depth == 0 ? 1 : 5));
    if (draw == 0) {
        const int e = int(random.bounded(events));
        f.diagram = bdd.variable(kFirst + e);
        for (std::size_t s = 0; s < f.table.size(); ++s)
            f.table[s] = (s >> e) & 1;
        return f;
    }
    const Function a = randomFunction(bdd, random, events, depth - 1, monotone);
    const Function b = randomFunction(bdd, random, events, depth - 1, monotone);
    // And, or, and (when not monotone) xor, and not of the first.
    const int kind = int(random.bounded(monotone ? 2 : 4));
    f.diagram = kind == 0 ? bdd.conjunction(a.diagram, b.diagram)
        : kind == 1       ? bdd.disjunction(a.diagram, b.diagram)
        : kind == 2       ? bdd.exclusiveOr(a.diagram, b.diagram)
                          : bdd.complement(a.diagram);
    for (std::size_t s = 0; s < f.table.size(); ++s) {
        const bool x = a.table[s], y = b.table[s];
        f.table[s] = kind == 0 ? (x && y) : kind == 1 ? (x || y) : kind == 2 ? (x != y) : !x;
    }
    return f;
}

// The polarity bits each event truly has in the table.
std::vector<std::uint8_t> truePolarity(const Function &f, int events)
{
    std::vector<std::uint8_t> polarity(std::size_t(events), 0);
    for (int e = 0; e < events; ++e) {
        for (std::size_t s = 0; s < f.table.size(); ++s) {
            if ((s >> e) & 1)
                continue;
            const bool low = f.table[s], high = f.table[s | (std::size_t(1) << e)];
            if (high && !low)
                polarity[std::size_t(e)] |= kRises;
            if (low && !high)
                polarity[std::size_t(e)] |= kFalls;
        }
        // An event the function ignores may take either promise.
        if (polarity[std::size_t(e)] == 0)
            polarity[std::size_t(e)] = kRises;
    }
    return polarity;
}

// Exact P(f|x=1 XOR f|x=0) per event, summed over all states.
std::vector<mpq_class> exactDifferences(const Function &f, const std::vector<double> &p, int events)
{
    std::vector<mpq_class> result(std::size_t(events), 0);
    for (int e = 0; e < events; ++e) {
        for (std::size_t s = 0; s < f.table.size(); ++s) {
            if (((s >> e) & 1) || f.table[s] == f.table[s | (std::size_t(1) << e)])
                continue;
            mpq_class w = 1;
            for (int other = 0; other < events; ++other) {
                if (other != e)
                    w *= ((s >> other) & 1) ? mpq_class(p[std::size_t(kFirst + other)])
                                            : 1 - mpq_class(p[std::size_t(kFirst + other)]);
            }
            result[std::size_t(e)] += w;
        }
    }
    return result;
}

bool withinRelative(double value, const mpq_class &exact, double rel)
{
    if (exact == 0)
        return value == 0.0;
    return abs(mpq_class(value) - exact) <= mpq_class(rel) * abs(exact);
}

std::vector<double> probabilities(QRandomGenerator &random, int events)
{
    static const std::vector<double> special {1e-12, 1e-9, 0.5, 0.999999, 0.0, 1.0};
    std::vector<double> p(std::size_t(kFirst + events), 0.0);
    for (int e = 0; e < events; ++e) {
        const int draw = int(random.bounded(4));
        p[std::size_t(kFirst + e)] = draw == 0 ? special[random.bounded(std::uint32_t(special.size()))]
                                               : 0.001 + 0.5 * random.generateDouble();
    }
    return p;
}

// Empty when the walk's values are within 1e-12 of the exact ones.
QString walkProblem(const DifferenceProbabilities &walked, const Function &f, const std::vector<double> &p,
                    int events)
{
    const std::vector<mpq_class> weighted = exactDifferences(f, p, events);
    const std::vector<mpq_class> structural
        = exactDifferences(f, std::vector<double>(std::size_t(kFirst + events), 0.5), events);
    for (int e = 0; e < events; ++e) {
        if (!withinRelative(walked.structural[std::size_t(e)], structural[std::size_t(e)], 1e-12))
            return QStringLiteral("structural of %1: %2 vs %3")
                .arg(e)
                .arg(walked.structural[std::size_t(e)], 0, 'g', 17)
                .arg(structural[std::size_t(e)].get_d(), 0, 'g', 17);
        if (!withinRelative(walked.weighted[std::size_t(e)], weighted[std::size_t(e)], 1e-12))
            return QStringLiteral("weighted of %1: %2 vs %3")
                .arg(e)
                .arg(walked.weighted[std::size_t(e)], 0, 'g', 17)
                .arg(weighted[std::size_t(e)].get_d(), 0, 'g', 17);
    }
    return {};
}

// Plenty: as much as an ordinary node table may take.
constexpr std::size_t kPlenty = std::size_t(1) << 26;

} // namespace

class TestDifferenceWalk : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bothRoadsAgainstStates_data();
    void bothRoadsAgainstStates();
    void numbersOfStatesOutgrown();
    void memoBound();
    void checkpoint();

private:
    BddManager bdd;
    WalkScratch tables;
};

void TestDifferenceWalk::init()
{
    bdd.lock();
}

void TestDifferenceWalk::cleanup()
{
    // Every handle of the test is gone: the next one starts as in a fresh process.
    bdd.setCancelFlag(nullptr);
    bdd.restartPackage();
    bdd.unlock();
}

void TestDifferenceWalk::bothRoadsAgainstStates_data()
{
    QTest::addColumn<bool>("monotone");
    QTest::addColumn<bool>("pairsOnly");
    QTest::newRow("monotone, differences") << true << false;
    QTest::newRow("monotone, pairs only") << true << true;
    QTest::newRow("any, by polarity") << false << false;
    QTest::newRow("any, pairs only") << false << true;
}

void TestDifferenceWalk::bothRoadsAgainstStates()
{
    // The same values whichever road each event takes: differences where the function only rises (or
    // only falls) with the event, the pair recursion where it is told nothing.
    QFETCH(bool, monotone);
    QFETCH(bool, pairsOnly);
    QRandomGenerator random(monotone ? 11 : 12);
    int ordered = 0;
    for (int round = 0; round < 300; ++round) {
        const int events = 2 + int(random.bounded(9));
        const Function f = randomFunction(bdd, random, events, 2 + int(random.bounded(4)), monotone);
        const std::vector<double> p = probabilities(random, events);
        std::vector<std::uint8_t> polarity = truePolarity(f, events);
        for (std::uint8_t &way : polarity) {
            ordered += way != (kRises | kFalls) ? 1 : 0;
            if (pairsOnly)
                way = kRises | kFalls;
        }
        DifferenceWalk walk(bdd, tables, kPlenty);
        const QString problem = walkProblem(walk.run(f.diagram.id(), p, kFirst, polarity), f, p, events);
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(problem)));
    }
    QVERIFY(ordered > 300);
}

void TestDifferenceWalk::numbersOfStatesOutgrown()
{
    // With room for almost no numbers of states, the exact differences of a monotone function come from
    // the pair recursion instead, to the same values.
    QRandomGenerator random(13);
    int fellBack = 0;
    for (int round = 0; round < 100; ++round) {
        const int events = 6 + int(random.bounded(5));
        const Function f = randomFunction(bdd, random, events, 6, true);
        const std::vector<double> p = probabilities(random, events);
        const std::vector<std::uint8_t> polarity(std::size_t(events), kRises);
        DifferenceWalk starved(bdd, tables, 64);
        const DifferenceProbabilities walked = starved.run(f.diagram.id(), p, kFirst, polarity);
        DifferenceWalk roomy(bdd, tables, kPlenty);
        roomy.run(f.diagram.id(), p, kFirst, polarity);
        fellBack += starved.pairs() > roomy.pairs() ? 1 : 0;
        const QString problem = walkProblem(walked, f, p, events);
        QVERIFY2(problem.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(problem)));
    }
    QVERIFY2(fellBack > 30, qPrintable(QString::number(fellBack)));
}

void TestDifferenceWalk::memoBound()
{
    // The parity of n events, each pair of neighbours joined by an AND: under the pair recursion alone its
    // events need some six pairs of nodes each. A memo of the smallest size (192 pairs) is emptied when
    // full, to the same values, until it has been emptied eight times.
    const auto parity = [this](int n) {
        Bdd f = bdd.zero();
        for (int e = 0; e + 1 < n; ++e)
            f = bdd.exclusiveOr(f, bdd.conjunction(bdd.variable(kFirst + e), bdd.variable(kFirst + e + 1)));
        return f;
    };
    const Bdd within = parity(60);
    const std::vector<double> p(std::size_t(kFirst + 600), 0.3);
    const std::vector<std::uint8_t> both60(60, kRises | kFalls);
    DifferenceWalk roomy(bdd, tables, kPlenty);
    const DifferenceProbabilities wanted = roomy.run(within.id(), p, kFirst, both60);
    QVERIFY(roomy.pairs() > 192);
    DifferenceWalk small(bdd, tables, 64);
    const DifferenceProbabilities walked = small.run(within.id(), p, kFirst, both60);
    QVERIFY(small.pairs() <= 192);
    QCOMPARE(walked.structural, wanted.structural);
    QCOMPARE(walked.weighted, wanted.weighted);

    const Bdd beyond = parity(600);
    QVERIFY_THROWS_EXCEPTION(
        DifferenceWalkTooLarge,
        small.run(beyond.id(), p, kFirst, std::vector<std::uint8_t>(600, kRises | kFalls)));
    QCOMPARE(QString::fromLatin1(DifferenceWalkTooLarge().what()), QStringLiteral("Out of memory."));
}

void TestDifferenceWalk::checkpoint()
{
    // A cancelled analysis stops inside the walk: this one takes some ten thousand steps, a few check
    // points' worth.
    Bdd f = bdd.zero();
    for (int e = 0; e + 1 < 600; ++e)
        f = bdd.exclusiveOr(f, bdd.conjunction(bdd.variable(kFirst + e), bdd.variable(kFirst + e + 1)));
    const std::vector<double> p(std::size_t(kFirst + 600), 0.3);
    const std::vector<std::uint8_t> both(600, kRises | kFalls);
    std::atomic<bool> cancel {true};
    bdd.setCancelFlag(&cancel);
    DifferenceWalk walk(bdd, tables, kPlenty);
    QVERIFY_THROWS_EXCEPTION(AnalysisCancelled, walk.run(f.id(), p, kFirst, both));
}

QTEST_GUILESS_MAIN(TestDifferenceWalk)
#include "tst_differencewalk.moc"

// Tests of the decision-diagram package as the manager drives it: collections in the middle of deep
// operations, whatever memory the package's own stacks were given, and the work they are charged.
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <climits>
#include <vector>

#include "analysiscancelled.h"
#include "bddmanager.h"

class TestBddPackage : public QObject
{
    Q_OBJECT

private slots:
    void collectionInDeepOperation();
    void cancelInsideOperation();
    void collectionsCountedApart();
};

// The OR of two chains over interleaved variables recurses through every level before it makes its first
// node; in a table kept nearly full that first node starts a collection, with an unfilled slot of the
// package's result stack for every level. Slots that hold numbers beyond the node table (as reused memory
// can) once made the collection write outside the table.
void TestBddPackage::collectionInDeepOperation()
{
    constexpr int kEvents = 3000;
    BddManager bdd;
    bdd.lock();
    const auto unlock = qScopeGuard([&] {
        bdd.useNodeLimit(0);
        bdd.unlock();
    });
    bdd.useNodeLimit(1 << 15);
    bdd.restartPackage();
    bdd.variable(BddManager::kReservedVariables + kEvents - 1);

    std::vector<Bdd> kept;
    for (int round = 0; round < 6; ++round) {
        // Chains over every other variable, from the last up, so each step is shallow.
        Bdd even = bdd.zero();
        Bdd odd = bdd.zero();
        for (int e = kEvents - 1 - round; e >= 0; --e) {
            const Bdd x = bdd.variable(BddManager::kReservedVariables + e);
            (e % 2 == 0 ? even : odd) = bdd.disjunction(x, e % 2 == 0 ? even : odd);
        }
        BddManager::fillUnusedResultSlots(INT_MAX);
        const Bdd all = bdd.disjunction(even, odd);
        QCOMPARE(BddManager::nodeCount(all), kEvents - round);
        kept.push_back(all);
    }
    QVERIFY(BddManager::work() > 0);
}

// One operation on a large diagram can take seconds: a cancelled analysis leaves it within a thousand node
// requests, and the package is started afresh for the next.
void TestBddPackage::cancelInsideOperation()
{
    constexpr int kEvents = 20000;
    BddManager bdd;
    bdd.lock();
    std::atomic<bool> cancelled(false);
    const auto unlock = qScopeGuard([&] {
        bdd.setCancelFlag(nullptr);
        bdd.recycleIfNeeded();
        bdd.unlock();
    });
    bdd.restartPackage();
    Bdd even = bdd.zero();
    Bdd odd = bdd.zero();
    for (int e = kEvents - 1; e >= 0; --e) {
        const Bdd x = bdd.variable(BddManager::kReservedVariables + e);
        (e % 2 == 0 ? even : odd) = bdd.disjunction(x, e % 2 == 0 ? even : odd);
    }
    bdd.setCancelFlag(&cancelled);
    QCOMPARE(BddManager::nodeCount(bdd.disjunction(even, odd)), kEvents);

    // The operation makes a new node at every level: it cannot end without looking at the flag.
    Bdd evenNegated = bdd.complement(even);
    cancelled = true;
    const std::uint64_t before = BddManager::work();
    QVERIFY_THROWS_EXCEPTION(AnalysisCancelled, bdd.conjunction(evenNegated, odd));
    QVERIFY(BddManager::work() - before < 2048);
    even = odd = evenNegated = Bdd();
    bdd.setCancelFlag(nullptr);
    QVERIFY(bdd.recycleIfNeeded());
    QCOMPARE(BddManager::nodeCount(bdd.disjunction(bdd.variable(24), bdd.variable(25))), 2);
}

// A collection marks every node kept, whoever made it. Operations beside a large kept diagram run into
// collections that cost a good part of what they did themselves: a bound on their own work lets them
// finish, one of the same size on all work stops them, and the two parts add up to all work.
void TestBddPackage::collectionsCountedApart()
{
    constexpr int kKept = 12000;
    constexpr int kChain = 2000;
    BddManager bdd;
    bdd.lock();
    const auto unlock = qScopeGuard([&] {
        BddManager::setWorkLimit(0);
        BddManager::setOperationWorkLimit(0);
        bdd.useNodeLimit(0);
        bdd.unlock();
    });
    bdd.useNodeLimit(1 << 16);
    // Builds a chain of kKept nodes to keep, then under the bounds given (0: none) chains that are garbage
    // as soon as they are made; counts the work those took and whether they were all made.
    struct Run {
        std::uint64_t own = 0;
        std::uint64_t collections = 0;
        std::uint64_t all = 0;
        bool finished = false;
        int kept = 0;
    };
    const auto run = [&](std::uint64_t ownLimit, std::uint64_t allLimit) -> Run {
        bdd.restartPackage();
        Bdd kept = bdd.zero();
        for (int e = kKept - 1; e >= 0; --e)
            kept = bdd.disjunction(bdd.variable(BddManager::kReservedVariables + e), kept);
        Run r;
        const std::uint64_t own = BddManager::operationWork();
        const std::uint64_t collections = BddManager::collectionWork();
        const std::uint64_t all = BddManager::work();
        BddManager::setOperationWorkLimit(ownLimit > 0 ? own + ownLimit : 0);
        BddManager::setWorkLimit(allLimit > 0 ? all + allLimit : 0);
        try {
            for (int round = 0; round < 40; ++round) {
                Bdd garbage = bdd.one();
                for (int e = round + kChain - 1; e >= round; --e)
                    garbage = bdd.conjunction(bdd.variable(BddManager::kReservedVariables + e), garbage);
            }
            r.finished = true;
        } catch (const WorkBudgetExceeded &) { }
        BddManager::setWorkLimit(0);
        BddManager::setOperationWorkLimit(0);
        r.own = BddManager::operationWork() - own;
        r.collections = BddManager::collectionWork() - collections;
        r.all = BddManager::work() - all;
        r.kept = BddManager::nodeCount(kept);
        return r;
    };
    const Run free = run(0, 0);
    QVERIFY(free.finished);
    QCOMPARE(free.kept, kKept);
    QCOMPARE(free.all, free.own + free.collections);
    QVERIFY2(free.collections > free.own / 4,
             qPrintable(QStringLiteral("collections %1, own %2").arg(free.collections).arg(free.own)));
    const Run ownBound = run(free.own + 1, 0);
    QVERIFY(ownBound.finished);
    QCOMPARE(ownBound.own, free.own);
    const Run allBound = run(0, free.own + 1);
    QVERIFY(!allBound.finished);
    QCOMPARE(allBound.kept, kKept);
    QVERIFY(allBound.all <= free.own + 1 + 1024);
    // Both bounds hold at once: the tighter stops the operations.
    QVERIFY(!run(free.own / 2, free.all + 1).finished);
}

QTEST_APPLESS_MAIN(TestBddPackage)

#include "tst_bddpackage.moc"

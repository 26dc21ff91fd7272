// Tests of the decision-diagram package as the manager drives it: collections in the middle of deep
// operations, whatever memory the package's own stacks were given.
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

QTEST_APPLESS_MAIN(TestBddPackage)

#include "tst_bddpackage.moc"

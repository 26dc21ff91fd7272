// Tests of the decision-diagram package as the manager drives it: collections in the middle of deep
// operations, whatever memory the package's own stacks were given.
#include <QScopeGuard>
#include <QTest>

#include <climits>
#include <vector>

#include "bddmanager.h"

class TestBddPackage : public QObject
{
    Q_OBJECT

private slots:
    void collectionInDeepOperation();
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

QTEST_APPLESS_MAIN(TestBddPackage)

#include "tst_bddpackage.moc"

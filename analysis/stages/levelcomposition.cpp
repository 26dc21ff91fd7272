// Substitutes each module's full diagram for its variable in the level above, innermost first.
#include "levelcomposition.h"

#include <QScopeGuard>

// Runs through the levels in reverse, so that a module's full diagram is already in the memo when
// an enclosing level substitutes it.
void composeLevels(BddManager &bdd, const ModuleLevels &levels, LevelDiagrams &diagrams, GraphMemo &memo)
{
    const auto clear = qScopeGuard([&bdd] { bdd.clearSubstitution(); });
    for (auto l = levels.order.rbegin(); l != levels.order.rend(); ++l) {
        const std::size_t level = std::size_t(*l);
        const LevelItems &list = *diagrams.items[level];
        for (std::size_t i = 0; i < list.size(); ++i) {
            // An item of 0 or more is an event's index; a negative one stands for node -1 - item,
            // so -1 is node 0 and -4 is node 3.
            bdd.substituteFor(BddManager::kReservedVariables + int(i),
                              list[i] >= 0 ? memo.events[std::size_t(list[i])]
                                           : memo.bdds[std::size_t(-1 - list[i])]);
        }
        for (const int g : diagrams.gates[level]) {
            bdd.checkpoint();
            memo.bdds[std::size_t(g)] = bdd.substitute(diagrams.kept[std::size_t(g)]);
            diagrams.kept[std::size_t(g)] = Bdd();
            memo.done[std::size_t(g)] = 1;
            memo.touched.push_back(g);
        }
        // The next level numbers its items from the same first variable, so this level's
        // substitutions must not linger.
        bdd.clearSubstitution();
    }
}

// Keeping encoded diagrams and families by the document's structure, and finding them for the next request.
#include "keptanalyses.h"

#include "faulttreedocument.h"
#include "stagetables.h"

#include <algorithm>

namespace {

// The value goes in as its eight raw bytes, in the machine's own byte order. The fixed width needs
// no separator, and the key is only compared within this process.
void appendNumber(QByteArray &key, std::uint64_t value)
{
    key.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Length first, so that no two sequences of texts give the same bytes.
void appendText(QByteArray &key, const QString &text)
{
    appendNumber(key, std::uint64_t(text.size()));
    key.append(reinterpret_cast<const char *>(text.constData()), text.size() * qsizetype(sizeof(QChar)));
}

std::size_t textBytes(const QString &text)
{
    return sizeof(QString) + std::size_t(text.size()) * sizeof(QChar);
}

} // namespace

// Walks the diagrams without recursion. A node is written once both its children have numbers, and
// the number it then gets is what its parents and later roots refer to.
KeptDiagrams KeptDiagrams::capture(const std::vector<Bdd> &roots, WalkScratch &scratch)
{
    KeptDiagrams kept;
    scratch.fit();
    // One stamp serves all the roots, so a node that an earlier root reached is not written again
    // and the diagrams share it.
    const std::uint32_t stamp = scratch.nextStamp();
    // Children first, with a stack of its own: a diagram is as deep as it has levels.
    const auto number
        = [&](int node) { return node < 2 ? std::uint32_t(node) : scratch.renumbered[std::size_t(node)]; };
    std::vector<int> pending;
    for (const Bdd &root : roots) {
        if (root.id() >= 2 && scratch.visitStamp[std::size_t(root.id())] != stamp)
            pending.push_back(root.id());
        while (!pending.empty()) {
            const int node = pending.back();
            // Two parents can both push a node before it is done; the copy popped later finds the
            // stamp and is dropped, or the node would be written twice.
            if (scratch.visitStamp[std::size_t(node)] == stamp) {
                pending.pop_back();
                continue;
            }
            bool ready = true;
            for (int child : {BddManager::high(node), BddManager::low(node)}) {
                if (child >= 2 && scratch.visitStamp[std::size_t(child)] != stamp) {
                    pending.push_back(child);
                    ready = false;
                }
            }
            if (!ready)
                continue;
            pending.pop_back();
            kept.nodes.push_back({std::uint32_t(BddManager::topVariable(node)), number(BddManager::low(node)),
                                  number(BddManager::high(node))});
            scratch.visitStamp[std::size_t(node)] = stamp;
            // Taken after the push, the size plus one leaves 0 and 1 to the constants: the first
            // node written gets 2 and stands at nodes[0].
            scratch.renumbered[std::size_t(node)] = std::uint32_t(kept.nodes.size() + 1);
        }
        kept.roots.push_back(number(root.id()));
        // Later roots append only nodes the first lacks, so this prefix is enough to make the
        // first root's diagram again.
        if (kept.roots.size() == 1)
            kept.firstRootNodes = kept.nodes.size();
    }
    return kept;
}

// Entry i of the table built here is the diagram numbered i. Children precede parents, so both
// lookups for a node find diagrams already made.
Bdd KeptDiagrams::restoreFirst(BddManager &manager) const
{
    std::vector<Bdd> made {manager.zero(), manager.one()};
    made.reserve(firstRootNodes + 2);
    // Every variable first, while none of the diagram's nodes is there yet: the package's table of
    // variables grows once, not under nodes made half way.
    std::uint32_t most = 0;
    for (std::size_t n = 0; n < firstRootNodes; ++n)
        most = std::max(most, nodes[n].variable);
    if (firstRootNodes > 0)
        manager.variable(int(most));
    for (std::size_t n = 0; n < firstRootNodes; ++n)
        made.push_back(manager.node(int(nodes[n].variable), made[nodes[n].low], made[nodes[n].high]));
    return roots.empty() ? manager.zero() : made[roots.front()];
}

// One pass from the children up. With a at 0.1 and b at 0.2, "a or b" is kept as node 2 {b, 0, 1}
// and node 3 {a, 2, 1}: node 2 gives 0.2 and node 3 gives 0.9 * 0.2 + 0.1 * 1 = 0.28. p is indexed
// by diagram variable, not by event, and must reach the highest variable used.
std::vector<double> KeptDiagrams::probabilities(const std::vector<double> &p) const
{
    std::vector<double> value(nodes.size() + 2);
    value[0] = 0.0;
    value[1] = 1.0;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        const Node &node = nodes[n];
        const double pv = p[node.variable];
        value[n + 2] = ((1 - pv) * value[node.low]) + (pv * value[node.high]);
    }
    return value;
}

void KeptAnalysis::retainTop(const Bdd &top)
{
    releaseTop();
    BddManager::retain(top.id());
    retained = top.id();
    // A node id means something only within one start of the package, so the start is remembered
    // with it.
    retainedIn = BddManager::packageStart();
}

Bdd KeptAnalysis::retainedTop() const
{
    // A constant top also comes back as none; restoreEncoding() then takes it from the kept nodes,
    // which costs nothing for a constant.
    return retained > 1 && retainedIn == BddManager::packageStart() ? Bdd(retained) : Bdd();
}

void KeptAnalysis::releaseTop()
{
    BddManager::release(retained, retainedIn);
    // Marks the entry as holding nothing, so that the destructor or the next retainTop() does not
    // give the same diagram back twice.
    retained = 0;
}

// An estimate to hold against the bound. Descriptions are not counted, because keepAnalysis()
// clears them, nor are the package's own nodes under a retained top.
std::size_t KeptAnalysis::bytes() const
{
    std::size_t total = sizeof(KeptAnalysis) + std::size_t(key.size());
    total
        += diagrams.nodes.size() * sizeof(KeptDiagrams::Node) + diagrams.roots.size() * sizeof(std::uint32_t);
    total += gates.size() * (sizeof(int) + sizeof(std::size_t));
    // Each event's serial is held by its record, by both maps and once more in the maps' nodes.
    for (const EventInfo &info : events.infos)
        total += 3 * textBytes(info.eventSn) + textBytes(info.eventType) + sizeof(EventInfo) + 64;
    total += figures.attempts.size() * sizeof(EncodingAttempt);
    if (structural)
        total += structural->size() * sizeof(ImportanceRecord);
    return total + family.bytes();
}

// The key is the whole content rather than a hash, so equal keys mean equal input. Whatever else
// comes to influence the encoding has to be added here, or a kept diagram would be used where it
// does not fit.
QByteArray structureKey(const FaultTreeDocument &document, const FaultTreeNode &top, bool measuresOnly,
                        const AnalysisLimits &limits)
{
    QByteArray key;
    appendNumber(key, std::uint64_t(document.inIdOrder().size()));
    for (const FaultTreeNode *node : document.inIdOrder()) {
        appendText(key, node->id);
        appendText(key, node->type);
        appendText(key, node->kindName);
        appendText(key, node->serial);
        appendNumber(key, std::uint64_t(std::int64_t(node->k)));
        // The kind takes the low eight bits and the gate flag the ninth: kind 3 with the flag set
        // gives 3 + 256 = 259.
        appendNumber(key, std::uint64_t(node->kind) | (std::uint64_t(node->gateLike) << 8));
        appendNumber(key, std::uint64_t(node->children.size()));
        for (const FaultTreeNode *child : node->children)
            appendNumber(key, std::uint64_t(child->index));
    }
    appendNumber(key, std::uint64_t(top.index));
    // Three flags in one number: a document monotone by type under firstReachOnly, not for
    // measures only, gives 1 + 4 = 5.
    appendNumber(key,
                 std::uint64_t(document.monotoneByType()) | (std::uint64_t(measuresOnly) << 1)
                     | (std::uint64_t(limits.firstReachOnly) << 2));
    appendNumber(key, std::uint64_t(limits.maxNodes));
    appendNumber(key, std::uint64_t(limits.wholeFamilyNodes));
    appendNumber(key, std::uint64_t(std::int64_t(limits.mostEventsInFirstReach)));
    appendText(key, QString::fromStdString(limits.onlyOrder));
    appendNumber(key, limits.firstRoundWork);
    appendNumber(key, limits.portfolioWork);
    appendNumber(key, limits.siftingWork);
    return key;
}

KeptAnalysis *KeptAnalyses::find(const QByteArray &key)
{
    const auto found
        = std::find_if(entries.begin(), entries.end(),
                       [&](const std::unique_ptr<KeptAnalysis> &entry) { return entry->key == key; });
    if (found == entries.end())
        return nullptr;
    // Splicing relinks the list node without moving the entry, so pointers to it stay good until
    // it is dropped.
    entries.splice(entries.begin(), entries, found);
    return entries.front().get();
}

void KeptAnalyses::keep(std::unique_ptr<KeptAnalysis> entry, std::size_t mostBytes)
{
    // Has to come before the move below, since the comparison reads the new entry's key.
    entries.remove_if([&](const std::unique_ptr<KeptAnalysis> &kept) { return kept->key == entry->key; });
    entries.push_front(std::move(entry));
    fit(mostBytes);
}

void KeptAnalyses::drop(const KeptAnalysis *entry)
{
    entries.remove_if([&](const std::unique_ptr<KeptAnalysis> &kept) { return kept.get() == entry; });
}

void KeptAnalyses::fit(std::size_t mostBytes)
{
    while (entries.size() > kMostEntries)
        entries.pop_back();
    // Goes from the least recent end and can empty the list, so a pointer from find() may not
    // outlive this call. With 30, 40 and 50 MB, most recent first, and a bound of 80, the 50 goes
    // and 70 stay.
    while (!entries.empty() && bytes() > mostBytes)
        entries.pop_back();
}

// The entries themselves stay usable: with no retained top, their diagram is made again from the
// kept nodes.
void KeptAnalyses::releaseTops()
{
    for (const std::unique_ptr<KeptAnalysis> &entry : entries)
        entry->releaseTop();
}

std::size_t KeptAnalyses::bytes() const
{
    std::size_t total = 0;
    for (const std::unique_ptr<KeptAnalysis> &entry : entries)
        total += entry->bytes();
    return total;
}

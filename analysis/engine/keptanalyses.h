// The encoded diagrams of the last few documents, kept across requests by the documents' structure, so
// that an edit that changes only probabilities, descriptions or options is not encoded again.
#pragma once

#include "analysislimits.h"
#include "analysisresult.h"
#include "bddmanager.h"
#include "cutsetstage.h"
#include "encoding.h"
#include "encodingattempt.h"

#include <QByteArray>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class FaultTreeDocument;
struct FaultTreeNode;
struct WalkScratch;

// Diagrams as plain nodes, outside the package: they survive the package's restarts, and put back they
// are the same diagrams (a reduced diagram is determined by its function and its variable order).
struct KeptDiagrams {
    struct Node {
        std::uint32_t variable;
        // 0 and 1 are the constants, n ≥ 2 the node nodes[n - 2]: children come before their parents.
        std::uint32_t low;
        std::uint32_t high;
    };
    std::vector<Node> nodes;
    // The kept roots, in the order they were given.
    std::vector<std::uint32_t> roots;
    // The first root's nodes come first: nodes[0] up to nodes[firstRootNodes].
    std::size_t firstRootNodes = 0;

    // Takes the diagrams at `roots`; `scratch` lends its visit stamps and node numbers.
    static KeptDiagrams capture(const std::vector<Bdd> &roots, WalkScratch &scratch);
    // The first root's diagram, made again in the package.
    Bdd restoreFirst(BddManager &manager) const;
    // Per node number (constants included): the probability of the node's function where variable v
    // has probability p[v], summed as the probability walk sums it, so the values are the walk's.
    std::vector<double> probabilities(const std::vector<double> &p) const;
};

// What one analysis left that a document of the same structure can use again: the top's diagram, the
// diagrams of the other gates the event-probability list encoded, the event table's shape and the whole
// cut-set family. Nothing here depends on an event's probability or description.
struct KeptAnalysis {
    KeptAnalysis() = default;
    KeptAnalysis(const KeptAnalysis &) = delete;
    KeptAnalysis &operator=(const KeptAnalysis &) = delete;
    ~KeptAnalysis() { releaseTop(); }

    // The top's diagram as it still is in the package, retained, while the package has not been started
    // afresh since (then it is put back from `diagrams`).
    void retainTop(const Bdd &top);
    // The retained top, or none (constant false) when the package has been started afresh since.
    Bdd retainedTop() const;
    void releaseTop();

    QByteArray key;
    // The top's diagram, then one per gate of `gates`.
    KeptDiagrams diagrams;
    // Document node indices of the gates the event-probability list encoded, in the order it did, with
    // the size of the event table once each was encoded.
    std::vector<int> gates;
    std::vector<std::size_t> eventsAfterGate;
    // The event table at its largest (records without probability and description, no variables), and
    // how many of its events the top's encoding had.
    EventTable events;
    std::size_t topEvents = 0;
    bool monotone = true;
    VariableOrder order = VariableOrder::FirstReach;
    // The encoding's figures, for the statistics of an analysis that uses it again.
    EncodingFigures figures;
    KeptFamily family;
    // The structural importance, once an analysis found it.
    std::optional<std::vector<ImportanceRecord>> structural;

    std::size_t bytes() const;

private:
    int retained = 0;
    std::uint64_t retainedIn = 0;
};

// The key two documents share exactly when every stage up to the answer's numbers sees them alike: nodes
// (id, type, gate kind, serial, threshold), edges in their order, the top, and what chooses the encoding
// (whether only measures are asked for, the analyzer's limits). Probabilities, descriptions,
// distributions and the options' other values are not in it.
QByteArray structureKey(const FaultTreeDocument &document, const FaultTreeNode &top, bool measuresOnly,
                        const AnalysisLimits &limits);

// The most recently used first; at most kMostEntries entries.
class KeptAnalyses
{
public:
    static constexpr std::size_t kMostEntries = 4;

    // The entry of this key, now the most recent; null when there is none.
    KeptAnalysis *find(const QByteArray &key);
    // Keeps `entry` as the most recent (replacing one of its key), then drops the least recent entries
    // until all take at most `mostBytes`; an entry larger than that alone is not kept.
    void keep(std::unique_ptr<KeptAnalysis> entry, std::size_t mostBytes);
    // Drops the entry (found before with find()).
    void drop(const KeptAnalysis *entry);
    // Applies the bound again, after an entry found with find() grew.
    void fit(std::size_t mostBytes);
    void clear() { entries.clear(); }
    // Gives back every retained top, so that the next encoding finds the package as no entry were kept.
    void releaseTops();

    std::size_t size() const { return entries.size(); }
    std::size_t bytes() const;

private:
    std::list<std::unique_ptr<KeptAnalysis>> entries;
};

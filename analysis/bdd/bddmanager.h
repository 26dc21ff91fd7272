// Owns the process's decision-diagram package and turns its failures into exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "analysiserror.h"

// A reference-counted handle to one diagram node. Without complement edges a node id names one function,
// so ids can key memo tables directly.
class Bdd
{
public:
    Bdd() = default;
    explicit Bdd(int root);
    Bdd(const Bdd &other);
    Bdd(Bdd &&other) noexcept : node(std::exchange(other.node, 0)) { }
    Bdd &operator=(Bdd other) noexcept
    {
        std::swap(node, other.node);
        return *this;
    }
    ~Bdd();

    int id() const { return node; }
    bool operator==(const Bdd &other) const { return node == other.node; }
    bool operator!=(const Bdd &other) const { return node != other.node; }

private:
    int node = 0; // the constant false
};

// The node table or the package's memory ran out: the tree is too large for this machine. The text is
// the one the analysis fails with.
class PackageError : public OutgrownError
{
public:
    enum Kind { OutOfMemory, TooManyNodes };
    explicit PackageError(Kind kind);
    Kind kind() const { return errorKind; }

private:
    Kind errorKind;
};

// The package refused an operation as malformed or failed inside it: a fault of the engine, not a tree
// too large.
class PackageFault : public AnalysisError
{
public:
    using AnalysisError::AnalysisError;
};

// Thrown by a diagram operation that passes the work limit set with setWorkLimit: the attempt is
// abandoned, not failed, so it is no std::exception.
struct WorkBudgetExceeded {
};

// There is one package per process; every manager shares it, and analyses never overlap (callers hold
// the manager's lock). Variables 0..23 are reserved and never used by events, as the engine has always
// numbered its events from 24.
class BddManager
{
public:
    static constexpr int kReservedVariables = 24;
    // One operation-cache entry per this many nodes in each of the package's caches. Small caches make
    // large operations recompute what they evicted, which costs far more than the memory.
    static constexpr int kCacheRatio = 4;
    // What the package spends per node at its peak: its 20-byte record, its share of six caches of
    // 24-byte entries, and slack for the old table while the table doubles, the allocator and the
    // engine's flat tables (a tree that fills the table in two orders peaks near 70 bytes a node).
    static constexpr int kMostBytesPerNode = 20 + 6 * 24 / kCacheRatio + 28;

    BddManager();
    ~BddManager();
    BddManager(const BddManager &) = delete;
    BddManager &operator=(const BddManager &) = delete;

    // Serialises analyses across every manager of the process.
    void lock();
    void unlock();

    // Brings the package back to a fresh state after a failure (caches may hold results computed while
    // it was failing) or after an analysis that grew the node table far beyond the usual size.
    // No handle may be alive when this runs. Returns whether the package was started afresh.
    bool recycleIfNeeded();
    // Starts the package afresh, so that what follows grows the table exactly as in a new process.
    // No handle may be alive when this runs.
    void restartPackage();
    // The work done since the package started: one per operation, one per step of the package's
    // operations that asks for a node, and per garbage collection the nodes it kept and an eighth of the
    // table. It depends only on what ran since the start, never on time, so an attempt bounded by it ends
    // at the same point on every run.
    static std::uint64_t work();
    // While `limit` is above 0, an operation that takes work() past it stops within a thousand steps and
    // throws WorkBudgetExceeded; the package stays usable (unless it was sifting: see recycleIfNeeded), and
    // what the operation made is garbage. 0 lifts the bound.
    static void setWorkLimit(std::uint64_t limit);
    // The part of work() that went to garbage collections, and the rest, which the operations did
    // themselves. A collection marks every node kept, whoever made it, so where several attempts share the
    // package one that collects pays for the others' diagrams; their own work is each one's alone.
    static std::uint64_t collectionWork();
    static std::uint64_t operationWork();
    // As setWorkLimit, for operationWork(): both bounds hold at once.
    static void setOperationWorkLimit(std::uint64_t limit);
    // Whether operationWork() is past the bound set with setOperationWorkLimit.
    static bool pastOperationWorkLimit();
    // While on, the package moves variables by sifting when the table fills, so levels no longer follow
    // variable indices: what is built then only serves to find an order. Turning it off keeps the order
    // found; the package must then be restarted before the later stages, which read levels as indices.
    static void setSifting(bool on);
    static int levelOf(int variable);

    // While `flag` is set, checkpoint() throws AnalysisCancelled; nullptr installs none. The flag must
    // outlive its installation; it is read without ordering, as a hint to stop soon.
    void setCancelFlag(const std::atomic<bool> *flag) { cancelFlag = flag; }
    const std::atomic<bool> *cancelFlagInForce() const { return cancelFlag; }
    // Cheap enough to call between any two diagram operations.
    void checkpoint() const
    {
        if (cancelFlag && cancelFlag->load(std::memory_order_relaxed))
            cancel();
    }

    Bdd one() const { return Bdd(1); }
    Bdd zero() const { return Bdd(0); }
    // The variable with this index, created (with every index below it) when it does not exist yet.
    Bdd variable(int index);
    Bdd negatedVariable(int index);

    // A node kept alive beyond every handle, for a diagram kept between analyses: retain() takes a
    // reference, release() gives it back, unless the package was started afresh in between (which ended
    // the node and the reference with it). packageStart() tells which start the package is in. Call them
    // under the lock.
    static std::uint64_t packageStart();
    static void retain(int node);
    static void release(int node, std::uint64_t start);
    // The node that tests variable `index` with these children, which both lie below its level: one
    // step, without the operations' caches, for putting back a diagram kept outside the package.
    Bdd node(int index, const Bdd &low, const Bdd &high);
    Bdd conjunction(const Bdd &a, const Bdd &b);
    Bdd disjunction(const Bdd &a, const Bdd &b);
    Bdd exclusiveOr(const Bdd &a, const Bdd &b);
    Bdd complement(const Bdd &a);
    Bdd ite(const Bdd &f, const Bdd &g, const Bdd &h);
    // f with variable `index` fixed to `value`.
    Bdd cofactor(const Bdd &f, int index, bool value);
    // Simultaneous substitution: `substitute` puts into f, for each variable given a function by
    // `substituteFor`, that function; the others stand for themselves until `clearSubstitution`.
    void substituteFor(int index, const Bdd &g);
    void clearSubstitution();
    Bdd substitute(const Bdd &f);

    // Node inspection for the walks; constants have no variable.
    static int topVariable(int node);
    static int low(int node);
    static int high(int node);
    // An exclusive upper bound of node ids, for flat memo arrays.
    static int nodeIdBound();
    static int nodeCount(const Bdd &f);
    // The node table's bound in force.
    static std::int64_t maxNodes();
    // Test hook: fills the package's stack of intermediate results above its top with `value`, as memory
    // the allocator hands out again may hold anything.
    static void fillUnusedResultSlots(int value);
    // Puts `nodes` in force as the node table's bound (0: the machine's own), for what this manager runs
    // next. Call it while holding the lock and no handle. Returns whether the package had to be started
    // afresh, because its table was already larger.
    bool useNodeLimit(std::int64_t nodes);

private:
    void check();
    // Runs a package call so that growing the table past the budget leaves it.
    template<typename Operation> int underBudget(Operation operation);
    [[noreturn]] void cancel() const;

    const std::atomic<bool> *cancelFlag = nullptr;
};

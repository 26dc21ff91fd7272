// The manager over the package: its starts, the node-table bound, work limits, check points and operations.
#include "bddmanager.h"

#include "analysiscancelled.h"

#include <bdd.h>
// The header maps these to its C++ wrappers; this file talks to the C interface only.
#undef bdd_init
#undef bdd_ithvar
#undef bdd_nithvar

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

// The package's own stack of intermediate results and its node table size, which it exports but whose
// header does not declare them.
extern "C" {
extern int *bddrefstack;
extern int *bddrefstacktop;
extern int bddnodesize;
}

namespace {

// Sizes: small at start so an idle service stays small; the table doubles as analyses need it.
constexpr int kInitialNodes = 1 << 18;
constexpr int kInitialCache = 1 << 12;
// Beyond this the table is dropped after the analysis, so one huge tree does not pin memory for weeks.
constexpr int kRecycleAboveNodes = 1 << 23;
// The package cannot number more variables than this.
constexpr int kMaxVariables = 0x1FFFFF - 1;

std::mutex packageMutex;
int managers = 0;
int pendingError = 0;
bool poisoned = false;
// No operation has run since the package started.
bool pristine = false;
// How often the package was started: a node retained under one start names nothing under the next.
std::uint64_t packageStarts = 0;

// Work since the package started: operations through the manager, node requests (below), and for each
// garbage collection the nodes it kept, which it marks one by one, and an eighth of the table, which it
// sweeps. Near a full table collections come ever closer together and keep nearly every node, and they
// are what the time goes to then.
constexpr std::uint64_t kSweepsPerNode = 8;
std::uint64_t operations = 0;
std::uint64_t collectedNodes = 0;
// Every step of the package's recursive operations that is not answered from a cache ends by asking for
// the node of its result, made afresh or found in the unique table; the package counts only the nodes it
// makes, while the time goes to the asking. Counted where the package's calls of its own node constructor
// pass through this program (below); where they do not, the nodes made count instead.
std::uint64_t nodeRequests = 0;
// The package's pair for substitutions, made when first needed; the package frees it when it stops.
bddPair *substitution = nullptr;
std::vector<int> substituted;
// Work past this leaves the running operation, and so does work of the operations themselves past
// operationWorkLimit; 0 for no bound.
std::uint64_t workLimit = 0;
std::uint64_t operationWorkLimit = 0;

std::uint64_t operationWorkDone()
{
    std::uint64_t steps = nodeRequests;
    if (steps == 0) {
        bddStat stat;
        bdd_stats(&stat);
        steps = std::uint64_t(stat.produced);
    }
    return operations + steps;
}

std::uint64_t workDone()
{
    return operationWorkDone() + collectedNodes;
}

bool overWorkLimit()
{
    return (workLimit > 0 && workDone() > workLimit)
        || (operationWorkLimit > 0 && operationWorkDone() > operationWorkLimit);
}

void onPackageError(int code)
{
    if (pendingError == 0)
        pendingError = code;
}

// Where an operation under a work limit resumes when the limit is passed.
std::jmp_buf budgetExit;
bool budgetExitArmed = false;
// The package is moving variables: its tables are half rebuilt.
bool reordering = false;

// The cancel flag of the manager whose operation runs, looked at inside it as well: one operation on a
// diagram of millions of nodes can take seconds.
const std::atomic<bool> *operationCancelFlag = nullptr;
bool leftForCancel = false;

// Leaves the running operation when it has passed the work limit or its analysis is cancelled. Called
// where the package is consistent (it leaves its own operations from the same points to reorder): an
// operation left here only leaves garbage behind.
void leaveIfOverBudget()
{
    if (!budgetExitArmed)
        return;
    const bool cancelled = operationCancelFlag && operationCancelFlag->load(std::memory_order_relaxed);
    if (cancelled || overWorkLimit()) {
        budgetExitArmed = false;
        leftForCancel = cancelled;
        // Left in the middle of moving variables, the package can only be started afresh.
        if (reordering)
            poisoned = true;
        std::longjmp(budgetExit, 1);
    }
}

// The package's recursive operations take their slot on its stack of intermediate results before the
// recursive call that fills it, and a collection in that call marks from every slot: one not yet filled
// holds whatever the memory held before. A number within the node table only keeps a node one collection
// longer, but one beyond it made the marking write outside the table (an OR gate over 700,000 events
// crashed so), so such slots are emptied before each collection.
void clearUnfilledSlots()
{
    for (int *slot = bddrefstack; slot < bddrefstacktop; ++slot) {
        if (*slot >= bddnodesize)
            *slot = 0;
    }
}

void onGarbageCollection(int starting, bddGbcStat *stat)
{
    if (!starting) {
        collectedNodes += std::uint64_t(stat->nodes - stat->freenodes);
        return;
    }
    clearUnfilledSlots();
    collectedNodes += std::uint64_t(stat->nodes) / kSweepsPerNode;
    leaveIfOverBudget();
}

void onReorder(int starting)
{
    reordering = starting != 0;
}

using NodeConstructor = int (*)(unsigned int, int, int);

// Looked up before the package starts, so the hot path below reads a plain pointer.
NodeConstructor packageNodeConstructor = nullptr;

void findPackageNodeConstructor()
{
    if (!packageNodeConstructor)
        packageNodeConstructor = reinterpret_cast<NodeConstructor>(dlsym(RTLD_NEXT, "bdd_makenode"));
    if (!packageNodeConstructor)
        std::abort();
}

// How many node requests pass between two looks at the work limit.
constexpr std::uint64_t kRequestsPerLook = 1024;

} // namespace

// The package's node constructor, which its operations call through the dynamic linker: this program's
// definition counts each call, looks at the work limit now and then, and hands the call on.
extern "C" int bdd_makenode(unsigned int level, int low, int high)
{
    if (++nodeRequests % kRequestsPerLook == 0)
        leaveIfOverBudget();
    return packageNodeConstructor(level, low, high);
}

namespace {

// The caches start small, so an analysis of a few events does not clear megabytes of them; once a tree
// has more variables than this, or the node table grows, they follow the table at the usual ratio.
constexpr int kVariablesWithSmallCaches = 24 + 104;
bool cachesFollowTable = false;

void letCachesFollowTable()
{
    if (!cachesFollowTable) {
        cachesFollowTable = true;
        bdd_setcacheratio(BddManager::kCacheRatio);
    }
}

// The package calls this in the middle of an operation, whose recursion holds pointers into the caches:
// resizing them there would free memory it then writes to. So they follow from the next check on.
bool tableGrew = false;

void onTableResize(int, int)
{
    tableGrew = true;
}

constexpr const char *kInvalidArgument = "Invalid argument.";

// The package's error code as the error the analysis fails with.
[[noreturn]] void throwPackageError(int code)
{
    switch (code) {
    case BDD_MEMORY:
        throw PackageError(PackageError::OutOfMemory);
    case BDD_NODENUM:
    case BDD_NODES:
        throw PackageError(PackageError::TooManyNodes);
    case BDD_VAR:
    case BDD_RANGE:
    case BDD_ILLBDD:
    case BDD_SIZE:
    case BDD_DECVNUM:
    case BDD_OP:
        throw PackageFault(kInvalidArgument);
    case BDD_RUNNING:
    case BDD_DEREF:
        throw PackageFault("Internal error.");
    default:
        throw PackageFault("Unexpected error.");
    }
}

// Node table bound: at most a sixteenth of physical memory for the table and its caches,
// and never more than 2^23 nodes, beyond which the package spends most of its time collecting garbage.
// A tree that does not fit fails in seconds with "Too many nodes." instead of running for minutes or
// getting the process killed. The largest trees answered in full need well under a million nodes.
std::int64_t nodeLimit()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::int64_t physical
        = (pages > 0 && pageSize > 0) ? std::int64_t(pages) * pageSize : (std::int64_t(4) << 30);
    return std::clamp<std::int64_t>(physical / 16 / BddManager::kMostBytesPerNode, 1 << 20, 1 << 23);
}

std::int64_t nodeLimitOverride = 0;

std::int64_t nodeLimitInForce()
{
    return nodeLimitOverride > 0 ? nodeLimitOverride : nodeLimit();
}

void startPackage()
{
    ++packageStarts;
    substitution = nullptr;
    substituted.clear();
    // The package takes only a bound above the table it already has, so a small bound starts a small
    // table (which the package rounds up to a prime).
    findPackageNodeConstructor();
    const int limit = int(nodeLimitInForce());
    if (bdd_init(std::min(kInitialNodes, limit / 2), kInitialCache) < 0)
        throw OutgrownError("Out of memory");
    bdd_error_hook(onPackageError);
    bdd_gbc_hook(onGarbageCollection);
    bdd_resize_hook(onTableResize);
    bdd_reorder_hook(onReorder);
    reordering = false;
    bdd_setmaxnodenum(std::max(limit, bdd_getallocnum() + 1));
    bdd_setmaxincrease(1 << 24);
    bdd_setvarnum(BddManager::kReservedVariables);
    pristine = true;
    operations = 0;
    collectedNodes = 0;
    nodeRequests = 0;
    pendingError = 0;
    poisoned = false;
    cachesFollowTable = false;
    tableGrew = false;
}

} // namespace

Bdd::Bdd(int root) : node(root)
{
    bdd_addref(node);
}

Bdd::Bdd(const Bdd &other) : node(other.node)
{
    bdd_addref(node);
}

Bdd::~Bdd()
{
    if (node > 1)
        bdd_delref(node);
}

BddManager::BddManager()
{
    std::lock_guard<std::mutex> guard(packageMutex);
    if (managers == 0)
        startPackage();
    ++managers;
}

BddManager::~BddManager()
{
    std::lock_guard<std::mutex> guard(packageMutex);
    if (--managers == 0)
        bdd_done();
}

void BddManager::lock()
{
    packageMutex.lock();
}

void BddManager::unlock()
{
    packageMutex.unlock();
}

bool BddManager::recycleIfNeeded()
{
    if (!poisoned && bdd_getallocnum() <= kRecycleAboveNodes)
        return false;
    restartPackage();
    return true;
}

void BddManager::restartPackage()
{
    if (pristine && !poisoned)
        return;
    bdd_done();
    startPackage();
}

void BddManager::setSifting(bool on)
{
    if (on) {
        bdd_varblockall();
        bdd_autoreorder(BDD_REORDER_SIFT);
    } else {
        bdd_autoreorder(BDD_REORDER_NONE);
        bdd_clrvarblocks();
    }
}

int BddManager::levelOf(int variable)
{
    return bdd_var2level(variable);
}

std::uint64_t BddManager::work()
{
    return workDone();
}

void BddManager::setWorkLimit(std::uint64_t limit)
{
    workLimit = limit;
}

std::uint64_t BddManager::collectionWork()
{
    return collectedNodes;
}

std::uint64_t BddManager::operationWork()
{
    return operationWorkDone();
}

void BddManager::setOperationWorkLimit(std::uint64_t limit)
{
    operationWorkLimit = limit;
}

bool BddManager::pastOperationWorkLimit()
{
    return operationWorkLimit > 0 && operationWorkDone() > operationWorkLimit;
}

template<typename Operation> int BddManager::underBudget(Operation operation)
{
    ++operations;
    pristine = false;
    if (workLimit == 0 && operationWorkLimit == 0 && !cancelFlag)
        return operation();
    if (setjmp(budgetExit) != 0) {
        operationCancelFlag = nullptr;
        if (std::exchange(leftForCancel, false))
            cancel();
        throw WorkBudgetExceeded();
    }
    operationCancelFlag = cancelFlag;
    budgetExitArmed = true;
    const int result = operation();
    budgetExitArmed = false;
    operationCancelFlag = nullptr;
    // The result is garbage from here: nothing refers to it.
    if (overWorkLimit())
        throw WorkBudgetExceeded();
    return result;
}

void BddManager::check()
{
    pristine = false;
    if (tableGrew)
        letCachesFollowTable();
    if (pendingError == 0)
        return;
    const int code = pendingError;
    pendingError = 0;
    bdd_clear_error();
    poisoned = true;
    throwPackageError(code);
}

void BddManager::cancel() const
{
    // Nothing inside the package is half done, but the caller's handles unwind in any order; starting
    // afresh leaves the next analysis exactly as in a new process.
    poisoned = true;
    throw AnalysisCancelled();
}

Bdd BddManager::variable(int index)
{
    if (index >= bdd_varnum()) {
        if (index >= kMaxVariables)
            throw PackageError(PackageError::OutOfMemory);
        // Grow geometrically: the package reallocates its per-variable arrays on every call.
        // Not under the work limit: the package's variable tables must not be left half grown.
        bdd_setvarnum(std::min(kMaxVariables, std::max(index + 1, 2 * bdd_varnum())));
        check();
        if (bdd_varnum() > kVariablesWithSmallCaches)
            letCachesFollowTable();
    }
    return Bdd(bdd_ithvar(index));
}

Bdd BddManager::negatedVariable(int index)
{
    variable(index);
    return Bdd(bdd_nithvar(index));
}

Bdd BddManager::conjunction(const Bdd &a, const Bdd &b)
{
    Bdd r(underBudget([&] { return bdd_apply(a.id(), b.id(), bddop_and); }));
    check();
    return r;
}

Bdd BddManager::disjunction(const Bdd &a, const Bdd &b)
{
    Bdd r(underBudget([&] { return bdd_apply(a.id(), b.id(), bddop_or); }));
    check();
    return r;
}

Bdd BddManager::exclusiveOr(const Bdd &a, const Bdd &b)
{
    Bdd r(underBudget([&] { return bdd_apply(a.id(), b.id(), bddop_xor); }));
    check();
    return r;
}

Bdd BddManager::complement(const Bdd &a)
{
    Bdd r(underBudget([&] { return bdd_not(a.id()); }));
    check();
    return r;
}

std::uint64_t BddManager::packageStart()
{
    return packageStarts;
}

void BddManager::retain(int node)
{
    if (node > 1)
        bdd_addref(node);
}

void BddManager::release(int node, std::uint64_t start)
{
    if (node > 1 && start == packageStarts)
        bdd_delref(node);
}

Bdd BddManager::node(int index, const Bdd &low, const Bdd &high)
{
    variable(index);
    const int level = bdd_var2level(index);
    if ((low.id() > 1 && bdd_var2level(bdd_var(low.id())) <= level)
        || (high.id() > 1 && bdd_var2level(bdd_var(high.id())) <= level))
        throw PackageFault(kInvalidArgument);
    Bdd r(underBudget([&] { return bdd_makenode(unsigned(level), low.id(), high.id()); }));
    check();
    return r;
}

Bdd BddManager::ite(const Bdd &f, const Bdd &g, const Bdd &h)
{
    Bdd r(underBudget([&] { return bdd_ite(f.id(), g.id(), h.id()); }));
    check();
    return r;
}

void BddManager::substituteFor(int index, const Bdd &g)
{
    variable(index);
    if (!substitution) {
        substitution = bdd_newpair();
        if (!substitution)
            throw PackageError(PackageError::OutOfMemory);
    }
    bdd_setbddpair(substitution, index, g.id());
    substituted.push_back(index);
    check();
}

void BddManager::clearSubstitution()
{
    for (const int index : substituted)
        bdd_setbddpair(substitution, index, bdd_ithvar(index));
    substituted.clear();
    check();
}

Bdd BddManager::substitute(const Bdd &f)
{
    if (!substitution)
        return f;
    Bdd r(underBudget([&] { return bdd_veccompose(f.id(), substitution); }));
    check();
    return r;
}

Bdd BddManager::cofactor(const Bdd &f, int index, bool value)
{
    const Bdd literal = value ? variable(index) : negatedVariable(index);
    Bdd r(underBudget([&] { return bdd_restrict(f.id(), literal.id()); }));
    check();
    return r;
}

int BddManager::topVariable(int node)
{
    return bdd_var(node);
}

int BddManager::low(int node)
{
    return bdd_low(node);
}

int BddManager::high(int node)
{
    return bdd_high(node);
}

int BddManager::nodeIdBound()
{
    return bdd_getallocnum();
}

int BddManager::nodeCount(const Bdd &f)
{
    return bdd_nodecount(f.id());
}

std::int64_t BddManager::maxNodes()
{
    return nodeLimitInForce();
}

void BddManager::fillUnusedResultSlots(int value)
{
    // The package sizes the stack at two slots per variable and four more.
    std::fill(bddrefstacktop, bddrefstack + 2 * bdd_varnum() + 4, value);
}

PackageError::PackageError(Kind kind)
    : OutgrownError(kind == OutOfMemory ? "Out of memory." : "Too many nodes."), errorKind(kind)
{ }

bool BddManager::useNodeLimit(std::int64_t nodes)
{
    if (nodes == nodeLimitOverride)
        return false;
    nodeLimitOverride = nodes;
    if (nodeLimitInForce() < bdd_getallocnum()) {
        bdd_done();
        startPackage();
        return true;
    }
    bdd_setmaxnodenum(int(nodeLimitInForce()));
    return false;
}

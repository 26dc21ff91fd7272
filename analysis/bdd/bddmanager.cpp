#include "bddmanager.h"

#include "analysiscancelled.h"

#include <bdd.h>
// The header maps these to its C++ wrappers; this file talks to the C interface only.
#undef bdd_init
#undef bdd_ithvar
#undef bdd_nithvar

#include <algorithm>
#include <csetjmp>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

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
std::int64_t tableBudget = 0;
std::int64_t freshTableNodes = 0;
// No operation has run since the package started.
bool pristine = false;

void onPackageError(int code)
{
    if (pendingError == 0)
        pendingError = code;
}

void onGarbageCollection(int, bddGbcStat *) { }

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

// Where an operation under a table budget resumes when the table is about to grow past it.
std::jmp_buf budgetExit;
bool budgetExitArmed = false;

// Called before the table grows. An operation under a budget is left from here; the package then
// holds its old table under the new size, which only releasing handles (ids below the old size) touches
// before the package is started afresh. Leaving before the table doubles, instead of at the
// operation's end, spares filling a table twice the size, or minutes of collecting garbage in it.
void onTableResize(int, int newSize)
{
    if (budgetExitArmed && tableBudget > 0 && newSize > tableBudget) {
        budgetExitArmed = false;
        std::longjmp(budgetExit, 1);
    }
    letCachesFollowTable();
}

PackageError::Kind errorKind(int code)
{
    switch (code) {
    case BDD_MEMORY:
        return PackageError::OutOfMemory;
    case BDD_NODENUM:
    case BDD_NODES:
        return PackageError::TooManyNodes;
    case BDD_VAR:
    case BDD_RANGE:
    case BDD_ILLBDD:
    case BDD_SIZE:
    case BDD_DECVNUM:
    case BDD_OP:
        return PackageError::InvalidArgument;
    case BDD_RUNNING:
    case BDD_DEREF:
        return PackageError::InternalError;
    default:
        return PackageError::UnexpectedError;
    }
}

const char *errorText(PackageError::Kind kind)
{
    switch (kind) {
    case PackageError::OutOfMemory:
        return "Out of memory.";
    case PackageError::TooManyNodes:
        return "Too many nodes.";
    case PackageError::InvalidArgument:
        return "Invalid argument.";
    case PackageError::InternalError:
        return "Internal error.";
    case PackageError::UnexpectedError:
        break;
    }
    return "Unexpected error.";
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
    // The package takes only a bound above the table it already has, so a small bound starts a small
    // table (which the package rounds up to a prime).
    const int limit = int(nodeLimitInForce());
    if (bdd_init(std::min(kInitialNodes, limit / 2), kInitialCache) < 0)
        throw std::logic_error("Out of memory");
    bdd_error_hook(onPackageError);
    bdd_gbc_hook(onGarbageCollection);
    bdd_resize_hook(onTableResize);
    bdd_setmaxnodenum(std::max(limit, bdd_getallocnum() + 1));
    bdd_setmaxincrease(1 << 24);
    bdd_setvarnum(BddManager::kReservedVariables);
    freshTableNodes = bdd_getallocnum();
    pristine = true;
    pendingError = 0;
    poisoned = false;
    cachesFollowTable = false;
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

void BddManager::setTableBudget(std::int64_t nodes)
{
    tableBudget = nodes;
}

template<typename Operation> int BddManager::underBudget(Operation operation)
{
    if (tableBudget <= 0)
        return operation();
    if (setjmp(budgetExit) != 0) {
        poisoned = true;
        pristine = false;
        throw TableBudgetExceeded();
    }
    budgetExitArmed = true;
    const int result = operation();
    budgetExitArmed = false;
    return result;
}

std::int64_t BddManager::initialTableNodes()
{
    return freshTableNodes;
}

void BddManager::check()
{
    pristine = false;
    if (pendingError == 0)
        return;
    const int code = pendingError;
    pendingError = 0;
    bdd_clear_error();
    poisoned = true;
    throw PackageError(errorKind(code));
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
        underBudget(
            [&] { return bdd_setvarnum(std::min(kMaxVariables, std::max(index + 1, 2 * bdd_varnum()))); });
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

Bdd BddManager::ite(const Bdd &f, const Bdd &g, const Bdd &h)
{
    Bdd r(underBudget([&] { return bdd_ite(f.id(), g.id(), h.id()); }));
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

PackageError::PackageError(Kind kind) : std::logic_error(errorText(kind)), errorKind(kind) { }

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

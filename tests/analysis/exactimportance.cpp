// Importance values of a document's events in exact rational arithmetic on its decision diagram, as a
// reference the engine's rounded values are held to.
#include "exactimportance.h"

#include "analysislimits.h"
#include "bddmanager.h"
#include "encoder.h"
#include "faulttreedocument.h"

#include <QJsonDocument>

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace {

// m / 2^e, exactly.
struct Dyadic {
    mpz_class m;
    // Stays at zero or above: fromDouble clears a negative exponent, plus keeps the larger one and
    // times adds two. The shifts in plus and rational rely on that.
    long e = 0;
};

// The input must be finite. For 0.75 the fraction is 0.75 and the exponent 0, so m = 0.75 · 2^53
// and e = 53; the pair is not reduced.
Dyadic fromDouble(double x)
{
    Dyadic d;
    if (x == 0.0)
        return d;
    int exponent = 0;
    const double fraction = std::frexp(x, &exponent); // x = fraction · 2^exponent, |fraction| in [0.5, 1)
    d.m = mpz_class(std::ldexp(fraction, 53)); // an integer of 53 bits
    d.e = 53 - exponent;
    // From 2^53 upward the scale would turn negative, so it moves into m: 2^60 gives m = 2^52 and
    // e = -8, then m = 2^60 and e = 0.
    if (d.e < 0) {
        d.m <<= -d.e;
        d.e = 0;
    }
    return d;
}

// Brings both operands to the larger exponent, which loses no bits: 3/2 + 1/4 becomes (6 + 1) /
// 2^2.
Dyadic plus(const Dyadic &a, const Dyadic &b)
{
    Dyadic r;
    if (a.e >= b.e) {
        r.m = a.m + (b.m << (a.e - b.e));
        r.e = a.e;
    } else {
        r.m = (a.m << (b.e - a.e)) + b.m;
        r.e = b.e;
    }
    return r;
}

Dyadic negated(Dyadic a)
{
    a.m = -a.m;
    return a;
}

Dyadic times(const Dyadic &a, const Dyadic &b)
{
    return {a.m * b.m, a.e + b.e};
}

// Dyadic values are left unreduced, while GMP's rational arithmetic and comparisons expect
// canonical operands, hence the canonicalize call.
mpq_class rational(const Dyadic &d)
{
    mpz_class denominator = 1;
    denominator <<= d.e;
    mpq_class q(d.m, denominator);
    q.canonicalize();
    return q;
}

// Rounded toward zero: mpq_get_d truncates.
double toDouble(const mpq_class &q)
{
    return q.get_d();
}

QString decimal(const mpq_class &q)
{
    // 512 bits leave ample room beyond the 21 digits printed: one before the point and 20 after
    // it.
    mpf_class f(0, 512);
    f = q;
    char buffer[128];
    gmp_snprintf(buffer, sizeof buffer, "%.20Fe", f.get_mpf_t());
    return QString::fromLatin1(buffer);
}

// The nodes of the diagram at `root`, constants left out, ordered by level (the variable index) and
// breadth first within a level.
std::vector<int> nodesByLevel(int root)
{
    std::vector<int> reached;
    if (root < 2)
        return reached;
    std::vector<bool> seen(std::size_t(BddManager::nodeIdBound()), false);
    reached.push_back(root);
    seen[std::size_t(root)] = true;
    // The list doubles as the queue. It grows during the loop, so it is walked by index; a
    // push_back may invalidate iterators.
    for (std::size_t i = 0; i < reached.size(); ++i) {
        for (int child : {BddManager::high(reached[i]), BddManager::low(reached[i])}) {
            if (child > 1 && !seen[std::size_t(child)]) {
                seen[std::size_t(child)] = true;
                reached.push_back(child);
            }
        }
    }
    // In an ordered diagram a child lies on a later level than its parent, so this order puts
    // parents first. derivatives depends on that.
    std::stable_sort(reached.begin(), reached.end(),
                     [](int a, int b) { return BddManager::topVariable(a) < BddManager::topVariable(b); });
    return reached;
}

// Exact probabilities of every node of the diagram at `root` under the per-variable probabilities.
class ExactWalk
{
public:
    // Keeps references only, so both vectors must outlive the walk. The memo holds for this one
    // pair of vectors; other probabilities need a new walk.
    ExactWalk(const std::vector<Dyadic> &p, const std::vector<Dyadic> &q) : p(p), q(q) { }

    // Splits on the node's variable, q · P(low) + p · P(high), once per node however many paths
    // share it. Recursion goes as deep as the longest path. The returned reference survives later
    // calls because inserting into a std::map moves no element, and derivatives may hold one
    // result while computing the next.
    const Dyadic &probability(int node)
    {
        static const Dyadic kZero {0, 0};
        static const Dyadic kOne {1, 0};
        if (node == 0)
            return kZero;
        if (node == 1)
            return kOne;
        const auto found = memo.find(node);
        if (found != memo.end())
            return found->second;
        const int v = BddManager::topVariable(node);
        Dyadic r = plus(times(q[std::size_t(v)], probability(BddManager::low(node))),
                        times(p[std::size_t(v)], probability(BddManager::high(node))));
        return memo.emplace(node, std::move(r)).first->second;
    }

private:
    const std::vector<Dyadic> &p;
    const std::vector<Dyadic> &q;
    std::map<int, Dyadic> memo;
};

// Per event ordinal: P(f|x=1) − P(f|x=0), exactly, from every node of x's level: the probability of
// reaching it times the difference of its children's probabilities.
std::vector<Dyadic> derivatives(int root, const std::vector<Dyadic> &p, const std::vector<Dyadic> &q,
                                std::size_t events)
{
    std::vector<Dyadic> result(events);
    const std::vector<int> nodes = nodesByLevel(root);
    ExactWalk walk(p, q);
    std::map<int, Dyadic> reach;
    if (root > 1)
        reach[root] = Dyadic {1, 0};
    for (int node : nodes) {
        const int v = BddManager::topVariable(node);
        // Complete by now: each parent sits on an earlier level and has already added its share.
        const Dyadic here = reach[node];
        const int high = BddManager::high(node);
        const int low = BddManager::low(node);
        const std::size_t e = std::size_t(v - BddManager::kReservedVariables);
        // For E1 OR E2 with 0.1 and 0.2, E1 on top, E1 gets 1 · (1 - 0.2) = 0.8. E2's node is
        // reached with 0.9 and gets 0.9 · (1 - 0) = 0.9. Paths that skip a variable's level add
        // nothing, as the function does not depend on it there.
        result[e]
            = plus(result[e], times(here, plus(walk.probability(high), negated(walk.probability(low)))));
        if (high > 1)
            reach[high] = plus(reach[high], times(here, p[std::size_t(v)]));
        if (low > 1)
            reach[low] = plus(reach[low], times(here, q[std::size_t(v)]));
    }
    return result;
}

} // namespace

ExactImportance exactImportance(const QByteArray &text)
{
    ExactImportance answer;
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        answer.error = parseError.errorString();
        return answer;
    }
    FaultTreeDocument document;
    document.parse(documentArrays(json));
    FaultTreeNode *top = document.findTopEvent();
    if (!top) {
        answer.error = QStringLiteral("no top event");
        return answer;
    }

    // The returns above come before the lock and need no cleanup. From here on control must reach
    // the restart and unlock at the end, so exceptions are caught rather than passed on.
    BddManager manager;
    manager.lock();
    try {
        const AnalysisLimits limits;
        // Both go out of scope, handles and all, before the package is started afresh.
        Encoder encoder(manager, document, limits);
        std::vector<EncodingAttempt> attempts;
        Encoding encoding = encoder.encodeTop(top, false, true, attempts);
        answer.monotone = encoding.monotone;
        const std::size_t events = encoding.events.size();
        const std::size_t levels = std::size_t(BddManager::kReservedVariables) + events;
        std::vector<Dyadic> p(levels), q(levels), half(levels);
        for (std::size_t e = 0; e < events; ++e) {
            const double pe = encoding.events.infos[e].probability;
            p[BddManager::kReservedVariables + e] = fromDouble(pe);
            // Subtracted exactly, not in doubles, so p + q is exactly 1 on each event's level.
            q[BddManager::kReservedVariables + e] = plus(Dyadic {1, 0}, negated(fromDouble(pe)));
        }
        for (std::size_t v = 0; v < levels; ++v)
            half[v] = Dyadic {1, 1};

        const mpq_class topProbability = rational(ExactWalk(p, q).probability(encoding.top.id()));
        answer.topProbability = toDouble(topProbability);
        std::vector<Dyadic> structural(events), birnbaum(events);
        if (encoding.monotone) {
            structural = derivatives(encoding.top.id(), half, half, events);
            birnbaum = derivatives(encoding.top.id(), p, q, events);
        } else {
            for (std::size_t e = 0; e < events; ++e) {
                const int index = BddManager::kReservedVariables + int(e);
                // Without monotonicity the two cofactors can differ in either direction and a
                // plain difference would cancel. For E1 XOR E2 with P(E2) = 0.2, subtracting gives
                // E1 0.8 - 0.2 = 0.6, yet E1 decides the outcome in all cases and the XOR gives 1.
                const Bdd difference = manager.exclusiveOr(manager.cofactor(encoding.top, index, true),
                                                           manager.cofactor(encoding.top, index, false));
                structural[e] = ExactWalk(half, half).probability(difference.id());
                birnbaum[e] = ExactWalk(p, q).probability(difference.id());
            }
        }
        // byKey sets the output order, while its mapped value is the ordinal that indexes the
        // arrays.
        for (const auto &entry : encoding.events.byKey) {
            const std::size_t e = std::size_t(entry.second);
            ExactEventImportance event;
            event.eventSn = encoding.events.infos[e].eventSn;
            const mpq_class s = rational(structural[e]);
            const mpq_class b = rational(birnbaum[e]);
            // An impossible top would mean dividing by zero, so criticality is 0 then. Otherwise
            // the exact quotient is used: for E1 above, 0.8 · 0.1 / 0.28, about 0.2857.
            const mpq_class c = topProbability == 0
                ? mpq_class(0)
                : mpq_class(b * rational(p[levels - events + e]) / topProbability);
            event.structural = toDouble(s);
            event.birnbaum = toDouble(b);
            event.criticality = toDouble(c);
            event.structuralText = decimal(s);
            event.birnbaumText = decimal(b);
            event.criticalityText = decimal(c);
            answer.events.push_back(event);
        }
    } catch (const std::exception &error) {
        // Values filled in before the exception stay in the answer, so callers must test error
        // first.
        answer.error = QString::fromUtf8(error.what());
    }
    // Runs after the try block has destroyed the encoder and encoding, and before the lock is
    // released.
    manager.restartPackage();
    manager.unlock();
    return answer;
}

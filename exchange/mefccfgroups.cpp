// The common-cause events of a group, and the probability of each, from its model and factors.
#include "mefccfgroups.h"

#include <QStringList>

#include "mefvocabulary.h"

namespace MefReading {

namespace {

// Turns a common-cause group into basic events that its members share. fillGroup gathers the
// group's child elements, works out the total probability and the factors, and has the Reliability
// library turn them into one probability for each number k of members failing together. The event
// count is checked against the limit below before addCombinations creates a node, since the number
// of combinations can grow exponentially with the members. Errors leave through fail, which does
// not return, so each later step can rely on what the earlier ones checked.
constexpr double kMaxCommonCauseEvents = 100000;

} // namespace

// The members' own nodes must exist already, because the new events are attached to them as
// children.
void MefCcfGroups::fillGroup(int index)
{
    const Definition group = definitions[std::size_t(index)];
    const std::vector<int> members = groupMembers.value(index);
    const int n = int(members.size());
    const GroupModel model = groupModel(group, n);

    // Elements are only noted in the loop and evaluated after it, so the distribution and the
    // factors may come in any order.
    int distribution = -1;
    std::vector<int> factorElements;
    for (int child : children(group.element)) {
        switch (code(child)) {
        case TagDistribution:
            distribution = child;
            break;
        case TagFactor:
            factorElements.push_back(child);
            break;
        case TagFactors:
            // Factors inside <factors> join the same list as those directly under the group, so
            // levels left out are counted on across both.
            for (int factor : children(child)) {
                if (code(factor) != TagFactor)
                    unsupported(factor);
                factorElements.push_back(factor);
            }
            break;
        // The members were taken from groupMembers above, so their element adds nothing here.
        case TagMembers:
        case TagLabel:
        case TagAttributes:
            break;
        default:
            unsupported(child);
        }
    }
    if (distribution < 0)
        fail(group.element,
             QStringLiteral("wrong number of arguments: CCF group \"%1\" has no distribution")
                 .arg(group.name));
    bool approximated = false;
    const double total = groupValue(group, distribution, &approximated);
    // Written as a negation so that a NaN, for which both comparisons are false, is refused too.
    if (!(total >= 0 && total <= 1))
        fail(distribution,
             QStringLiteral("the probability %1 of CCF group \"%2\" lies outside [0, 1]")
                 .arg(number(total), group.name));
    const std::vector<double> factors = groupFactors(group, model, n, factorElements, &approximated);
    QString error;
    // q[k - 1] is the probability of one particular combination of k members, not of all
    // combinations of that size together.
    const std::vector<double> q
        = Reliability::commonCauseProbabilities(model.kind, n, total, factors, &error);
    if (!error.isEmpty())
        fail(group.element, QStringLiteral("CCF group \"%1\": %2").arg(group.name, error));
    if (approximated)
        warn(
            tree.location(group.element),
            QStringLiteral("the distributions of CCF group \"%1\" are taken at their means").arg(group.name));

    // Every member fails alone, and with the others of each combination whose probability is not 0.
    checkEventCount(group, n, q);
    const XmlLocation location = tree.location(group.element);
    for (int k = 1; k <= n; ++k) {
        // Adding 0.0 turns a negative zero into a plain zero, which matters for k = 1, where a
        // zero is kept.
        const double probability = q[std::size_t(k - 1)] + 0.0;
        // Single failures stay even at probability 0, so each member has at least one event under
        // it. With q = {0.01, 0, 0.001} and three members, k = 1 gives three events, k = 2 none
        // and k = 3 one.
        if (k > 1 && !(probability > 0))
            continue;
        if (!(probability >= 0 && probability <= 1))
            fail(group.element,
                 QStringLiteral("CCF group \"%1\" gives the probability %2, outside [0, 1]")
                     .arg(group.name, number(probability)));
        addCombinations(members, k, probability, location);
    }
}

MefCcfGroups::GroupModel MefCcfGroups::groupModel(const Definition &group, int members) const
{
    const QString model = token(tree.at(group.element).attribute(word(AttrModel)));
    GroupModel result;
    if (model == QLatin1String("beta-factor")) {
        // The single beta factor belongs to the level of all members, so with firstLevel = n the
        // only valid slot in groupFactors is 0.
        result.firstLevel = members;
    } else if (model == QLatin1String("MGL")) {
        result.kind = Reliability::CommonCauseModel::MultipleGreekLetters;
        result.firstLevel = 2;
    } else if (model == QLatin1String("alpha-factor")) {
        // Here and for phi-factor the first level stays at its default of 1, as these models also
        // take a factor for single failures.
        result.kind = Reliability::CommonCauseModel::AlphaFactor;
    } else if (model == QLatin1String("phi-factor")) {
        result.kind = Reliability::CommonCauseModel::PhiFactor;
    } else {
        fail(group.element, QStringLiteral("unsupported CCF model \"%1\"").arg(model));
    }
    return result;
}

// The flag is only ever raised, so one flag can be passed through the distribution and all factors
// and tested once at the end.
double MefCcfGroups::groupValue(const Definition &group, int element, bool *approximated)
{
    const Value value = evaluate(
        onlyContent(element, QStringLiteral("the expression of <%1>").arg(tree.at(element).tag), false),
        group.container);
    *approximated = *approximated || value.approximated || !value.distribution.isEmpty();
    return value.number;
}

// The result is indexed by level minus firstLevel and reaches only to the highest level given.
std::vector<double> MefCcfGroups::groupFactors(const Definition &group, const GroupModel &model, int n,
                                               const std::vector<int> &factorElements, bool *approximated)
{
    // Factors by level; a factor without a level takes the one after the previous factor's.
    std::vector<double> factors;
    // Kept beside the factors because 0.0 is also a possible factor value and cannot mark an empty
    // slot.
    std::vector<bool> given;
    int nextLevel = model.firstLevel;
    for (int element : factorElements) {
        bool hasLevel = false;
        tree.at(element).attribute(word(AttrLevel), &hasLevel);
        // A level given outright also moves the count: after level 4, a factor without a level
        // takes 5.
        int level = hasLevel ? attributeInteger(element, word(AttrLevel)) : nextLevel;
        if (model.kind == Reliability::CommonCauseModel::BetaFactor) {
            // The beta factor is the share of all members failing together; a level may say so as 2 (the
            // first shared level) or n, never 1 (failures alone).
            if (hasLevel && level != 2 && level != n)
                fail(element,
                     QStringLiteral("the beta factor of CCF group \"%1\" has level %2; it takes %3")
                         .arg(group.name)
                         .arg(level)
                         .arg(n == 2 ? QStringLiteral("2") : QStringLiteral("2 or %1").arg(n)));
            // Both spellings land in the same slot. A second beta factor gets level n + 1 and is
            // refused below.
            level = nextLevel;
        }
        const int slot = level - model.firstLevel;
        // The tests run left to right: slot is known not to be negative and to lie within the
        // vector before it is used as an index.
        if (slot < 0 || slot > n - model.firstLevel || (slot < int(given.size()) && given[std::size_t(slot)]))
            fail(element,
                 QStringLiteral("wrong number of arguments: CCF group \"%1\" has a second factor for level "
                                "%2, or one for a level it cannot have")
                     .arg(group.name)
                     .arg(level));
        if (int(factors.size()) <= slot) {
            factors.resize(std::size_t(slot + 1), 0.0);
            given.resize(std::size_t(slot + 1), false);
        }
        factors[std::size_t(slot)] = groupValue(group, element, approximated);
        given[std::size_t(slot)] = true;
        nextLevel = level + 1;
    }
    // Gaps show only once all factors are read, since levels may come out of order. For MGL with
    // levels 2 and 4, the slots are 0 and 2, and the empty slot 1 is reported as level 3.
    for (std::size_t slot = 0; slot < given.size(); ++slot) {
        if (!given[slot])
            fail(group.element,
                 QStringLiteral("wrong number of arguments: CCF group \"%1\" has no factor for level %2")
                     .arg(group.name)
                     .arg(int(slot) + model.firstLevel));
    }
    return factors;
}

void MefCcfGroups::checkEventCount(const Definition &group, int n, const std::vector<double> &q) const
{
    // The binomials from both ends, so the few combinations of many members are counted exactly even
    // where those of half the members are beyond any double.
    std::vector<double> combinations(std::size_t(n) + 1, 1.0);
    // For n = 5 this gives 5 for k = 1, copied to 4, and 10 for k = 2, copied to 3; places 0 and 5
    // keep their initial 1.
    for (int k = 1; k <= n / 2; ++k) {
        combinations[std::size_t(k)] = combinations[std::size_t(k - 1)] * double(n - k + 1) / double(k);
        combinations[std::size_t(n - k)] = combinations[std::size_t(k)];
    }
    double events = 0;
    for (int k = 1; k <= n; ++k) {
        // The same choice as in fillGroup's loop: single failures count even at probability 0,
        // larger combinations only above it.
        if (k == 1 || q[std::size_t(k - 1)] > 0)
            events += combinations[std::size_t(k)];
    }
    // Beyond 2^53 the count is no longer exact, and with enough members it is not even finite.
    if (!(events <= 9007199254740992.0))
        fail(group.element,
             QStringLiteral("CCF group \"%1\" makes more than %2 common-cause events: too many members: %3")
                 .arg(group.name)
                 .arg(qint64(kMaxCommonCauseEvents))
                 .arg(n));
    if (events > kMaxCommonCauseEvents)
        fail(group.element,
             QStringLiteral("CCF group \"%1\" makes %2 common-cause events, more than %3")
                 .arg(group.name, number(events))
                 .arg(qint64(kMaxCommonCauseEvents)));
}

// Needs 1 <= k <= n. For n = 4 and k = 2 the picks run 01, 02, 03, 12, 13, 23.
void MefCcfGroups::addCombinations(const std::vector<int> &members, int k, double probability,
                                   const XmlLocation &location)
{
    const int n = int(members.size());
    // The combinations of k members in lexicographic order of their places in <members>.
    std::vector<int> pick(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i)
        pick[std::size_t(i)] = i;
    while (true) {
        // Counted as k steps because naming and linking a combination grows with k. It may throw,
        // leaving the events made so far in place.
        cancel.step(k);
        QStringList names;
        for (int i : pick)
            names.append(definitions[std::size_t(members[std::size_t(i)])].id);
        const int event
            = newNode(uniqueId(QLatin1Char('[') + names.join(QLatin1Char(' ')) + QLatin1Char(']')),
                      kBasicEvent, location);
        nodes[std::size_t(event)].probability = probability;
        // The one event node goes under each member picked, and this sharing is what makes them
        // fail together.
        for (int i : pick)
            nodes[std::size_t(definitions[std::size_t(members[std::size_t(i)])].node)].children.push_back(
                event);
        // Finds the rightmost place that can still move up; place i can hold at most n - k + i.
        int i = k - 1;
        while (i >= 0 && pick[std::size_t(i)] == n - k + i)
            --i;
        // Each place is at its highest value, so the last combination has been made.
        if (i < 0)
            break;
        ++pick[std::size_t(i)];
        // The places after the raised one restart as low as they can while still increasing: from
        // 03, place 0 becomes 1 and place 1 becomes 2.
        for (int j = i + 1; j < k; ++j)
            pick[std::size_t(j)] = pick[std::size_t(j - 1)] + 1;
    }
}

} // namespace MefReading

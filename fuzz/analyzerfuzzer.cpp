// Fuzz target: documents through the analyzer, both ways it answers (variant map and JSON text).
//
// An input is a document as it stands, or, when its first byte is 0, a program for a small tree (at most
// 10 events, one top gate) that is turned into a document and whose answer is checked against a
// truth-table model: node probabilities, the minimal cut sets (or, with NOT and XOR, implicants that cover
// the function exactly), the importance measures and the order of every list; then asked for a bounded
// answer, whose interval must hold the top probability.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include "faulttreeanalyzer.h"
#include "faulttreedocument.h"
#include "fuzzharness.h"

namespace {

FaultTreeAnalyzer *analyzer = nullptr;

bool near(double a, double b)
{
    return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b));
}

// The analyzer's answer, checked against itself: the two forms agree and every list is in its order.
QVariantMap analyzeBothWays(const QString &document)
{
    const AnalysisText text = analyzer->analyzeToJson(document, 0);
    const QVariantMap map = analyzer->analyze(document);
    if (!text.ok) {
        // A request's own fault: an option, a document refused as strict, or a distribution or expression
        // the options read.
        CHECK(text.invalidOption == text.error.startsWith(QLatin1String("Invalid ")));
        CHECK(text.error.startsWith(QLatin1String("Analysis failed: ")) || text.invalidOption
              || text.error == QLatin1String("An unknown error occurred during analysis."));
        CHECK(text.json.isEmpty());
        CHECK(map.keys() == QStringList({"error"}));
        CHECK(map.value(QStringLiteral("error")).toString() == text.error);
        return map;
    }
    CHECK(!text.invalidOption);
    // The seven entries; with options also the summary and the top event, and with "measures": "all" the two
    // risk lists.
    QStringList keys {"criticalityImportance", "eventProbabilities", "fussellVeselyImportance",
                      "minimalCutSets",        "monotonic",          "probabilityImportance",
                      "structuralImportance"};
    if (map.contains(QStringLiteral("cutSetSummary")))
        keys << QStringLiteral("cutSetSummary") << QStringLiteral("topEvent");
    if (map.contains(QStringLiteral("riskAchievementWorth")))
        keys << QStringLiteral("riskAchievementWorth") << QStringLiteral("riskReductionWorth");
    for (const char *optional : {"uncertainty", "curve", "sil", "bounds"}) {
        if (map.contains(QLatin1String(optional)))
            keys << QLatin1String(optional);
    }
    std::sort(keys.begin(), keys.end());
    CHECK(map.keys() == keys);
    CHECK(keys.size() == 7 || map.contains(QStringLiteral("cutSetSummary")));
    CHECK(map.value(QStringLiteral("monotonic")).typeId() == QMetaType::Bool);
    QJsonParseError error;
    const QJsonDocument written = QJsonDocument::fromJson(text.json, &error);
    CHECK(error.error == QJsonParseError::NoError);
    CHECK(written.isObject());
    CHECK(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented)
          == text.json + '\n');

    QString previous;
    bool first = true;
    for (const QVariant &set : map.value(QStringLiteral("minimalCutSets")).toList()) {
        QStringList literals = set.toStringList();
        const QStringList sorted = (std::sort(literals.begin(), literals.end()), literals);
        CHECK(set.toStringList() == sorted);
        const QString joined = literals.join(QLatin1Char(','));
        CHECK(first || previous <= joined);
        previous = joined;
        first = false;
    }
    for (const char *key : {"structuralImportance", "probabilityImportance", "criticalityImportance",
                            "fussellVeselyImportance", "riskAchievementWorth", "riskReductionWorth"}) {
        const QVariantList list = map.value(QLatin1String(key)).toList();
        for (qsizetype i = 1; i < list.size(); ++i) {
            // An unbounded worth is null and comes first.
            const QVariant previous = list.at(i - 1).toMap().value(QStringLiteral("importance"));
            const QVariant current = list.at(i).toMap().value(QStringLiteral("importance"));
            CHECK(!current.isNull() || previous.isNull());
            if (!previous.isNull() && !current.isNull())
                CHECK(!(current.toDouble() > previous.toDouble()));
        }
    }
    const QVariantList probabilities = map.value(QStringLiteral("eventProbabilities")).toList();
    for (qsizetype i = 1; i < probabilities.size(); ++i) {
        CHECK(probabilities.at(i - 1).toMap().value(QStringLiteral("eventSn")).toString()
              < probabilities.at(i).toMap().value(QStringLiteral("eventSn")).toString());
    }
    return map;
}

// A small tree read from bytes (0 once they run out), with the Boolean semantics the encoder gives it.
class ModelTree
{
public:
    enum Kind { And, Or, Not, Xor, Inhibit, Vote, FractionalVote, Unsupported, KindCount };

    struct Gate {
        Kind kind = And;
        int k = 1;
        // Below the event count: an event; otherwise gate (index - event count), always an earlier one.
        std::vector<int> children;
    };

    ModelTree(const std::uint8_t *data, std::size_t size) : data(data), size(size)
    {
        const int eventCount = 1 + next() % 10;
        for (int i = 0; i < eventCount; ++i)
            probability.push_back(double(next() % 17) / 16);
        const int gateCount = 1 + next() % 12;
        for (int g = 0; g < gateCount; ++g) {
            Gate gate;
            gate.kind = Kind(next() % KindCount);
            const int childCount = next() % 5;
            for (int c = 0; c < childCount; ++c)
                gate.children.push_back(next() % (eventCount + g));
            gate.k = gate.kind == FractionalVote ? 1 : int(next() % (childCount + 3)) - 1;
            gates.push_back(gate);
        }
        // One top event: the last gate also takes every gate that nothing else uses.
        for (int g = 0; g + 1 < gateCount; ++g) {
            if (!hasParent(g))
                gates.back().children.push_back(eventCount + g);
        }
    }

    int events() const { return int(probability.size()); }
    QString eventSn(int i) const { return QStringLiteral("e%1").arg(i); }
    QString gateId(int g) const { return QStringLiteral("g%1").arg(g); }

    QByteArray document() const
    {
        static const char *const types[] = {"and-gate",     "or-gate",   "not-gate",  "xor-gate",
                                            "inhibit-gate", "vote-gate", "vote-gate", "bogus-gate"};
        QJsonArray nodes;
        QJsonArray edges;
        for (int i = 0; i < events(); ++i) {
            nodes.append(QJsonObject {
                {QStringLiteral("id"), eventSn(i)},
                {QStringLiteral("type"), QStringLiteral("basic-event")},
                {QStringLiteral("data"), QJsonObject {{QStringLiteral("unavailability"), probability[i]}}}});
        }
        for (int g = 0; g < int(gates.size()); ++g) {
            const Gate &gate = gates[g];
            QJsonObject data;
            if (gate.kind == FractionalVote)
                data.insert(QStringLiteral("k"), 2.5);
            else if (gate.kind == Vote)
                data.insert(QStringLiteral("k"), gate.k);
            nodes.append(QJsonObject {{QStringLiteral("id"), gateId(g)},
                                      {QStringLiteral("type"), QLatin1String(types[gate.kind])},
                                      {QStringLiteral("data"), data}});
            for (int child : gate.children) {
                edges.append(QJsonObject {{QStringLiteral("source"), gateId(g)},
                                          {QStringLiteral("target"),
                                           child < events() ? eventSn(child) : gateId(child - events())}});
            }
        }
        return QJsonDocument(QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}})
            .toJson(QJsonDocument::Compact);
    }

    bool hasParent(int g) const
    {
        for (const Gate &gate : gates) {
            if (std::count(gate.children.begin(), gate.children.end(), events() + g) > 0)
                return true;
        }
        return false;
    }

    bool referenced(int event) const
    {
        for (const Gate &gate : gates) {
            if (std::count(gate.children.begin(), gate.children.end(), event) > 0)
                return true;
        }
        return false;
    }

    bool monotonic() const
    {
        return std::none_of(gates.begin(), gates.end(),
                            [](const Gate &gate) { return gate.kind == Not || gate.kind == Xor; });
    }

    // Gate values under one assignment of the events (bit i = event i).
    std::vector<bool> evaluate(std::uint32_t assignment) const
    {
        std::vector<bool> value;
        const auto operand = [&](int child) {
            return child < events() ? bool(assignment >> child & 1) : bool(value[child - events()]);
        };
        for (const Gate &gate : gates) {
            int truths = 0;
            for (int child : gate.children)
                truths += operand(child);
            const int count = int(gate.children.size());
            switch (gate.kind) {
            case And:
            case Inhibit:
                value.push_back(truths == count);
                break;
            case Or:
                value.push_back(truths > 0);
                break;
            case Not:
                value.push_back(count == 1 && truths == 0);
                break;
            case Xor:
                value.push_back(truths % 2 == 1);
                break;
            case Vote:
            case FractionalVote:
                value.push_back(gate.k <= 0 || truths >= gate.k);
                break;
            default:
                value.push_back(false);
            }
        }
        return value;
    }

    // Probability of the assignment; of its restriction to the events other than `except`.
    double weightOfOthers(std::uint32_t assignment, int except) const
    {
        double w = 1;
        for (int i = 0; i < events(); ++i) {
            if (i != except)
                w *= (assignment >> i & 1) ? probability[i] : 1 - probability[i];
        }
        return w;
    }
    double weight(std::uint32_t assignment) const { return weightOfOthers(assignment, -1); }

    std::vector<double> probability;
    std::vector<Gate> gates;

private:
    unsigned next() { return position < size ? data[position++] : 0; }

    const std::uint8_t *data;
    std::size_t size;
    std::size_t position = 0;
};

// The top's value under every assignment of the events, and each gate's probability (the top's last).
struct TruthTable {
    std::vector<bool> topValue;
    std::vector<double> gateProbability;
};

TruthTable truthTable(const ModelTree &tree)
{
    const std::uint32_t all = 1u << tree.events();
    TruthTable truth {std::vector<bool>(all), std::vector<double>(tree.gates.size(), 0.0)};
    for (std::uint32_t a = 0; a < all; ++a) {
        const std::vector<bool> value = tree.evaluate(a);
        truth.topValue[a] = value.back();
        for (std::size_t g = 0; g < value.size(); ++g)
            truth.gateProbability[g] += value[g] ? tree.weight(a) : 0.0;
    }
    return truth;
}

// Whether the analysis refused the tree; only the caps on resources may refuse a tree this small.
bool refusedForSize(const QVariantMap &answer)
{
    if (!answer.contains(QStringLiteral("error")))
        return false;
    const QString error = answer.value(QStringLiteral("error")).toString();
    CHECK(error.startsWith(QLatin1String("Analysis failed: Out of memory."))
          || error == QLatin1String("Analysis failed: Too many nodes."));
    return true;
}

// The minimal cut sets of a monotone top (its value per assignment of n events) of at most `maxOrder`
// events (0: any), as event bit masks.
std::set<std::uint32_t> minimalSets(const std::vector<bool> &topValue, int n, int maxOrder)
{
    std::set<std::uint32_t> sets;
    for (std::uint32_t s = 0; s < topValue.size(); ++s) {
        if (!topValue[s] || (maxOrder > 0 && __builtin_popcount(s) > maxOrder))
            continue;
        bool minimal = true;
        for (int i = 0; i < n && minimal; ++i)
            minimal = !(s >> i & 1) || !topValue[s & ~(1u << i)];
        if (minimal)
            sets.insert(s);
    }
    return sets;
}

void checkAgainstModel(const ModelTree &tree, const QVariantMap &answer)
{
    if (refusedForSize(answer))
        return;

    const int n = tree.events();
    const std::uint32_t all = 1u << n;
    const TruthTable truth = truthTable(tree);
    const std::vector<bool> &topValue = truth.topValue;
    const std::vector<double> &gateProbability = truth.gateProbability;
    const double topProbability = gateProbability.back();
    CHECK(answer.value(QStringLiteral("monotonic")).toBool() == tree.monotonic());

    // Every node is listed once with its probability; an event no gate reaches has no variable and 0.
    const QVariantList listed = answer.value(QStringLiteral("eventProbabilities")).toList();
    CHECK(listed.size() == n + qsizetype(tree.gates.size()));
    for (const QVariant &entry : listed) {
        const QVariantMap record = entry.toMap();
        const QString sn = record.value(QStringLiteral("eventSn")).toString();
        const int index = sn.mid(1).toInt();
        const double p = record.value(QStringLiteral("probability")).toDouble();
        if (sn.startsWith(QLatin1Char('e')))
            CHECK(p == (tree.referenced(index) ? tree.probability[index] : 0.0));
        else
            CHECK(near(p, gateProbability[index]));
    }

    // Per event: the share of the other events' states in which it is critical, and their probability.
    std::vector<double> structural(n, 0.0);
    std::vector<double> birnbaum(n, 0.0);
    for (std::uint32_t a = 0; a < all; ++a) {
        for (int i = 0; i < n; ++i) {
            if ((a >> i & 1) || topValue[a] == topValue[a | 1u << i])
                continue;
            structural[i] += 2.0 / all;
            birnbaum[i] += tree.weightOfOthers(a, i);
        }
    }

    const auto checkMeasure = [&](const char *key, const std::function<double(int)> &expected) {
        const QVariantList list = answer.value(QLatin1String(key)).toList();
        int variables = 0;
        for (int i = 0; i < n; ++i)
            variables += tree.referenced(i);
        CHECK(list.size() == variables);
        for (const QVariant &entry : list) {
            const QVariantMap record = entry.toMap();
            const int index = record.value(QStringLiteral("eventSn")).toString().mid(1).toInt();
            CHECK(tree.referenced(index));
            CHECK(near(record.value(QStringLiteral("importance")).toDouble(), expected(index)));
        }
    };
    checkMeasure("structuralImportance", [&](int i) { return structural[i]; });
    if (topProbability == 0.0) {
        // Exactly zero in the model means no weighted assignment satisfies the top event; the engine's
        // guard then empties the three lists (its own sum can only be zero as well).
        for (const char *key : {"probabilityImportance", "criticalityImportance", "fussellVeselyImportance"})
            CHECK(answer.value(QLatin1String(key)).toList().isEmpty());
    } else {
        checkMeasure("probabilityImportance", [&](int i) { return birnbaum[i]; });
        checkMeasure("criticalityImportance",
                     [&](int i) { return birnbaum[i] * tree.probability[i] / topProbability; });
    }

    // The sets, as event bit masks over positive and negated literals.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sets;
    for (const QVariant &set : answer.value(QStringLiteral("minimalCutSets")).toList()) {
        std::uint32_t positive = 0;
        std::uint32_t negative = 0;
        for (const QString &literal : set.toStringList()) {
            const bool negated = literal.startsWith(QChar(0x00AC));
            const QString sn = negated ? literal.mid(1) : literal;
            CHECK(sn.startsWith(QLatin1Char('e')));
            const int index = sn.mid(1).toInt();
            CHECK(index >= 0 && index < n && tree.referenced(index));
            std::uint32_t &mask = negated ? negative : positive;
            CHECK(!(mask >> index & 1));
            mask |= 1u << index;
        }
        CHECK(tree.monotonic() ? negative == 0 : true);
        CHECK((positive & negative) == 0);
        sets.emplace_back(positive, negative);
    }
    if (tree.monotonic()) {
        // Exactly the minimal cut sets: the sets of events whose occurrence alone makes the top event
        // occur, none holding another.
        const std::set<std::uint32_t> expected = minimalSets(topValue, n, 0);
        std::set<std::uint32_t> found;
        for (const auto &set : sets)
            found.insert(set.first);
        CHECK(found.size() == sets.size());
        CHECK(found == expected);
    } else {
        // Implicants: each forces the top event, and together they cover every assignment that makes it
        // occur.
        for (std::uint32_t a = 0; a < all; ++a) {
            bool covered = false;
            for (const auto &set : sets) {
                if ((a & set.first) == set.first && (a & set.second) == 0) {
                    CHECK(topValue[a]);
                    covered = true;
                }
            }
            CHECK(covered == topValue[a]);
        }
    }

    // Fussell-Vesely in its rare-event form over the answer's own sets.
    if (topProbability != 0.0) {
        std::vector<double> sum(n, 0.0);
        for (const auto &set : sets) {
            double w = 1;
            for (int i = 0; i < n; ++i)
                w *= (set.first >> i & 1) ? tree.probability[i] : 1;
            for (int i = 0; i < n; ++i)
                sum[i] += (set.first >> i & 1) ? w : 0;
        }
        checkMeasure("fussellVeselyImportance", [&](int i) { return sum[i] / topProbability; });
    }
}

// The same tree asked for a bounded answer, with options drawn from `choice`: the interval must hold the
// model's top probability, and on a monotone tree with an order cut-off the listed sets are exactly the
// minimal cut sets within it.
void checkBoundedAgainstModel(const ModelTree &tree, std::uint8_t choice)
{
    QJsonObject options {
        {QStringLiteral("method"), (choice & 1) ? QStringLiteral("bounded") : QStringLiteral("auto")}};
    const int maxOrder = (choice >> 1) & 3;
    if (maxOrder > 0)
        options.insert(QStringLiteral("maxOrder"), maxOrder);
    if (choice & 8)
        options.insert(QStringLiteral("targetWidth"), 0);
    const QByteArray document = documentWithOptions(tree.document(), options);
    const QVariantMap answer = analyzeBothWays(QString::fromUtf8(document));
    if (refusedForSize(answer))
        return;
    const int n = tree.events();
    const TruthTable truth = truthTable(tree);
    const std::vector<bool> &topValue = truth.topValue;
    const double topProbability = truth.gateProbability.back();
    const QVariantMap bounds = answer.value(QStringLiteral("bounds")).toMap();
    const double lower = bounds.value(QStringLiteral("lower")).toDouble();
    const double upper = bounds.value(QStringLiteral("upper")).toDouble();
    const double estimate = bounds.value(QStringLiteral("estimate")).toDouble();
    const double slack = 1e-9 * std::max(topProbability, 1e-300);
    CHECK(lower <= upper);
    CHECK(lower <= topProbability + slack);
    CHECK(upper >= topProbability - slack);
    CHECK(estimate >= lower && estimate <= upper);
    if (!tree.monotonic() || maxOrder == 0)
        return;
    const std::set<std::uint32_t> expected = minimalSets(topValue, n, maxOrder);
    std::set<std::uint32_t> found;
    for (const QVariant &set : answer.value(QStringLiteral("minimalCutSets")).toList()) {
        std::uint32_t mask = 0;
        for (const QString &literal : set.toStringList())
            mask |= 1u << literal.mid(1).toInt();
        found.insert(mask);
    }
    CHECK(found == expected);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    startQuietApplication(argc, argv);
    analyzer = new FaultTreeAnalyzer;
    // Far below the machine's bound, so that no input keeps the fuzzer busy for long.
    AnalysisLimits limits = analyzer->limits();
    limits.maxNodes = 200000;
    analyzer->setLimits(limits);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 0 && data[0] == 0) {
        const ModelTree tree(data + 1, size - 1);
        checkAgainstModel(tree, analyzeBothWays(QString::fromUtf8(tree.document())));
        checkBoundedAgainstModel(tree, data[size - 1]);
        return 0;
    }
    analyzeBothWays(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}

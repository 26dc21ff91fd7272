// Tests of the analysis options: their validation, every cut-off and their combinations against brute
// force, the cut-set summary, risk achievement and reduction worth, truncation while the family is built
// against the full family, prime implicants against brute force, and answers without options left as
// they were.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <optional>

#include "analysisstats.h"
#include "analysistestsupport.h"
#include "analyzerlimits.h"
#include "faulttreeanalyzer.h"
#include "smalltree.h"

using namespace Qt::StringLiterals;

namespace {

const QString kNot = u"\u00AC"_s;

// The reference family, in the order the tests compare families in.
QList<QStringList> sorted(QList<QStringList> sets)
{
    referenceSort(sets);
    return sets;
}

struct Options {
    bool listCutSets = true;
    int maxOrder = 0;
    double minProbability = 0.0;
    int maxSets = 0;
    bool riskWorth = false;
};

Options readOptions(const QJsonObject &object)
{
    Options options;
    options.listCutSets = object.value(u"cutSets"_s).toString(u"all"_s) != u"none"_s;
    options.maxOrder = object.value(u"maxOrder"_s).toInt(0);
    options.minProbability = object.value(u"minProbability"_s).toDouble(0.0);
    options.maxSets = object.value(u"maxSets"_s).toInt(0);
    options.riskWorth = object.value(u"measures"_s).toString() == u"all"_s;
    return options;
}

// A set's weight: its positive literals' probabilities, multiplied in the set's own (output) order.
double setWeight(const QStringList &set, const QMap<QString, double> &probability)
{
    double w = 1.0;
    for (const QString &literal : set) {
        if (probability.contains(literal))
            w *= probability.value(literal);
    }
    return w;
}

// The sets the options list out of a whole family that is in output order.
QList<QStringList> chosenSets(const QList<QStringList> &family, const Options &options,
                              const QMap<QString, double> &probability)
{
    if (!options.listCutSets)
        return {};
    QList<int> chosen;
    for (int s = 0; s < family.size(); ++s) {
        if (options.maxOrder > 0 && family.at(s).size() > options.maxOrder)
            continue;
        if (options.minProbability > 0.0 && setWeight(family.at(s), probability) < options.minProbability)
            continue;
        chosen.append(s);
    }
    if (options.maxSets > 0 && chosen.size() > options.maxSets) {
        // The heaviest; equal weights in output order.
        std::stable_sort(chosen.begin(), chosen.end(), [&](int a, int b) {
            return setWeight(family.at(a), probability) > setWeight(family.at(b), probability);
        });
        chosen.resize(options.maxSets);
        std::sort(chosen.begin(), chosen.end());
    }
    QList<QStringList> sets;
    for (int s : chosen)
        sets.append(family.at(s));
    return sets;
}

// The importance list as event → value (null as nullopt), and whether it is sorted as the answer sorts
// it: by descending value, unbounded first.
QMap<QString, std::optional<double>> importanceValues(const QVariant &list, bool &sorted)
{
    QMap<QString, std::optional<double>> values;
    sorted = true;
    std::optional<double> previous = std::nullopt;
    bool first = true;
    for (const QVariant &record : list.toList()) {
        const QVariantMap map = record.toMap();
        const QVariant value = map.value(u"importance"_s);
        const std::optional<double> v = value.isNull() ? std::nullopt : std::optional(value.toDouble());
        if (!first && v && (!previous ? false : *v > *previous))
            sorted = false;
        if (!first && !v && previous)
            sorted = false;
        values.insert(map.value(u"eventSn"_s).toString(), v);
        previous = v;
        first = false;
    }
    return values;
}

QString compareImportance(const QString &key, const QVariant &actual,
                          const QMap<QString, std::optional<double>> &expected)
{
    bool sorted = false;
    const QMap<QString, std::optional<double>> values = importanceValues(actual, sorted);
    if (!sorted)
        return key + u": not in descending order"_s;
    if (values.keys() != expected.keys())
        return key + u": events %1, expected %2"_s.arg(values.keys().join(u','), expected.keys().join(u','));
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        const std::optional<double> got = values.value(it.key());
        if (got.has_value() != it.value().has_value() || (got && !closeTo(*got, *it.value(), 1e-12, 1e-15)))
            return u"%1 of %2: %3, expected %4"_s.arg(key, it.key())
                .arg(got ? QString::number(*got, 'g', 17) : u"null"_s)
                .arg(it.value() ? QString::number(*it.value(), 'g', 17) : u"null"_s);
    }
    return {};
}

QList<double> numbers(const QVariant &list)
{
    QList<double> values;
    for (const QVariant &value : list.toList())
        values.append(value.toDouble());
    return values;
}

// What an answer with options must hold, given the whole family (in output order). Empty when it does.
QString optionsProblem(const SmallTree &tree, const QJsonObject &optionObject, const QVariantMap &result,
                       const QVariantMap &withoutOptions, const QList<QStringList> &family)
{
    const Options options = readOptions(optionObject);
    QStringList keys {u"criticalityImportance"_s,   u"cutSetSummary"_s,        u"eventProbabilities"_s,
                      u"fussellVeselyImportance"_s, u"minimalCutSets"_s,       u"monotonic"_s,
                      u"probabilityImportance"_s,   u"structuralImportance"_s, u"topEvent"_s};
    if (options.riskWorth)
        keys << u"riskAchievementWorth"_s << u"riskReductionWorth"_s;
    std::sort(keys.begin(), keys.end());
    if (result.keys() != keys)
        return u"keys: "_s + result.keys().join(u", "_s) + u" "_s + result.value(u"error"_s).toString();
    // The top event is the gate whose probability the event list holds under its serial.
    const QVariantMap topEvent = result.value(u"topEvent"_s).toMap();
    bool topListed = false;
    for (const QVariant &record : result.value(u"eventProbabilities"_s).toList()) {
        const QVariantMap entry = record.toMap();
        if (entry.value(u"eventSn"_s) == topEvent.value(u"id"_s))
            topListed = entry.value(u"probability"_s) == topEvent.value(u"probability"_s);
    }
    if (!topListed || topEvent.value(u"name"_s).toString().isEmpty())
        return u"topEvent %1 is not the top gate's entry"_s.arg(
            QString::fromUtf8(QJsonDocument::fromVariant(topEvent).toJson(QJsonDocument::Compact)));
    // The options change only the lists they are about.
    for (const QString &key : {u"structuralImportance"_s, u"eventProbabilities"_s, u"probabilityImportance"_s,
                               u"criticalityImportance"_s, u"monotonic"_s}) {
        if (result.value(key) != withoutOptions.value(key))
            return key + u" differs from the answer without options"_s;
    }

    QMap<QString, double> probability;
    for (const auto &event : tree.events)
        probability.insert(event.first, event.second);
    const QList<QStringList> expectedSets = chosenSets(family, options, probability);
    const QList<QStringList> sets = cutSetList(result.value(u"minimalCutSets"_s));
    if (sets != expectedSets)
        return u"listed\n  actual   %1\n  expected %2"_s.arg(
            QString::fromUtf8(QJsonDocument::fromVariant(result.value(u"minimalCutSets"_s)).toJson()),
            QString::fromUtf8(QJsonDocument::fromVariant(QVariant::fromValue(expectedSets)).toJson()));

    const QVariantMap summary = result.value(u"cutSetSummary"_s).toMap();
    QList<double> perSize;
    for (const QStringList &set : family) {
        if (set.isEmpty())
            continue;
        if (perSize.size() < set.size())
            perSize.resize(set.size(), 0.0);
        perSize[set.size() - 1] += 1;
    }
    if (summary.value(u"total"_s).toDouble() != double(family.size())
        || numbers(summary.value(u"perSize"_s)) != perSize
        || summary.value(u"listed"_s).toDouble() != double(sets.size())
        || summary.value(u"complete"_s).toBool() != (sets.size() == family.size()))
        return u"summary "_s
            + QString::fromUtf8(QJsonDocument::fromVariant(summary).toJson(QJsonDocument::Compact));

    const double top = tree.probability();
    QMap<QString, std::optional<double>> fussellVesely;
    QMap<QString, std::optional<double>> achievement;
    QMap<QString, std::optional<double>> reduction;
    if (top != 0.0) {
        for (int e = 0; e < tree.events.size(); ++e) {
            const QString &sn = tree.events.at(e).first;
            double sum = 0.0;
            for (const QStringList &set : family) {
                if (set.contains(sn))
                    sum += setWeight(set, probability);
            }
            fussellVesely.insert(sn, sum / top);
            achievement.insert(sn, tree.conditional(e, true) / top);
            const double absent = tree.conditional(e, false);
            reduction.insert(sn, absent == 0.0 ? std::nullopt : std::optional(top / absent));
        }
    }
    QString problem = compareImportance(u"fussellVeselyImportance"_s,
                                        result.value(u"fussellVeselyImportance"_s), fussellVesely);
    if (problem.isEmpty() && options.riskWorth)
        problem = compareImportance(u"riskAchievementWorth"_s, result.value(u"riskAchievementWorth"_s),
                                    achievement);
    if (problem.isEmpty() && options.riskWorth)
        problem
            = compareImportance(u"riskReductionWorth"_s, result.value(u"riskReductionWorth"_s), reduction);
    return problem;
}

SmallTree::Gate gate(const QString &id, const QString &kind, const QStringList &children, int k = 0)
{
    return SmallTree::Gate {id, kind, children, k};
}

QMap<QString, SmallTree> smallTrees()
{
    QMap<QString, SmallTree> trees;
    trees[u"or"_s] = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.2}}, {gate(u"G"_s, u"or"_s, {u"E1"_s, u"E2"_s})}};
    trees[u"and"_s] = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.2}}, {gate(u"G"_s, u"and"_s, {u"E1"_s, u"E2"_s})}};
    trees[u"2 of 3"_s] = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.2}, {u"E3"_s, 0.3}},
                          {gate(u"G"_s, u"vote"_s, {u"E1"_s, u"E2"_s, u"E3"_s}, 2)}};
    // Sets of three sizes and weights that cross each other: {E3} is light, {E1, E2} heavy.
    trees[u"mixed sizes"_s]
        = {{{u"E1"_s, 0.5}, {u"E2"_s, 0.4}, {u"E3"_s, 0.1}, {u"E4"_s, 0.3}, {u"E5"_s, 0.6}},
           {gate(u"G"_s, u"or"_s, {u"E3"_s, u"A"_s, u"B"_s}), gate(u"A"_s, u"and"_s, {u"E1"_s, u"E2"_s}),
            gate(u"B"_s, u"and"_s, {u"E4"_s, u"E5"_s, u"E1"_s})}};
    // Every pair weighs the same: maxSets must break ties by the answer's order.
    trees[u"equal weights"_s] = {{{u"B"_s, 0.1}, {u"A"_s, 0.1}, {u"D"_s, 0.1}, {u"C"_s, 0.1}},
                                 {gate(u"G"_s, u"vote"_s, {u"D"_s, u"C"_s, u"B"_s, u"A"_s}, 2)}};
    // E1 is needed for the top: without it the top cannot occur, an unbounded risk reduction worth.
    trees[u"needed event"_s]
        = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.2}, {u"E3"_s, 0.3}},
           {gate(u"G"_s, u"and"_s, {u"E1"_s, u"O"_s}), gate(u"O"_s, u"or"_s, {u"E2"_s, u"E3"_s})}};
    // E2 never occurs, so without E1 the top has probability 0 although its function is not false.
    trees[u"impossible partner"_s]
        = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.0}}, {gate(u"G"_s, u"or"_s, {u"E1"_s, u"E2"_s})}};
    // The top never occurs: the probability-based lists, risk worth among them, are empty.
    trees[u"impossible top"_s]
        = {{{u"E1"_s, 0.0}, {u"E2"_s, 0.0}}, {gate(u"G"_s, u"and"_s, {u"E1"_s, u"E2"_s})}};
    trees[u"xor"_s] = {{{u"E1"_s, 0.1}, {u"E2"_s, 0.2}}, {gate(u"G"_s, u"xor"_s, {u"E1"_s, u"E2"_s})}};
    // x·y + ¬x·z: implicants with negated literals, which weigh 1.
    trees[u"multiplexer"_s]
        = {{{u"x"_s, 0.3}, {u"y"_s, 0.2}, {u"z"_s, 0.4}},
           {gate(u"G"_s, u"or"_s, {u"A"_s, u"B"_s}), gate(u"A"_s, u"and"_s, {u"x"_s, u"y"_s}),
            gate(u"B"_s, u"and"_s, {u"N"_s, u"z"_s}), gate(u"N"_s, u"not"_s, {u"x"_s})}};
    // An event named like another's negation: literals are texts, and "¬E1" weighs what that event does.
    trees[u"negation's name"_s]
        = {{{u"E1"_s, 0.1}, {u"\u00ACE1"_s, 0.3}, {u"E2"_s, 0.2}},
           {gate(u"G"_s, u"or"_s, {u"X"_s, u"E2"_s}), gate(u"X"_s, u"xor"_s, {u"E1"_s, u"\u00ACE1"_s})}};
    return trees;
}

// Events E0..E(n-1), n from 2 to 1 + eventSpread, under a random DAG of one to `mostGates` gates of the
// first `kindCount` of and, or, or, vote, not, xor, half of the NOT and XOR gates by "logicGate" alone.
SmallTree randomTree(QRandomGenerator &random, int eventSpread, int mostGates, int kindCount, bool shareGates)
{
    SmallTreeShape shape;
    shape.eventSpread = eventSpread;
    shape.mostGates = mostGates;
    shape.kinds = {u"and"_s, u"or"_s, u"or"_s, u"vote"_s, u"not"_s, u"xor"_s};
    shape.kindCount = kindCount;
    shape.shareGates = shareGates;
    shape.viaLogicGate = true;
    return randomSmallTree(random, shape);
}

QByteArray withoutSummary(QByteArray json)
{
    // The summary sits between criticalityImportance and eventProbabilities, the top event after
    // structuralImportance; drop their lines.
    const qsizetype top = json.indexOf(",\n    \"topEvent\": {");
    if (top >= 0)
        json.remove(top, json.indexOf("\n    }", top) + 6 - top);
    const qsizetype start = json.indexOf("\n    \"cutSetSummary\": {");
    if (start < 0)
        return json;
    const qsizetype end = json.indexOf("\n    },", start);
    return json.remove(start, end + 7 - start);
}

// The parity of `count` events x00, x01, ... of probability 0.5, one XOR gate G over them: 2^(count - 1)
// prime implicants of `count` literals each.
TreeDocument parityTree(int count)
{
    TreeDocument parity;
    QStringList events;
    for (int i = 0; i < count; ++i) {
        events.append(u"x%1"_s.arg(i, 2, 10, QLatin1Char('0')));
        parity.event(events.last(), 0.5);
    }
    parity.gate(u"G"_s, u"xor-gate"_s, events);
    return parity;
}

// Each of the cut-offs maxOrder, minProbability and maxSets, or none, drawn from `random`.
void addRandomCutOffs(QJsonObject &options, QRandomGenerator &random)
{
    if (random.bounded(2))
        options.insert(u"maxOrder"_s, 1 + int(random.bounded(4)));
    if (random.bounded(2))
        options.insert(u"minProbability"_s, std::pow(10.0, -3.0 * random.generateDouble()));
    if (random.bounded(3) == 0)
        options.insert(u"maxSets"_s, 1 + int(random.bounded(4)));
}
} // namespace

class TestAnalysisOptions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void invalidOptions_data();
    void invalidOptions();
    void optionCases_data();
    void optionCases();
    void truncationAgainstFullFamily();
    void primeImplicantsAgainstBruteForce_data();
    void primeImplicantsAgainstBruteForce();
    void primeImplicantCases_data();
    void primeImplicantCases();
    void fewPrimesOfManyPaths();
    void primeOnMonotoneTrees_data();
    void primeOnMonotoneTrees();
    void primeFamilyTooLarge();
    void withoutOptionsUnchanged_data();
    void withoutOptionsUnchanged();
    void oversizedFamilies_data();
    void oversizedFamilies();
    void measuresInAnotherOrder();
    void commandLine_data();
    void commandLine();

private:
    FaultTreeAnalyzer analyzer;
};

void TestAnalysisOptions::initTestCase()
{
    QLoggingCategory::setFilterRules(u"default.debug=false"_s);
}

void TestAnalysisOptions::invalidOptions_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("key");

    const QJsonObject tree = orOfTwo().object();
    const auto with = [&tree](const QJsonValue &options) {
        QJsonObject doc = tree;
        doc.insert(u"options"_s, options);
        return QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact));
    };
    QTest::newRow("a number") << with(5) << u"options"_s;
    QTest::newRow("a string") << with(u"all"_s) << u"options"_s;
    QTest::newRow("an array") << with(QJsonArray {}) << u"options"_s;
    QTest::newRow("null") << with(QJsonValue::Null) << u"options"_s;
    QTest::newRow("unknown key") << with(QJsonObject {{u"maxorder"_s, 2}}) << u"maxorder"_s;
    QTest::newRow("cutSets other word") << with(QJsonObject {{u"cutSets"_s, u"some"_s}}) << u"cutSets"_s;
    QTest::newRow("cutSets boolean") << with(QJsonObject {{u"cutSets"_s, false}}) << u"cutSets"_s;
    QTest::newRow("cutSets in capitals") << with(QJsonObject {{u"cutSets"_s, u"Prime"_s}}) << u"cutSets"_s;
    QTest::newRow("maxOrder 0") << with(QJsonObject {{u"maxOrder"_s, 0}}) << u"maxOrder"_s;
    QTest::newRow("maxOrder negative") << with(QJsonObject {{u"maxOrder"_s, -3}}) << u"maxOrder"_s;
    QTest::newRow("maxOrder fraction") << with(QJsonObject {{u"maxOrder"_s, 2.5}}) << u"maxOrder"_s;
    QTest::newRow("maxOrder text") << with(QJsonObject {{u"maxOrder"_s, u"4"_s}}) << u"maxOrder"_s;
    QTest::newRow("minProbability below 0")
        << with(QJsonObject {{u"minProbability"_s, -0.1}}) << u"minProbability"_s;
    QTest::newRow("minProbability above 1")
        << with(QJsonObject {{u"minProbability"_s, 1.5}}) << u"minProbability"_s;
    QTest::newRow("minProbability text")
        << with(QJsonObject {{u"minProbability"_s, u"0.1"_s}}) << u"minProbability"_s;
    QTest::newRow("maxSets 0") << with(QJsonObject {{u"maxSets"_s, 0}}) << u"maxSets"_s;
    QTest::newRow("maxSets fraction") << with(QJsonObject {{u"maxSets"_s, 1.5}}) << u"maxSets"_s;
    QTest::newRow("measures other word") << with(QJsonObject {{u"measures"_s, u"full"_s}}) << u"measures"_s;
    QTest::newRow("measures null") << with(QJsonObject {{u"measures"_s, QJsonValue::Null}}) << u"measures"_s;
    // The first bad key in the object's order is named.
    QTest::newRow("two bad keys") << with(QJsonObject {{u"maxSets"_s, 0}, {u"maxOrder"_s, 0}})
                                  << u"maxOrder"_s;
    // Validated before anything else: a document without nodes still fails on its options.
    QTest::newRow("no nodes") << u"{\"nodes\": [], \"options\": {\"cutSets\": 1}}"_s << u"cutSets"_s;
    QTest::newRow("in the data string")
        << QString::fromUtf8(QJsonDocument(QJsonObject {{u"data"_s, with(QJsonObject {{u"maxSets"_s, -1}})}})
                                 .toJson(QJsonDocument::Compact))
        << u"maxSets"_s;
}

void TestAnalysisOptions::invalidOptions()
{
    QFETCH(QString, document);
    QFETCH(QString, key);
    const QString message = u"Invalid analysis option: "_s + key;
    QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Invalid analysis option: \"%1\""_s.arg(key)));
    const AnalysisText text = analyzer.analyzeToJson(document, 1);
    QVERIFY(!text.ok);
    QVERIFY(text.invalidOption);
    QCOMPARE(text.error, message);
    QVERIFY(text.json.isEmpty());

    QTest::ignoreMessage(QtWarningMsg, qPrintable(u"Invalid analysis option: \"%1\""_s.arg(key)));
    QCOMPARE(analyzer.analyze(document), (QVariantMap {{u"error"_s, message}}));
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisOptions::optionCases_data()
{
    QTest::addColumn<QString>("tree");
    QTest::addColumn<QString>("options");

    const QStringList optionSets {
        u"{}"_s,
        u"{\"cutSets\": \"all\", \"measures\": \"standard\"}"_s,
        u"{\"cutSets\": \"none\"}"_s,
        u"{\"cutSets\": \"none\", \"measures\": \"all\"}"_s,
        u"{\"maxOrder\": 1}"_s,
        u"{\"maxOrder\": 2}"_s,
        u"{\"maxOrder\": 100}"_s,
        u"{\"minProbability\": 0.05}"_s,
        // 0.1 · 0.2 is 0.020000000000000004 in doubles: a bound of 0.02 keeps {E1, E2}.
        u"{\"minProbability\": 0.02}"_s,
        u"{\"minProbability\": 0.2}"_s,
        u"{\"minProbability\": 1}"_s,
        u"{\"minProbability\": 0}"_s,
        u"{\"maxSets\": 1}"_s,
        u"{\"maxSets\": 2}"_s,
        u"{\"maxSets\": 1000000}"_s,
        u"{\"maxOrder\": 2, \"maxSets\": 1}"_s,
        u"{\"maxOrder\": 2, \"minProbability\": 0.05}"_s,
        u"{\"maxOrder\": 3, \"minProbability\": 0.03, \"maxSets\": 2, \"measures\": \"all\"}"_s,
        u"{\"measures\": \"all\"}"_s,
        u"{\"cutSets\": \"none\", \"maxOrder\": 1, \"maxSets\": 1}"_s,
    };
    // Prime implicants with each cut-off, against the brute-force family.
    const QStringList primeOptionSets {
        u"{\"cutSets\": \"prime\"}"_s,
        u"{\"cutSets\": \"prime\", \"maxOrder\": 1}"_s,
        u"{\"cutSets\": \"prime\", \"maxOrder\": 2}"_s,
        u"{\"cutSets\": \"prime\", \"minProbability\": 0.05}"_s,
        u"{\"cutSets\": \"prime\", \"minProbability\": 0.2}"_s,
        u"{\"cutSets\": \"prime\", \"maxSets\": 1}"_s,
        u"{\"cutSets\": \"prime\", \"maxSets\": 2}"_s,
        u"{\"cutSets\": \"prime\", \"maxOrder\": 2, \"minProbability\": 0.05, \"maxSets\": 1}"_s,
        u"{\"cutSets\": \"prime\", \"measures\": \"all\"}"_s,
    };
    const QMap<QString, SmallTree> trees = smallTrees();
    for (auto it = trees.begin(); it != trees.end(); ++it) {
        for (const QString &options : optionSets)
            QTest::addRow("%s %s", qPrintable(it.key()), qPrintable(options)) << it.key() << options;
        // Literal texts that read alike make the brute-force family's texts ambiguous.
        if (it.key() == u"negation's name"_s)
            continue;
        for (const QString &options : primeOptionSets)
            QTest::addRow("%s %s", qPrintable(it.key()), qPrintable(options)) << it.key() << options;
    }
}

void TestAnalysisOptions::optionCases()
{
    QFETCH(QString, tree);
    QFETCH(QString, options);
    const SmallTree small = smallTrees().value(tree);
    const QJsonObject optionObject = QJsonDocument::fromJson(options.toUtf8()).object();

    const QVariantMap withoutOptions = analyzer.analyze(small.document());
    QVERIFY2(shapeProblem(withoutOptions).isEmpty(), qPrintable(shapeProblem(withoutOptions)));
    // The whole family: from brute force for a monotone tree and for prime implicants; an implicant list
    // depends on the variable order, and the answer without options is checked against brute force
    // elsewhere.
    const bool prime = optionObject.value(u"cutSets"_s) == u"prime"_s;
    const QList<QStringList> family = prime ? sorted(small.primeImplicants(kNot))
        : small.monotone()                  ? sorted(small.minimalCutSets())
                                            : cutSetList(withoutOptions.value(u"minimalCutSets"_s));
    if (small.monotone())
        QCOMPARE(cutSetList(withoutOptions.value(u"minimalCutSets"_s)), sorted(small.minimalCutSets()));

    const QString document = small.document(optionObject);
    const QVariantMap result = analyzer.analyze(document);
    const QString problem = optionsProblem(small, optionObject, result, withoutOptions, family);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));

    // The direct writer spells the new members as the framework does.
    const AnalysisText flat = analyzer.analyzeToJson(document, 0);
    QVERIFY(flat.ok);
    QCOMPARE(flat.json, indentedJson(result));
    const AnalysisText nested = analyzer.analyzeToJson(document, 1);
    QVERIFY(nested.ok);
    QCOMPARE(nested.json, indentedJsonInEnvelope(result));
}

void TestAnalysisOptions::truncationAgainstFullFamily()
{
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([this] {
        QLoggingCategory::setFilterRules(u"default.debug=false"_s);
        limitWholeFamily(analyzer, 0);
    });

    QRandomGenerator random(20261221);
    int truncatedRuns = 0;
    for (int round = 0; round < 300; ++round) {
        const SmallTree tree = randomTree(random, 6, 5, round % 2 == 0 ? 4 : 6, false);
        const QVariantMap full = analyzer.analyze(tree.document());
        QVERIFY2(shapeProblem(full).isEmpty(), qPrintable(shapeProblem(full) + tree.document()));
        const QList<QStringList> family = cutSetList(full.value(u"minimalCutSets"_s));

        QJsonObject options;
        addRandomCutOffs(options, random);
        if (random.bounded(3) == 0)
            options.insert(u"measures"_s, u"all"_s);
        const QString document = tree.document(options);

        const QVariantMap answer = analyzer.analyze(document);
        QString problem = optionsProblem(tree, options, answer, full, family);
        QVERIFY2(problem.isEmpty(), qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, document)));

        // The same with a whole family too large to build: the sets are truncated while they are made,
        // the list is the same, and nothing is known about the whole family.
        if (!options.contains(u"maxOrder"_s) && !options.contains(u"minProbability"_s))
            continue;
        limitWholeFamily(analyzer, 2);
        const QVariantMap truncated = analyzer.analyze(document);
        limitWholeFamily(analyzer, 0);
        QVERIFY2(!truncated.contains(u"error"_s), qPrintable(truncated.value(u"error"_s).toString()));
        QCOMPARE(cutSetList(truncated.value(u"minimalCutSets"_s)),
                 cutSetList(answer.value(u"minimalCutSets"_s)));
        const QVariantMap summary = truncated.value(u"cutSetSummary"_s).toMap();
        // A family of at most one node still fits the bound and is counted.
        if (summary.value(u"total"_s).isNull()) {
            ++truncatedRuns;
            QCOMPARE(summary.value(u"perSize"_s), QVariant::fromValue(nullptr));
            QCOMPARE(summary.value(u"complete"_s), QVariant(false));
            QCOMPARE(summary.value(u"listed"_s).toDouble(),
                     double(answer.value(u"minimalCutSets"_s).toList().size()));
            QCOMPARE(truncated.value(u"fussellVeselyImportance"_s), QVariant(QVariantList()));
        }
        for (const QString &key :
             {u"structuralImportance"_s, u"probabilityImportance"_s, u"riskAchievementWorth"_s,
              u"riskReductionWorth"_s, u"eventProbabilities"_s})
            QCOMPARE(truncated.value(key), answer.value(key));
    }
    QVERIFY(truncatedRuns > 30);
}

void TestAnalysisOptions::primeImplicantsAgainstBruteForce_data()
{
    QTest::addColumn<int>("kinds");
    QTest::addColumn<bool>("shareGates");
    QTest::newRow("not, xor and vote") << 6 << false;
    QTest::newRow("not, xor and vote under shared gates") << 6 << true;
    // A monotone function: its prime implicants are its minimal cut sets.
    QTest::newRow("and, or and vote under shared gates") << 4 << true;
}

void TestAnalysisOptions::primeImplicantsAgainstBruteForce()
{
    // Random trees of up to ten events: the listed family is exactly the set of prime implicants, which
    // brute force finds among all cubes; every cut-off then applies to it as to any family.
    QFETCH(int, kinds);
    QFETCH(bool, shareGates);
    QLoggingCategory::setFilterRules(u"default.debug=false\ndefault.warning=false"_s);
    const auto restore = qScopeGuard([this] {
        QLoggingCategory::setFilterRules(u"default.debug=false"_s);
        limitWholeFamily(analyzer, 0);
    });
    QRandomGenerator random(quint32(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    for (int round = 0; round < 60; ++round) {
        const SmallTree tree = randomTree(random, 9, 7, kinds, shareGates);
        const QList<QStringList> family = sorted(tree.primeImplicants(kNot));
        const QVariantMap withoutOptions = analyzer.analyze(tree.document());
        QVERIFY2(shapeProblem(withoutOptions).isEmpty(), qPrintable(shapeProblem(withoutOptions)));

        const QJsonObject all {{u"cutSets"_s, u"prime"_s}};
        const QVariantMap answer = analyzer.analyze(tree.document(all));
        QString problem = optionsProblem(tree, all, answer, withoutOptions, family);
        QVERIFY2(problem.isEmpty(),
                 qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, tree.document())));

        QJsonObject options = all;
        addRandomCutOffs(options, random);
        const QVariantMap cut = analyzer.analyze(tree.document(options));
        problem = optionsProblem(tree, options, cut, withoutOptions, family);
        QVERIFY2(problem.isEmpty(),
                 qPrintable(u"round %1: %2\n%3"_s.arg(round).arg(problem, tree.document(options))));

        // Built under the bounds from the start, when the whole family may not be: the same list.
        if (!options.contains(u"maxOrder"_s) && !options.contains(u"minProbability"_s))
            continue;
        limitWholeFamily(analyzer, 2);
        const QVariantMap truncated = analyzer.analyze(tree.document(options));
        limitWholeFamily(analyzer, 0);
        QVERIFY2(!truncated.contains(u"error"_s), qPrintable(truncated.value(u"error"_s).toString()));
        QCOMPARE(cutSetList(truncated.value(u"minimalCutSets"_s)),
                 cutSetList(cut.value(u"minimalCutSets"_s)));
    }
}

void TestAnalysisOptions::primeImplicantCases_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QVariant>("expected");

    const auto events = [](TreeDocument doc) { return doc.event(u"E1"_s).event(u"E2"_s).event(u"E3"_s); };
    QTest::newRow("xor of two")
        << events(TreeDocument().gate(u"G"_s, u"xor-gate"_s, {u"E1"_s, u"E2"_s})).plain()
        << cutSets({{u"E1"_s, kNot + u"E2"_s}, {u"E2"_s, kNot + u"E1"_s}});
    QTest::newRow("xor of three")
        << events(TreeDocument().gate(u"G"_s, u"xor-gate"_s, {u"E1"_s, u"E2"_s, u"E3"_s})).plain()
        << cutSets({{u"E1"_s, u"E2"_s, u"E3"_s},
                    {u"E1"_s, kNot + u"E2"_s, kNot + u"E3"_s},
                    {u"E2"_s, kNot + u"E1"_s, kNot + u"E3"_s},
                    {u"E3"_s, kNot + u"E1"_s, kNot + u"E2"_s}});
    QTest::newRow("not") << events(TreeDocument().gate(u"G"_s, u"not-gate"_s, {u"E1"_s})).plain()
                         << cutSets({{kNot + u"E1"_s}});
    // x·y ∨ ¬x·z also holds y·z, which no path of the diagram shows.
    QTest::newRow("multiplexer") << events(TreeDocument()
                                               .gate(u"G"_s, u"or-gate"_s, {u"A"_s, u"B"_s})
                                               .gate(u"A"_s, u"and-gate"_s, {u"E1"_s, u"E2"_s})
                                               .gate(u"B"_s, u"and-gate"_s, {u"N"_s, u"E3"_s})
                                               .gate(u"N"_s, u"not-gate"_s, {u"E1"_s}))
                                        .plain()
                                 << cutSets(
                                        {{u"E1"_s, u"E2"_s}, {u"E2"_s, u"E3"_s}, {u"E3"_s, kNot + u"E1"_s}});
    QTest::newRow("always") << events(TreeDocument()
                                          .gate(u"G"_s, u"or-gate"_s, {u"E1"_s, u"N"_s})
                                          .gate(u"N"_s, u"not-gate"_s, {u"E1"_s}))
                                   .plain()
                            << cutSets({{}});
    QTest::newRow("never") << events(TreeDocument()
                                         .gate(u"G"_s, u"and-gate"_s, {u"E1"_s, u"N"_s})
                                         .gate(u"N"_s, u"not-gate"_s, {u"E1"_s}))
                                  .plain()
                           << cutSets({});
    // A document with NOT gates whose function is monotone: no negated literal is left.
    QTest::newRow("double negation") << events(TreeDocument()
                                                   .gate(u"G"_s, u"not-gate"_s, {u"N"_s})
                                                   .gate(u"N"_s, u"not-gate"_s, {u"O"_s})
                                                   .gate(u"O"_s, u"or-gate"_s, {u"E1"_s, u"A"_s})
                                                   .gate(u"A"_s, u"and-gate"_s, {u"E2"_s, u"E3"_s}))
                                            .plain()
                                     << cutSets({{u"E1"_s}, {u"E2"_s, u"E3"_s}});
    // NOT by "logicGate" under a gate type of no kind leaves the document monotone, not the function.
    QTest::newRow("negation the document does not show")
        << events(TreeDocument()
                      .gate(u"G"_s, u"or-gate"_s, {u"E2"_s, u"N"_s})
                      .gate(u"N"_s, u"gate"_s, {u"E1"_s}, QJsonObject {{u"logicGate"_s, u"not-gate"_s}}))
               .plain()
        << cutSets({{u"E2"_s}, {kNot + u"E1"_s}});
}

void TestAnalysisOptions::primeImplicantCases()
{
    QFETCH(QString, document);
    QFETCH(QVariant, expected);
    QJsonObject doc = QJsonDocument::fromJson(document.toUtf8()).object();
    doc.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"prime"_s}});
    const QString request = QString::fromUtf8(QJsonDocument(doc).toJson());
    const QVariantMap result = analyzer.analyze(request);
    QVERIFY2(!result.contains(u"error"_s), qPrintable(result.value(u"error"_s).toString()));
    QCOMPARE(cutSetList(result.value(u"minimalCutSets"_s)), cutSetList(expected));
    const QVariantMap summary = result.value(u"cutSetSummary"_s).toMap();
    QCOMPARE(summary.value(u"complete"_s), QVariant(true));
    QCOMPARE(summary.value(u"total"_s).toDouble(), double(expected.toList().size()));
    const AnalysisText text = analyzer.analyzeToJson(request, 1);
    QVERIFY(text.ok);
    QCOMPARE(text.json, indentedJsonInEnvelope(result));
}

void TestAnalysisOptions::fewPrimesOfManyPaths()
{
    // a_i ≠ b_i for some of 30 pairs: the diagram's paths give more than 2^30 implicants (each pair
    // before the first unequal one is passed twice), the function has 60 prime implicants.
    constexpr int kPairs = 30;
    TreeDocument doc;
    QStringList pairs;
    QList<QStringList> expected;
    for (int i = 0; i < kPairs; ++i) {
        const QString a = u"a%1"_s.arg(i, 2, 10, QLatin1Char('0'));
        const QString b = u"b%1"_s.arg(i, 2, 10, QLatin1Char('0'));
        doc.event(a, 0.01).event(b, 0.02).gate(u"x%1"_s.arg(i), u"xor-gate"_s, {a, b});
        pairs.append(u"x%1"_s.arg(i));
        expected.append({a, kNot + b});
        expected.append({b, kNot + a});
    }
    doc.gate(u"G"_s, u"or-gate"_s, pairs);
    referenceSort(expected);
    const auto request = [&doc](const QJsonObject &options) {
        QJsonObject object = doc.object();
        object.insert(u"options"_s, options);
        return QString::fromUtf8(QJsonDocument(object).toJson());
    };

    const QVariantMap paths = analyzer.analyze(request({{u"cutSets"_s, u"none"_s}}));
    QVERIFY2(!paths.contains(u"error"_s), qPrintable(paths.value(u"error"_s).toString()));
    QVERIFY(paths.value(u"cutSetSummary"_s).toMap().value(u"total"_s).toDouble() > std::ldexp(1.0, kPairs));

    const QVariantMap primes = analyzer.analyze(request({{u"cutSets"_s, u"prime"_s}}));
    QVERIFY2(!primes.contains(u"error"_s), qPrintable(primes.value(u"error"_s).toString()));
    QCOMPARE(cutSetList(primes.value(u"minimalCutSets"_s)), expected);
    QCOMPARE(primes.value(u"cutSetSummary"_s).toMap().value(u"total"_s).toDouble(), 2.0 * kPairs);
    // Fussell-Vesely over the 60 sets: each a_i is in one set of weight 0.01.
    const QVariantMap top = primes.value(u"eventProbabilities"_s).toList().first().toMap();
    QCOMPARE(top.value(u"eventSn"_s), QVariant(u"G"_s));
    for (const QVariant &record : primes.value(u"fussellVeselyImportance"_s).toList()) {
        const QVariantMap map = record.toMap();
        const double p = map.value(u"eventSn"_s).toString().startsWith(u'a') ? 0.01 : 0.02;
        QVERIFY(closeTo(map.value(u"importance"_s).toDouble(), p / top.value(u"probability"_s).toDouble(),
                        1e-12));
    }
}

void TestAnalysisOptions::primeOnMonotoneTrees_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("cutOff");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "das9201"}) {
        QFile file(QStringLiteral(ANALYSIS_TEST_DATA "/bench/%1.json").arg(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString document = QString::fromUtf8(file.readAll());
        QTest::addRow("%s", name) << document << QString();
        QTest::addRow("%s maxSets", name) << document << u"maxSets"_s;
    }
    const QMap<QString, SmallTree> trees = smallTrees();
    for (auto it = trees.begin(); it != trees.end(); ++it) {
        if (it.value().monotone())
            QTest::newRow(qPrintable(it.key())) << it.value().document() << QString();
    }
}

void TestAnalysisOptions::primeOnMonotoneTrees()
{
    // The prime implicants of a monotone tree are its minimal cut sets: the answer is the one of
    // "cutSets": "all", byte for byte.
    QFETCH(QString, document);
    QFETCH(QString, cutOff);
    const auto answer = [&](const QString &cutSets) {
        QJsonObject doc = QJsonDocument::fromJson(document.toUtf8()).object();
        QJsonObject options {{u"cutSets"_s, cutSets}};
        if (!cutOff.isEmpty())
            options.insert(cutOff, 5);
        doc.insert(u"options"_s, options);
        return analyzer.analyzeToJson(QString::fromUtf8(QJsonDocument(doc).toJson(QJsonDocument::Compact)),
                                      0);
    };
    const AnalysisText all = answer(u"all"_s);
    QVERIFY(all.ok);
    const AnalysisText prime = answer(u"prime"_s);
    QVERIFY(prime.ok);
    QVERIFY(prime.json == all.json);
}

void TestAnalysisOptions::primeFamilyTooLarge()
{
    // Parity of 60 events: 2^59 prime implicants of 60 literals each, counted on their diagram. Listed
    // whole they cannot be; a cut-off gives an answer.
    const TreeDocument parity = parityTree(60);
    const auto request = [&parity](const QJsonObject &options) {
        QJsonObject object = parity.object();
        object.insert(u"options"_s, options);
        return QString::fromUtf8(QJsonDocument(object).toJson());
    };
    const QString message = u"Analysis failed: Out of memory. The prime-implicant family holds "
                            "576460752303423488 sets; the analysis options maxOrder, minProbability, "
                            "maxSets or cutSets give an answer."_s;
    QTest::ignoreMessage(QtCriticalMsg, qPrintable(u"Fault tree analysis failed: "_s + message.mid(17)));
    QCOMPARE(analyzer.analyze(request({{u"cutSets"_s, u"prime"_s}})), (QVariantMap {{u"error"_s, message}}));

    const QVariantMap cut = analyzer.analyze(request({{u"cutSets"_s, u"prime"_s}, {u"maxOrder"_s, 59}}));
    QVERIFY2(!cut.contains(u"error"_s), qPrintable(cut.value(u"error"_s).toString()));
    QCOMPARE(cut.value(u"minimalCutSets"_s).toList().size(), 0);
    QCOMPARE(QString::fromUtf8(
                 QJsonDocument::fromVariant(cut.value(u"cutSetSummary"_s)).toJson(QJsonDocument::Compact)),
             u"{\"complete\":false,\"listed\":0,\"perSize\":[%1],\"total\":576460752303423500}"_s.arg(
                 u"0,"_s.repeated(59) + u"576460752303423500"_s));
    CHECK_STILL_WORKS(analyzer);
}

void TestAnalysisOptions::withoutOptionsUnchanged_data()
{
    QTest::addColumn<QString>("document");
    for (const char *name : {"two_train", "lift", "three_motor", "chinese", "baobab2", "das9201"}) {
        QFile file(QStringLiteral(ANALYSIS_TEST_DATA "/bench/%1.json").arg(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QTest::newRow(name) << QString::fromUtf8(file.readAll());
    }
    const QMap<QString, SmallTree> trees = smallTrees();
    for (auto it = trees.begin(); it != trees.end(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.value().document();
}

void TestAnalysisOptions::withoutOptionsUnchanged()
{
    // With an empty options object the answer is the one without options plus the summary, byte for
    // byte: every list, Fussell-Vesely importance included, comes from the same computation when the
    // whole family is listed. So an answer without options shows no trace of the options code.
    QFETCH(QString, document);
    const AnalysisText plain = analyzer.analyzeToJson(document, 0);
    QVERIFY(plain.ok);
    QVERIFY(!plain.json.contains("cutSetSummary"));
    QVERIFY(!plain.json.contains("riskAchievementWorth"));

    QJsonObject withEmpty = QJsonDocument::fromJson(document.toUtf8()).object();
    withEmpty.insert(u"options"_s, QJsonObject());
    const AnalysisText empty = analyzer.analyzeToJson(
        QString::fromUtf8(QJsonDocument(withEmpty).toJson(QJsonDocument::Compact)), 0);
    QVERIFY(empty.ok);
    QVERIFY(empty.json.contains("\"complete\": true"));
    QCOMPARE(withoutSummary(empty.json), plain.json);

    // An "options" outside the object that holds the nodes is not the document's: the answer is the
    // plain one.
    const QJsonObject outer {{u"data"_s, document}, {u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}}}};
    const AnalysisText ignored
        = analyzer.analyzeToJson(QString::fromUtf8(QJsonDocument(outer).toJson(QJsonDocument::Compact)), 0);
    QVERIFY(ignored.ok);
    QCOMPARE(ignored.json, plain.json);
}

void TestAnalysisOptions::oversizedFamilies_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("expected");

    // AND of 40 pairs (a 0.1, b 0.2): 2^40 minimal cut sets of 40 events, from a diagram of about a
    // hundred nodes.
    TreeDocument product;
    QStringList pairs;
    for (int i = 0; i < 40; ++i) {
        const QString a = u"a%1"_s.arg(i, 2, 10, QLatin1Char('0')),
                      b = u"b%1"_s.arg(i, 2, 10, QLatin1Char('0'));
        product.event(a, 0.1).event(b, 0.2).gate(u"c%1"_s.arg(i), u"or-gate"_s, {a, b});
        pairs.append(u"c%1"_s.arg(i));
    }
    product.gate(u"G"_s, u"and-gate"_s, pairs);
    const QString summary40
        = u"{\"complete\":false,\"listed\":%1,\"perSize\":[%2],\"total\":1099511627776}"_s;
    const QString perSize40 = u"0,"_s.repeated(39) + u"1099511627776"_s;
    QTest::newRow("none") << product.plain() << u"{\"cutSets\": \"none\"}"_s
                          << summary40.arg(0).arg(perSize40);
    QTest::newRow("maxOrder below the smallest set")
        << product.plain() << u"{\"maxOrder\": 39}"_s << summary40.arg(0).arg(perSize40);
    QTest::newRow("maxSets") << product.plain() << u"{\"maxSets\": 3}"_s << summary40.arg(3).arg(perSize40);
    // Every b (0.2^40) and the 40 sets with one a (0.2^39 · 0.1); the next weigh half as much.
    QTest::newRow("minProbability") << product.plain() << u"{\"minProbability\": 5e-29}"_s
                                    << summary40.arg(41).arg(perSize40);

    // Parity of 60 events: 2^59 implicants, beyond 2^53, so the counts are doubles (which the framework
    // writes in full when that is shorter).
    const TreeDocument parity = parityTree(60);
    QTest::newRow("beyond 2^53")
        << parity.plain() << u"{\"cutSets\": \"none\"}"_s
        << u"{\"complete\":false,\"listed\":0,\"perSize\":[%1],\"total\":576460752303423500}"_s.arg(
               u"0,"_s.repeated(59) + u"576460752303423500"_s);
}

void TestAnalysisOptions::oversizedFamilies()
{
    // Families far too large to write out are counted exactly on their diagrams, and the options answer
    // from them.
    QFETCH(QString, document);
    QFETCH(QString, options);
    QFETCH(QString, expected);
    QJsonObject doc = QJsonDocument::fromJson(document.toUtf8()).object();
    doc.insert(u"options"_s, QJsonDocument::fromJson(options.toUtf8()).object());
    const QString request = QString::fromUtf8(QJsonDocument(doc).toJson());
    const QVariantMap result = analyzer.analyze(request);
    QVERIFY2(!result.contains(u"error"_s), qPrintable(result.value(u"error"_s).toString()));
    const AnalysisText text = analyzer.analyzeToJson(request, 0);
    QVERIFY(text.ok);
    QCOMPARE(text.json, indentedJson(result));
    QCOMPARE(QString::fromUtf8(
                 QJsonDocument::fromVariant(result.value(u"cutSetSummary"_s)).toJson(QJsonDocument::Compact)),
             expected);
    const QList<QStringList> sets = cutSetList(result.value(u"minimalCutSets"_s));
    if (options.contains(u"maxSets"_s)) {
        // Every b, then the sets with one a, ties broken by the answer's order: a00 first, then a01.
        QStringList allB;
        for (int i = 0; i < 40; ++i)
            allB.append(u"b%1"_s.arg(i, 2, 10, QLatin1Char('0')));
        QStringList withA00 = allB, withA01 = allB;
        withA00[0] = u"a00"_s;
        withA01[1] = u"a01"_s;
        QList<QStringList> expectedSets {allB, withA00, withA01};
        for (QStringList &set : expectedSets)
            std::sort(set.begin(), set.end());
        referenceSort(expectedSets);
        QCOMPARE(sets, expectedSets);
    }
    // Fussell-Vesely over the whole family, whatever was listed.
    if (document.contains(u"\"a00\""_s)) {
        const QVariantList fussellVesely = result.value(u"fussellVeselyImportance"_s).toList();
        QCOMPARE(fussellVesely.size(), 80);
        for (const QVariant &record : fussellVesely) {
            // Rare-event sum over the sets holding a: p(a) / (p(a) + p(b)) of the whole sum, which is P's
            // rare-event form ∏ (p(a) + p(b)) divided by P = ∏ (1 - (1 - p(a))(1 - p(b))).
            const QString sn = record.toMap().value(u"eventSn"_s).toString();
            const double share = sn.startsWith(u'a') ? 0.1 / 0.3 : 0.2 / 0.3;
            const double expectedValue = share * std::pow(0.3 / 0.28, 40);
            QVERIFY2(closeTo(record.toMap().value(u"importance"_s).toDouble(), expectedValue, 1e-9),
                     qPrintable(sn));
        }
    }
}

void TestAnalysisOptions::measuresInAnotherOrder()
{
    // (a0 ∨ a1 ∨ ...) · (a0·b0 ∨ a1·b1 ∨ ...) · ¬z: in first-reach order the diagram outgrows the node
    // bound set below. The implicants hold only in that order, so a listing fails; probabilities alone
    // come from a diagram in an order that keeps it linear.
    constexpr int kPairs = 16;
    TreeDocument doc = interleavedPairs(kPairs);
    doc.event(u"z"_s, 0.3).gate(u"notZ"_s, u"not-gate"_s, {u"z"_s});
    doc.gate(u"top"_s, u"and-gate"_s, {u"anyA"_s, u"anyPair"_s, u"notZ"_s});
    QJsonObject object = doc.object();
    const QString plain = QString::fromUtf8(QJsonDocument(object).toJson());
    object.insert(u"options"_s, QJsonObject {{u"cutSets"_s, u"none"_s}});
    const QString probabilityOnly = QString::fromUtf8(QJsonDocument(object).toJson());

    // Without a bound: first-reach order, with the implicants counted.
    const QVariantMap reference = analyzer.analyze(probabilityOnly);
    QVERIFY2(!reference.contains(u"error"_s), qPrintable(reference.value(u"error"_s).toString()));
    QCOMPARE(QByteArray(analyzer.lastStats().variableOrder), QByteArray("first-reach"));
    QVERIFY(reference.value(u"cutSetSummary"_s).toMap().value(u"total"_s).toULongLong() > 0);

    const auto restore = qScopeGuard([this] { limitNodes(analyzer, 0); });
    limitNodes(analyzer, 20000);
    QTest::ignoreMessage(QtCriticalMsg, "Fault tree analysis failed: Too many nodes.");
    QCOMPARE(analyzer.analyze(plain), (QVariantMap {{u"error"_s, u"Analysis failed: Too many nodes."_s}}));

    const QVariantMap answer = analyzer.analyze(probabilityOnly);
    QVERIFY2(!answer.contains(u"error"_s), qPrintable(answer.value(u"error"_s).toString()));
    QCOMPARE(QByteArray(analyzer.lastStats().variableOrder), QByteArray("shared-first"));
    QVERIFY2(analyzer.lastStats().topBddNodes < 4 * kPairs,
             qPrintable(QString::number(analyzer.lastStats().topBddNodes)));
    // Nothing counted in an order the implicants do not hold in, and no Fussell-Vesely without them.
    QCOMPARE(QString::fromUtf8(
                 QJsonDocument::fromVariant(answer.value(u"cutSetSummary"_s)).toJson(QJsonDocument::Compact)),
             u"{\"complete\":false,\"listed\":0,\"perSize\":null,\"total\":null}"_s);
    QCOMPARE(answer.value(u"fussellVeselyImportance"_s).toList().size(), 0);
    QCOMPARE(answer.value(u"minimalCutSets"_s).toList().size(), 0);
    QCOMPARE(answer.value(u"monotonic"_s), QVariant(false));
    // Every probability and importance value as in first-reach order.
    QVariantMap numbers = reference;
    numbers.remove(u"cutSetSummary"_s);
    numbers.remove(u"fussellVeselyImportance"_s);
    const QString problem = resultMismatch(answer, numbers, 1e-12, 0.0);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // P(top) = P(some pair) · P(¬z), worked out on its own.
    double nonePair = 1.0;
    for (int i = 0; i < kPairs; ++i)
        nonePair *= 1.0 - 0.01 * (i + 1) * 0.2;
    const QVariantList nodes = answer.value(u"eventProbabilities"_s).toList();
    const auto top = std::find_if(nodes.begin(), nodes.end(), [](const QVariant &record) {
        return record.toMap().value(u"eventSn"_s) == u"top"_s;
    });
    QVERIFY(top != nodes.end());
    QVERIFY(closeTo(top->toMap().value(u"probability"_s).toDouble(), (1.0 - nonePair) * 0.7, 1e-12));
}

void TestAnalysisOptions::commandLine_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("expected"); // empty: the in-process answer with the options inside

    const QByteArray plain = orOfTwo().plain().toUtf8();
    const QByteArray wrapped = orOfTwo().wrapped().toUtf8();
    const auto error = [](const char *key) {
        return QJsonDocument(
                   QJsonObject {{u"error"_s, u"Invalid analysis option: %1"_s.arg(QLatin1String(key))}})
            .toJson(QJsonDocument::Indented);
    };
    QTest::newRow("plain document") << plain << u"{\"cutSets\": \"none\", \"measures\": \"all\"}"_s << 0
                                    << QByteArray();
    QTest::newRow("inside the data string") << wrapped << u"{\"maxSets\": 1}"_s << 0 << QByteArray();
    QTest::newRow("prime implicants") << plain << u"{\"cutSets\": \"prime\"}"_s << 0 << QByteArray();
    QTest::newRow("replaces the document's own")
        << QJsonDocument(QJsonObject {{u"nodes"_s, orOfTwo().object().value(u"nodes"_s)},
                                      {u"edges"_s, orOfTwo().object().value(u"edges"_s)},
                                      {u"options"_s, QJsonObject {{u"maxSets"_s, 0}}}})
               .toJson()
        << u"{\"maxOrder\": 1}"_s << 0 << QByteArray();
    QTest::newRow("invalid value") << plain << u"{\"maxOrder\": 0}"_s << 1 << error("maxOrder");
    QTest::newRow("not an object") << plain << u"[1]"_s << 1 << error("options");
    QTest::newRow("not JSON") << plain << u"{maxOrder"_s << 1
                              << error("options: not JSON: unterminated object at character 2");

    // A family too large to write out is a clean end of its own, told by the exit status.
    TreeDocument parity;
    QStringList events;
    for (int i = 0; i < 40; ++i) {
        events.append(u"a%1"_s.arg(i));
        parity.event(events.last(), 0.5);
    }
    parity.gate(u"G"_s, u"xor-gate"_s, events);
    QTest::newRow("too large") << parity.plain().toUtf8() << u"{}"_s << 3
                               << QJsonDocument(
                                      QJsonObject {{u"error"_s,
                                                    u"Analysis failed: Out of memory. The cut-set family "
                                                    u"holds 549755813888 sets; the analysis options "
                                                    u"maxOrder, minProbability, maxSets or cutSets give an "
                                                    u"answer."_s}})
                                      .toJson(QJsonDocument::Indented);
}

void TestAnalysisOptions::commandLine()
{
    // fta-analyze --options passes the same object as a request would hold.
    QFETCH(QByteArray, document);
    QFETCH(QString, options);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, expected);
    QTemporaryDir directory;
    QVERIFY(directory.isValid());
    QFile file(directory.filePath(u"tree.json"_s));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(document);
    file.close();

    QProcess process;
    process.start(QStringLiteral(FTA_ANALYZE_PATH), {u"--options"_s, options, file.fileName()});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    if (expected.isEmpty()) {
        QJsonObject inner = QJsonDocument::fromJson(orOfTwo().plain().toUtf8()).object();
        inner.insert(u"options"_s, QJsonDocument::fromJson(options.toUtf8()).object());
        const AnalysisText text = analyzer.analyzeToJson(QString::fromUtf8(QJsonDocument(inner).toJson()), 0);
        QVERIFY(text.ok);
        expected = text.json + '\n';
    }
    QCOMPARE(process.readAllStandardOutput(), expected);
}

QTEST_GUILESS_MAIN(TestAnalysisOptions)
#include "tst_analysisoptions.moc"

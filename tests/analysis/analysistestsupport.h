// Shared by the engine's tests: building fault-tree documents, expected results and comparing them.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QVariant>
#include <QVariantMap>

#include <initializer_list>

// A fault-tree document under construction; nodes and edges keep the order they were added in.
class TreeDocument
{
public:
    // A basic event with the given unavailability.
    TreeDocument &event(const QString &id, double unavailability);
    // A basic event with the usual test probability: E1 0.1, E2 0.2, E3 0.3, E10 0.05, E9 0.5.
    TreeDocument &event(const QString &id);
    TreeDocument &node(const QString &id, const QString &type, const QJsonObject &data = {});
    // A node and one edge to each child, in order.
    TreeDocument &gate(const QString &id, const QString &type, const QStringList &children,
                       const QJsonObject &data = {});
    TreeDocument &edge(const QString &source, const QString &target);
    // Elements exactly as given, for malformed input.
    TreeDocument &rawNode(const QJsonValue &element);
    TreeDocument &rawEdge(const QJsonValue &element);
    TreeDocument &withoutEdges();

    QJsonObject object() const;
    QString plain() const;
    // The same document as JSON text in the "data" string.
    QString wrapped() const;

private:
    QJsonArray nodes;
    QJsonArray edges;
    bool hasEdges = true;
};

double standardProbability(const QString &eventSn);

// Events a_i (0.01·(i + 1)) and b_i (0.2), gates p_i = a_i·b_i, "anyA" = a_0 ∨ a_1 ∨ ... and
// "anyPair" = p_0 ∨ p_1 ∨ ...; no top yet. Under a top that reaches anyA first, first reach takes every a
// before any b, and the diagram doubles with every pair; an order that keeps each a beside its b stays
// linear.
TreeDocument interleavedPairs(int pairs);

class FaultTreeAnalyzer;
// E1 OR E2 and its exact result: every failure case is followed by it, to show the analyzer still works.
TreeDocument orOfTwo();
QVariantMap orOfTwoExpected();
// Empty when `analyzer` answers E1 OR E2 exactly.
QString orOfTwoProblem(FaultTreeAnalyzer &analyzer);
#define CHECK_STILL_WORKS(analyzer)                                                                          \
    do {                                                                                                     \
        const QString stillWorksProblem = orOfTwoProblem(analyzer);                                          \
        QVERIFY2(stillWorksProblem.isEmpty(), qPrintable(stillWorksProblem));                                \
    } while (false)

// Expected entries; an importance record without a description expects the eventSn as description.
struct ExpectedImportance {
    QString eventSn;
    double importance;
    QString description = QString();
};
struct ExpectedProbability {
    QString eventSn;
    QString description;
    QString type;
    double probability;
};
QVariant cutSets(std::initializer_list<QStringList> sets);
QVariant importance(std::initializer_list<ExpectedImportance> records);
QVariant probabilities(std::initializer_list<ExpectedProbability> records);

// |a - b| within rel·max(|a|, |b|) + abs; two NaNs are equal.
bool closeTo(double a, double b, double rel, double abs = 0.0);

// Empty when `result` is a well-formed success: exactly the seven entries with their types and records.
QString shapeProblem(const QVariantMap &result);
// Empty when every entry of `expected` matches `actual`: cut sets exactly in order, event probabilities
// in order, importance lists as non-increasing lists of the expected records (equal values may come in
// any order), doubles within `rel`/`abs`.
QString resultMismatch(const QVariantMap &actual, const QVariantMap &expected, double rel = 1e-12,
                       double abs = 0.0);

QList<QStringList> cutSetList(const QVariant &value);
// The reference order: literals by QString comparison inside a set, sets by their comma-joined texts.
void referenceSort(QList<QStringList> &sets);

// The result map as QJsonDocument::Indented writes it, without the trailing newline.
QByteArray indentedJson(const QVariantMap &result);
// The text of the result map as QJsonDocument writes it under "data" in the response envelope.
QByteArray indentedJsonInEnvelope(const QVariantMap &result);

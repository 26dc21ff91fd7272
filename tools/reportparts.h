// The pieces the text and HTML reports share: the numbers they print and the tables they are made of.
#pragma once

#include "analysisreport.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <vector>

namespace reportparts {

// The probability of every literal id of the listed sets: the event's, 1 - p for a negated one.
std::vector<double> literalProbabilities(const AnalysisResult &result);

// A set's literals, separated by blanks.
QString setText(const AnalysisResult &result, std::size_t set);

// The measures of one event; NaN where the answer has none.
struct ImportanceRow {
    int event = 0;
    double fussellVesely;
    double birnbaum;
    double criticality;
    double structural;
    double achievementWorth;
    double reductionWorth;
};

struct ImportanceTable {
    // The first rows by descending Fussell-Vesely importance (by Birnbaum's where there is none), the
    // event's serial breaking ties.
    std::vector<ImportanceRow> rows;
    std::size_t events = 0;
    bool byFussellVesely = true;
    bool riskWorth = false;
};

ImportanceTable importanceTable(const AnalysisResult &result, std::size_t rows);
// The table's column names, and the cells of one of its rows, as both reports show them: the event's
// serial first, its description last (empty where it is the serial).
QStringList importanceHeader(const ImportanceTable &table);
QStringList importanceCells(const AnalysisResult &result, const ImportanceTable &table,
                            const ImportanceRow &row);

// One line per set size with its count, from the whole family's counts when the answer has them.
struct OrderCount {
    int order = 0;
    QString count;
};
struct FamilyCounts {
    std::vector<OrderCount> perOrder;
    QString total;
    // The listed sets are the whole family.
    bool complete = true;
    // The family was counted (or listed in full).
    bool known = true;
};
FamilyCounts familyCounts(const AnalysisResult &result, const CutSetRanking &ranking);

// Probabilities as engineers read them: four significant digits in scientific notation.
QString probability(double value);
// A fraction as a percentage with two decimals.
QString percent(double fraction);
// Any other measure: six significant digits.
QString number(double value);
// An integer with thousands separated by blanks.
QString count(std::uint64_t value);

// A bounded answer's interval of the top probability as one line, its ends rounded outwards so the printed
// interval still holds the truth, with the cut-offs it was reached at; empty for an exact answer.
QString boundsLine(const AnalysisResult &result);

// The labels and values of the uncertainty entry, in the order the report lists them.
struct UncertaintyLines {
    QStringList labels;
    QStringList values;
};
UncertaintyLines uncertaintyLines(const QJsonObject &uncertainty);

// Event kinds and counts as one line: "12 (basic-event 10, house-event 2)".
QString kindLine(int total, const std::map<QString, int> &kinds);

// The stage timings as one line.
QString timingLine(const AnalysisStats &stats);

} // namespace reportparts

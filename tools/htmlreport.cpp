// The HTML report: one page with its style inline and its charts as inline SVG, no script and no request.
#include "analysisreport.h"

#include "analysisstats.h"
#include "reportparts.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

using namespace reportparts;

namespace {

// At most this many bars in one importance chart.
constexpr std::size_t kMostBars = 15;

// The class names here are the ones the markup below writes, so a renamed class has to change in
// both places. The page inserts this text through fromLatin1, so it must keep to Latin-1
// characters.
const char *const kStyle = R"(
body { font: 14px/1.4 sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { padding: 0.15em 0.6em; text-align: right; border-bottom: 1px solid #eee; }
th { background: #f4f4f4; } td.text, th.text { text-align: left; }
.note { color: #666; } .warning { color: #8a4b00; }
svg.chart { display: block; margin: 0.5em 0 1.5em; }
svg.chart text { font: 11px sans-serif; fill: #333; }
rect.bar { fill: #3a6ea5; } polyline.cumulative { fill: none; stroke: #c0392b; stroke-width: 2; }
line.axis { stroke: #666; } line.quantile { stroke: #c0392b; stroke-dasharray: 4 3; }
)";

// Replaces <, >, & and the double quote by entities. Single quotes pass through, so an attribute
// that holds escaped text has to be written in double quotes, as all of them here are.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

// Takes plain text and escapes it itself; passing text that is already escaped would show the
// entities to the reader. Numbers keep the right alignment of the style sheet, and isText switches
// the cell to the left.
QString cell(const QString &text, bool isText = false)
{
    return isText ? QStringLiteral("<td class=\"text\">%1</td>").arg(esc(text))
                  : QStringLiteral("<td>%1</td>").arg(esc(text));
}

// The first textColumns headings and the last one are left-aligned, the rest right-aligned. With 0
// and five names just the fifth is text; with 1 the first and the last are. Body rows have to
// choose their text cells by the same rule, or headings and values drift apart.
QString headerRow(const QStringList &names, int textColumns)
{
    QString row = QStringLiteral("<tr>");
    for (qsizetype c = 0; c < names.size(); ++c)
        row += c < textColumns || c + 1 == names.size()
            ? QStringLiteral("<th class=\"text\">%1</th>").arg(esc(names.at(c)))
            : QStringLiteral("<th>%1</th>").arg(esc(names.at(c)));
    return row + QStringLiteral("</tr>\n");
}

// Fixed notation with one decimal: 360.04 becomes 360.0. It never yields an exponent and uses a
// dot whatever the locale, which keeps the space- and comma-separated list of polyline points
// unambiguous.
QString coordinate(double value)
{
    return QString::number(value, 'f', 1);
}

// Bars of the heaviest sets' contributions, and the line of their running sum, both in % of the top.
QString paretoChart(const CutSetRanking &ranking)
{
    // The margins leave a plot of 650 by 220: 60 on the left for the percentages, 30 below for the
    // ranks and the caption.
    const double width = 720, height = 260, left = 60, bottom = 30, top = 10;
    const double plotWidth = width - left - 10, plotHeight = height - top - bottom;
    const std::size_t n = ranking.heaviest.size();
    double running = 0;
    std::vector<double> cumulative;
    // Stores the running sum after each set, so cumulative[i] covers sets 0 to i and has the same
    // index as the bar it belongs to.
    for (const RankedSet &set : ranking.heaviest)
        cumulative.push_back(running += set.contribution);
    // The tiny floor keeps the later division away from zero when there are no sets or all
    // contributions are zero. The test of n is needed because front() on an empty vector is
    // undefined.
    const double most = std::max({1e-300, running, n ? ranking.heaviest.front().contribution : 0.0});
    // The axis ends at the largest value drawn but never beyond 100 %. Contributions of 0.6 and
    // 0.5 sum to 1.1, so the scale is 1 and the second point of the line is held at the top edge;
    // a sum of 0.8 gives an axis up to 80 %.
    const double scale = std::min(1.0, most) > 0 ? std::min(1.0, most) : 1.0;
    // SVG counts y downwards, hence the 1.0 minus. With a scale of 0.8, a fraction of 0 lands on
    // the axis at 230, 0.4 at 120, and 0.8 or more at 10.
    const auto y
        = [&](double fraction) { return top + plotHeight * (1.0 - std::min(fraction / scale, 1.0)); };
    // The view box reuses %1 and %2, so one pair of numbers sets both the size and the coordinate
    // system, and one unit is one pixel.
    QString svg
        = QStringLiteral("<svg class=\"chart pareto\" xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" "
                         "height=\"%2\" viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"Pareto chart of "
                         "cut-set contributions\">\n")
              .arg(width)
              .arg(height);
    svg += QStringLiteral("<line class=\"axis\" x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\"/>")
               .arg(left)
               .arg(top)
               .arg(top + plotHeight);
    svg += QStringLiteral("<line class=\"axis\" x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>\n")
               .arg(left)
               .arg(top + plotHeight)
               .arg(left + plotWidth);
    // Five labels at quarters of the scale: a scale of 0.8 gives 0, 20, 40, 60 and 80 %. Adding 4
    // to y lowers the baseline so that the text is centred on its height rather than standing on
    // it.
    for (int tick = 0; tick <= 4; ++tick) {
        const double fraction = scale * tick / 4.0;
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>\n")
                   .arg(left - 4)
                   .arg(coordinate(y(fraction) + 4))
                   .arg(QString::number(100.0 * fraction, 'g', 3) + QStringLiteral(" %"));
    }
    // Each set gets an equal share of the width. Ten sets give slots of 65, in which the bar takes
    // the middle 80 %: it starts 6.5 in and is 52 wide.
    const double slot = n ? plotWidth / double(n) : plotWidth;
    QStringList points;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = left + slot * double(i);
        const double barTop = y(ranking.heaviest[i].contribution);
        svg += QStringLiteral(
                   "<rect class=\"bar\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\"><title>#%5: %6"
                   "</title></rect>\n")
                   .arg(coordinate(x + slot * 0.1))
                   .arg(coordinate(barTop))
                   .arg(coordinate(slot * 0.8))
                   .arg(coordinate(top + plotHeight - barTop))
                   .arg(i + 1)
                   .arg(esc(percent(ranking.heaviest[i].contribution)));
        // The line passes over the middle of each bar, using the running sum that already includes
        // that bar.
        points.append(
            QStringLiteral("%1,%2").arg(coordinate(x + slot * 0.5)).arg(coordinate(y(cumulative[i]))));
        // Thins the rank labels to 30 at most. The step is n / 30 rounded up: 100 sets give 129 /
        // 30 = 4, so ranks 1, 5, 9 and so on are labelled.
        if (n <= 30 || i % ((n + 29) / 30) == 0)
            svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3</text>\n")
                       .arg(coordinate(x + slot * 0.5))
                       .arg(top + plotHeight + 14)
                       .arg(i + 1);
    }
    if (!points.isEmpty())
        svg += QStringLiteral("<polyline class=\"cumulative\" points=\"%1\"/>\n")
                   .arg(points.join(QLatin1Char(' ')));
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">cut set, heaviest first; bars: "
                          "contribution, line: running sum</text>\n")
               .arg(left + plotWidth / 2)
               .arg(height - 2);
    return svg + QStringLiteral("</svg>\n");
}

// Horizontal bars of one measure's highest values; an unbounded value gets a full bar.
QString importanceChart(const AnalysisResult &result, const QString &title,
                        const std::vector<ImportanceRecord> &records)
{
    // Takes records from the front without sorting, so the caller has to pass them with the
    // highest first.
    const std::size_t n = std::min(kMostBars, records.size());
    const double rowHeight = 18, left = 160, valueWidth = 90, width = 720;
    const double plotWidth = width - left - valueWidth;
    const double height = rowHeight * double(n) + 24;
    // Infinite and NaN values are left out of the maximum, since one infinity would shrink every
    // finite bar to nothing. For infinity, 4 and 2 the maximum is 4, and the bars are 470, 470 and
    // 235 wide.
    double most = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(records[i].importance))
            most = std::max(most, records[i].importance);
    }
    QString svg = QStringLiteral("<svg class=\"chart importance\" xmlns=\"http://www.w3.org/2000/svg\" "
                                 "width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" role=\"img\" "
                                 "aria-label=\"%3\">\n")
                      .arg(width)
                      .arg(height)
                      .arg(esc(title));
    svg += QStringLiteral("<text x=\"0\" y=\"14\" font-weight=\"bold\">%1</text>\n").arg(esc(title));
    for (std::size_t i = 0; i < n; ++i) {
        const ImportanceRecord &record = records[i];
        const double value = record.importance;
        // The finiteness test comes first so that such a value never enters the division. If no
        // finite value is above zero, finite values get a width of 0 here, which the drawing below
        // raises to a sliver.
        const double barWidth = !std::isfinite(value) ? plotWidth : most > 0 ? plotWidth * value / most : 0;
        const double y = 22 + rowHeight * double(i);
        // The record refers to its event by index, which must be valid for result.events; nothing
        // here checks it.
        const QString serial = result.events[std::size_t(record.event)].eventSn;
        // A serial of more than 24 characters is cut to 23 plus an ellipsis, and the bar's tooltip
        // keeps it whole. The cut comes before the escaping, as cutting afterwards could split an
        // entity.
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>")
                   .arg(left - 6)
                   .arg(coordinate(y + 12))
                   .arg(esc(serial.size() > 24 ? serial.left(23) + QChar(0x2026) : serial));
        // Zero and negative values still get a bar half a unit wide, because SVG rejects a
        // negative width. Serial and value go in through one arg call, so a serial that contains
        // text like %6 is not taken for a placeholder.
        svg += QStringLiteral("<rect class=\"bar\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\"><title>%5: %6"
                              "</title></rect>")
                   .arg(left)
                   .arg(coordinate(y + 2))
                   .arg(coordinate(std::max(barWidth, 0.5)))
                   .arg(rowHeight - 4)
                   .arg(esc(serial), esc(number(value)));
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\">%3</text>\n")
                   .arg(coordinate(left + plotWidth + 6))
                   .arg(coordinate(y + 12))
                   .arg(esc(number(value)));
    }
    return svg + QStringLiteral("</svg>\n");
}

// The sampled top probabilities' histogram, with a dashed line at each quantile.
QString histogramChart(const QJsonObject &uncertainty)
{
    // A missing key yields an empty object or array rather than an error, so absent data ends at
    // the size check below.
    const QJsonObject histogram = uncertainty.value(QStringLiteral("histogram")).toObject();
    const QJsonArray bounds = histogram.value(QStringLiteral("bounds")).toArray();
    const QJsonArray counts = histogram.value(QStringLiteral("counts")).toArray();
    const double width = 720, height = 280, left = 50, bottom = 40, top = 36;
    const double plotWidth = width - left - 20, plotHeight = height - top - bottom;
    QString svg = QStringLiteral("<svg class=\"chart histogram\" xmlns=\"http://www.w3.org/2000/svg\" "
                                 "width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\" role=\"img\" "
                                 "aria-label=\"Histogram of the sampled top event probability\">\n")
                      .arg(width)
                      .arg(height);
    // Bounds are bin edges, so there must be one more of them than counts: 20 bins need 21 bounds.
    // Otherwise the result is an empty but well-formed chart, and the first() and last() calls
    // below are not reached.
    if (counts.isEmpty() || bounds.size() != counts.size() + 1)
        return svg + QStringLiteral("</svg>\n");
    const double low = bounds.first().toDouble(), high = bounds.last().toDouble();
    // When all edges coincide the span would be zero; 1.0 avoids the division by zero and puts
    // that value at the left edge.
    const double span = high > low ? high - low : 1.0;
    const auto x = [&](double value) { return left + plotWidth * (value - low) / span; };
    // Starting at 1 keeps the height division valid when every count is zero.
    double most = 1;
    for (const QJsonValue &count : counts)
        most = std::max(most, count.toDouble());
    svg += QStringLiteral("<line class=\"axis\" x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\"/>\n")
               .arg(left)
               .arg(top + plotHeight)
               .arg(left + plotWidth);
    // Bars share the width equally while quantile lines are placed by value through x(), so a line
    // stands in its own bin only if the bins are equally wide in value.
    const double slot = plotWidth / double(counts.size());
    for (qsizetype bin = 0; bin < counts.size(); ++bin) {
        const double barHeight = plotHeight * counts.at(bin).toDouble() / most;
        // One unit is taken off for a gap between bars, with a minimum of 0.5 so that very many
        // bins still give a positive width.
        svg += QStringLiteral(
                   "<rect class=\"bar\" x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\"><title>%5 to %6: "
                   "%7</title></rect>\n")
                   .arg(coordinate(left + slot * double(bin)))
                   .arg(coordinate(top + plotHeight - barHeight))
                   .arg(coordinate(std::max(slot - 1, 0.5)))
                   .arg(coordinate(barHeight))
                   .arg(esc(probability(bounds.at(bin).toDouble())),
                        esc(probability(bounds.at(bin + 1).toDouble())))
                   .arg(counts.at(bin).toDouble());
    }
    // Labels alternate between two heights, so that close quantiles stay readable.
    int label = 0;
    for (const QJsonValue &entry : uncertainty.value(QStringLiteral("quantiles")).toArray()) {
        const QJsonObject quantile = entry.toObject();
        const double at = x(quantile.value(QStringLiteral("value")).toDouble());
        // Even labels sit at 30 and odd ones at 18, both inside the top margin of 36 kept free for
        // them.
        const double labelY = label++ % 2 ? top - 18 : top - 6;
        svg += QStringLiteral("<line class=\"quantile\" x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\"/>")
                   .arg(coordinate(at))
                   .arg(labelY + 2)
                   .arg(top + plotHeight);
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">%3 %: %4</text>\n")
                   .arg(coordinate(at))
                   .arg(labelY)
                   .arg(100.0 * quantile.value(QStringLiteral("quantile")).toDouble())
                   .arg(esc(probability(quantile.value(QStringLiteral("value")).toDouble())));
    }
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\">%3</text>")
               .arg(left)
               .arg(top + plotHeight + 16)
               .arg(esc(probability(low)));
    svg += QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"end\">%3</text>\n")
               .arg(left + plotWidth)
               .arg(top + plotHeight + 16)
               .arg(esc(probability(high)));
    svg += QStringLiteral(
               "<text x=\"%1\" y=\"%2\" text-anchor=\"middle\">sampled top event probability</text>\n")
               .arg(left + plotWidth / 2)
               .arg(height - 4);
    return svg + QStringLiteral("</svg>\n");
}

} // namespace

// Builds the whole page in memory and writes it to the device once, at the end. The uncertainty,
// cut-set table, importance, warning and timing parts each appear only when there is data for
// them; stats may be null.
void writeHtmlReport(QIODevice &out, const AnalysisResult &result, const ReportModel &model,
                     const AnalysisStats *stats, const ReportLimits &limits)
{
    // A negative limit becomes 0 before the cast, since -1 as an unsigned size would mean
    // practically no limit.
    const std::size_t rows = std::size_t(std::max(limits.rows, 0));
    // Source and style are inserted by one arg call, so a source name that contains %2 is shown as
    // it is. The style goes in unescaped because it is CSS.
    QString page
        = QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                         "<title>Fault-tree analysis of %1</title>\n<style>%2</style>\n</head>\n<body>\n")
              .arg(esc(model.source), QString::fromLatin1(kStyle));
    page += QStringLiteral("<h1>Fault-tree analysis of %1</h1>\n").arg(esc(model.source));

    page += QStringLiteral("<h2>Model</h2>\n<table class=\"model\">\n");
    const auto fact = [&page](const QString &name, const QString &value) {
        page += QStringLiteral("<tr><th class=\"text\">%1</th><td class=\"text\">%2</td></tr>\n")
                    .arg(esc(name), esc(value));
    };
    // A name equal to the id is not repeated: the row reads G1, or G1 (Pump fails) when the two
    // differ.
    fact(QStringLiteral("top event"),
         result.topEvent.name == result.topEvent.id
             ? result.topEvent.id
             : QStringLiteral("%1 (%2)").arg(result.topEvent.id, result.topEvent.name));
    fact(QStringLiteral("events"), kindLine(model.events, model.eventKinds));
    fact(QStringLiteral("gates"), kindLine(model.gates, model.gateKinds));
    fact(QStringLiteral("monotone"), result.monotonic ? QStringLiteral("yes") : QStringLiteral("no"));
    if (model.missionTime)
        fact(QStringLiteral("mission time"), QString::number(*model.missionTime, 'g', 10));
    fact(QStringLiteral("top event probability"), probability(result.topEvent.probability));
    if (const QString interval = boundsLine(result); !interval.isEmpty())
        fact(QStringLiteral("interval"), interval);
    page += QStringLiteral("</table>\n");

    if (result.uncertainty) {
        page += QStringLiteral("<h2>Uncertainty of the top event probability</h2>\n");
        page += histogramChart(*result.uncertainty);
        const UncertaintyLines lines = uncertaintyLines(*result.uncertainty);
        page += QStringLiteral("<table class=\"uncertainty\">\n");
        // Labels and values are parallel lists, so values needs an entry for each label. cell()
        // returns finished markup and must not be escaped again.
        for (qsizetype i = 0; i < lines.labels.size(); ++i)
            page += QStringLiteral("<tr><th class=\"text\">%1</th>%2</tr>\n")
                        .arg(esc(lines.labels.at(i)), cell(lines.values.at(i)));
        page += QStringLiteral("</table>\n");
    }

    // The ranking comes first because the counts are derived from it as well as from the result.
    const CutSetRanking ranking = rankCutSets(result, rows);
    const FamilyCounts counts = familyCounts(result, ranking);
    page += QStringLiteral("<h2>%1</h2>\n")
                .arg(result.monotonic ? QStringLiteral("Minimal cut sets") : QStringLiteral("Implicants"));
    // The sentence is put together in pieces and closed by the full stop below, for example: 1200
    // in all, 500 listed; order 1: 3, order 2: 40.
    page += QStringLiteral("<p>%1 in all")
                .arg(esc(counts.known ? counts.total : QStringLiteral("not counted")));
    if (!counts.complete)
        page += QStringLiteral(", %1 listed").arg(esc(count(result.cutSets.size())));
    if (!counts.perOrder.empty()) {
        QStringList perOrder;
        for (const OrderCount &order : counts.perOrder)
            perOrder.append(QStringLiteral("order %1: %2").arg(order.order).arg(order.count));
        page += QStringLiteral("; %1").arg(esc(perOrder.join(QStringLiteral(", "))));
    }
    page += QStringLiteral(".</p>\n");
    if (!ranking.heaviest.empty()) {
        page += paretoChart(ranking);
        page += QStringLiteral("<table class=\"cutsets\">\n")
            + headerRow({QStringLiteral("#"), QStringLiteral("probability"), QStringLiteral("contribution"),
                         QStringLiteral("order"), QStringLiteral("events")},
                        0);
        // i is the rank shown to the reader, while set.set is the index into result.cutSets. The
        // order is the number of entries between that set's begin and end offsets.
        for (std::size_t i = 0; i < ranking.heaviest.size(); ++i) {
            const RankedSet &set = ranking.heaviest[i];
            page += QStringLiteral("<tr>") + cell(QString::number(i + 1)) + cell(probability(set.probability))
                + cell(percent(set.contribution))
                + cell(QString::number(result.cutSets.ends[set.set] - result.cutSets.begin(set.set)))
                + cell(setText(result, set.set), true) + QStringLiteral("</tr>\n");
        }
        page += QStringLiteral("</table>\n");
        // The comparison also guards the subtraction, which is unsigned and would wrap around.
        if (result.cutSets.size() > ranking.heaviest.size())
            page += QStringLiteral("<p class=\"note\">%1 more listed sets not shown.</p>\n")
                        .arg(esc(count(result.cutSets.size() - ranking.heaviest.size())));
    }

    const ImportanceTable importance = importanceTable(result, rows);
    if (importance.events > 0) {
        page += QStringLiteral("<h2>Importance</h2>\n");
        // Pointers avoid copying the vectors, and the order of this list is the order of the
        // charts on the page. A measure with no records gets no chart.
        const std::pair<const char *, const std::vector<ImportanceRecord> *> measures[] = {
            {"Fussell-Vesely", &result.fussellVeselyImportance},
            {"Birnbaum", &result.probabilityImportance},
            {"Criticality", &result.criticalityImportance},
            {"Structural", &result.structuralImportance},
            {"Risk achievement worth", &result.riskAchievementWorth},
            {"Risk reduction worth", &result.riskReductionWorth},
        };
        for (const auto &[title, records] : measures) {
            if (!records->empty())
                page += importanceChart(result, QString::fromLatin1(title), *records);
        }
        page += QStringLiteral("<table class=\"importance\">\n") + headerRow(importanceHeader(importance), 1);
        for (const ImportanceRow &row : importance.rows) {
            // The serial and the description are text; the measures between them are numbers.
            const QStringList cells = importanceCells(result, importance, row);
            page += QStringLiteral("<tr>");
            // First and last cells are text, which matches headerRow with one text column above.
            for (qsizetype c = 0; c < cells.size(); ++c)
                page += cell(cells.at(c), c == 0 || c + 1 == cells.size());
            page += QStringLiteral("</tr>\n");
        }
        page += QStringLiteral("</table>\n");
        if (importance.events > importance.rows.size())
            page += QStringLiteral("<p class=\"note\">%1 more events not shown; ordered by %2.</p>\n")
                        .arg(esc(count(importance.events - importance.rows.size())),
                             importance.byFussellVesely ? QStringLiteral("Fussell-Vesely importance")
                                                        : QStringLiteral("Birnbaum importance"));
    }

    if (model.warningCount > 0) {
        page += QStringLiteral(
                    "<h2>Warnings (%1)</h2>\n<p class=\"note\">What reading the document leniently "
                    "did; the answer is that of the document as read.</p>\n<ul class=\"warnings\">\n")
                    .arg(model.warningCount);
        // Shows at least one warning even with a row limit of 0. The model may hold fewer texts
        // than it counted: with 40 counted, 25 held and a limit of 100, 25 are listed and the note
        // reports 15 more.
        const std::size_t shown = std::min(model.warnings.size(), std::max<std::size_t>(rows, 1));
        for (std::size_t i = 0; i < shown; ++i)
            page += QStringLiteral("<li class=\"warning\">%1</li>\n").arg(esc(model.warnings[i]));
        page += QStringLiteral("</ul>\n");
        if (model.warningCount > shown)
            page += QStringLiteral("<p class=\"note\">%1 more warnings not shown.</p>\n")
                        .arg(esc(count(model.warningCount - shown)));
    }
    if (stats)
        page += QStringLiteral("<p class=\"note\">Timings: %1.</p>\n").arg(esc(timingLine(*stats)));
    page += QStringLiteral("</body>\n</html>\n");
    // UTF-8 has to match the charset declared in the page head.
    out.write(page.toUtf8());
}

// Tests of the model exchange: each construct of the format against its document worked out by hand, the
// errors and refusals, round trips on random trees and models, and the analysis of an imported model.
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QXmlStreamReader>
#include <QtTest>

#include "faulttreeanalyzer.h"
#include "indentedjson.h"
#include "mefreader.h"
#include "mefwriter.h"
#include "reliabilitymath.h"
#include "xmlelementtree.h"

namespace {

// Gives the raw bytes, so an XML file's own encoding reaches the importer untouched. A file that
// cannot be opened ends the whole test program through qFatal instead of failing one test, so
// callers take the result as it comes. That abort also keeps a wrong data directory from showing
// up as a puzzling parse error.
QByteArray readData(const QString &name)
{
    // The directory macro must expand to a quoted string literal: it is joined with the slash at
    // compile time, before QStringLiteral sees it.
    QFile file(QStringLiteral(EXCHANGE_TEST_DATA "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(file.fileName()));
    return file.readAll();
}

MefImport importText(const QByteArray &xml, const MefReadOptions &options = MefReadOptions())
{
    return readMef({MefSource {QString(), xml}}, options);
}

// A model whose top gate passes on the basic event E, defined by `expression`, and whatever else is
// given.
QByteArray eventModel(const QByteArray &expression, const QByteArray &more = QByteArray())
{
    return "<opsa-mef>\n<define-fault-tree name=\"F\">\n"
           "<define-gate name=\"TOP\"><null><basic-event name=\"E\"/></null></define-gate>\n"
           "<define-basic-event name=\"E\">"
        + expression
        + "</define-basic-event>\n"
          "<define-parameter name=\"Lambda\"><float value=\"1e-4\"/></define-parameter>\n"
          "<define-parameter name=\"T\"><int value=\"100\"/></define-parameter>\n"
        + more + "</define-fault-tree>\n</opsa-mef>\n";
}

// The pointer refers into the import's own node list, so the import must be a named object that
// outlives it, not a temporary. Null means that no node has the id, which the commonCause test
// uses to show that a combination of members was not made.
const MefNode *findNode(const MefImport &result, const QString &id)
{
    for (const MefNode &node : result.nodes) {
        if (node.id == id)
            return &node;
    }
    return nullptr;
}

// The probability the analyzer gives a node.
double analysedProbability(FaultTreeAnalyzer *analyzer, const QByteArray &document, const QString &node)
{
    // Both ways to miss the value, a failed analysis and a node that is not listed, end in NaN. A
    // comparison with NaN is false, so near() then fails and the calling test with it, without a
    // separate check. The random document round trip is the exception: it accepts NaN when both
    // sides give it.
    const AnalysisText text = analyzer->analyzeToJson(document, 0);
    if (!text.ok)
        return qQNaN();
    const QJsonArray list
        = QJsonDocument::fromJson(text.json).object().value(QStringLiteral("eventProbabilities")).toArray();
    // Gates are looked up here as well as events: the tests ask for TOP, G or G0 under the same
    // "eventSn" key. The first matching entry wins.
    for (const QJsonValue &entry : list) {
        if (entry.toObject().value(QStringLiteral("eventSn")).toString() == node)
            return entry.toObject().value(QStringLiteral("probability")).toDouble();
    }
    return qQNaN();
}

// The second argument is the expected value and sets the scale. Up to a magnitude of 1 the
// tolerance is absolute, 1e-12 by default, which covers the probabilities; beyond 1 it grows with
// the value, so for 5000 it is 5e-9. NaN on either side gives false.
bool near(double a, double b, double tolerance = 1e-12)
{
    return std::abs(a - b) <= tolerance * std::max(1.0, std::abs(b));
}

// A random formula over a few events, in the format's own connectives, with its truth table.
struct Formula {
    // The order of the enumerators is used twice. xml() takes the tag from an array with the kind
    // as its index, and random() draws a connective from the unbroken run And to Cardinality. A
    // new connective has to go inside that run, with its tag at the same position in the array.
    enum Kind { Event, Constant, And, Or, Not, Xor, Nand, Nor, Iff, Imply, Null, AtLeast, Cardinality };
    Kind kind = Event;
    // The number of the event, which is also its bit in an assignment and the digit in its name:
    // event 2 is written "e2" and is true when bit 2 is set.
    int event = 0;
    bool value = false;
    // The bounds on the number of true arguments. AtLeast uses the lower one, Cardinality uses
    // both, inclusively; random() fills them in for the other connectives too, where nothing reads
    // them.
    int low = 0;
    int high = 0;
    // A vector of the type being defined, which std::vector allows since C++17. The arguments are
    // held by value, so a copy of a formula is a copy of its whole tree.
    std::vector<Formula> args;

    // Works out the formula for one assignment, bit i being the truth of event i. The true
    // arguments are counted first and most connectives are then a comparison of that count with
    // the number of arguments. This is the reference the importer and analyzer are measured
    // against, so it must stay independent of both.
    bool evaluate(unsigned assignment) const
    {
        int truths = 0;
        for (const Formula &arg : args)
            truths += arg.evaluate(assignment);
        const int n = int(args.size());
        switch (kind) {
        case Event:
            // The shift binds tighter than the bitwise and, so this reads as the event's bit moved
            // to place 0 and then masked. For the assignment 6, binary 110, event 0 is false and
            // events 1 and 2 are true.
            return assignment >> event & 1;
        case Constant:
            return value;
        case And:
            return truths == n;
        case Or:
            return truths > 0;
        // Right for the single argument random() gives this connective; over several it would be
        // the same as Nor.
        case Not:
            return truths == 0;
        case Xor:
            // Exclusive or over more than two arguments is taken as parity: three true arguments
            // give true, two give false.
            return truths % 2 == 1;
        case Nand:
            return truths < n;
        case Nor:
            return truths == 0;
        case Iff:
            // Equivalence and implication are worked out from the arguments themselves, not from
            // the count. For implication the positions matter: one true argument out of two gives
            // false when it is the premise and true when it is the conclusion.
            return args[0].evaluate(assignment) == args[1].evaluate(assignment);
        case Imply:
            return !args[0].evaluate(assignment) || args[1].evaluate(assignment);
        case Null:
            return truths == 1;
        case AtLeast:
            return truths >= low;
        case Cardinality:
            return truths >= low && truths <= high;
        }
        // Each enumerator returns inside the switch; this line gives the function a value on the
        // path the compiler still sees after it.
        return false;
    }

    // Writes the formula as the inside of a gate definition, recursively and without line breaks.
    // The event names e0, e1 and so on must be the ones roundTripRandomModels defines, or the
    // import would stop at an undefined event.
    QByteArray xml() const
    {
        // Indexed by the kind. The first two entries are placeholders, since events and constants
        // return before the array is read.
        static const char *const tags[] = {"",    "",    "and",   "or",   "not",     "xor",        "nand",
                                           "nor", "iff", "imply", "null", "atleast", "cardinality"};
        if (kind == Event)
            return "<basic-event name=\"e" + QByteArray::number(event) + "\"/>";
        if (kind == Constant)
            return QByteArray("<constant value=\"") + (value ? "true" : "false") + "\"/>";
        // Holds the tag with its attributes for the start tag. The end tag further down is built
        // from the bare tag again, because attributes have no place there.
        QByteArray open = tags[kind];
        if (kind == AtLeast)
            open += " min=\"" + QByteArray::number(low) + "\"";
        if (kind == Cardinality)
            open += " min=\"" + QByteArray::number(low) + "\" max=\"" + QByteArray::number(high) + "\"";
        QByteArray text = "<" + open + ">";
        for (const Formula &arg : args)
            text += arg.xml();
        return text + "</" + tags[kind] + ">";
    }

    // Draws a formula of limited depth. The parameter has the function's own name and hides it,
    // which is why the recursive call is spelled with the class in front. The same seed gives the
    // same formula, because the draws are made in a fixed order.
    static Formula random(QRandomGenerator *random, int events, int depth)
    {
        Formula formula;
        // A leaf comes when the depth is used up, or else in one case out of four, so the trees
        // vary in shape. One leaf in eight is a constant. The event number and the truth value are
        // both drawn, and the one that does not suit the kind is ignored.
        if (depth == 0 || random->bounded(4) == 0) {
            formula.kind = random->bounded(8) == 0 ? Constant : Event;
            formula.event = random->bounded(events);
            formula.value = random->bounded(2) == 1;
            return formula;
        }
        // And is 2 and Cardinality is 12, so the draw is 0 to 10 and covers the connectives from
        // And through Cardinality, both included.
        formula.kind = Kind(And + random->bounded(Cardinality - And + 1));
        // The number of arguments must suit the connective, as the importer refuses a wrong one: 2
        // to 4 in general, exactly 1 for not and null, exactly 2 for iff and imply, and 1 to 4 for
        // cardinality. These corrections come before the loop that makes the arguments.
        int n = 2 + random->bounded(3);
        if (formula.kind == Not || formula.kind == Null)
            n = 1;
        if (formula.kind == Iff || formula.kind == Imply)
            n = 2;
        if (formula.kind == Cardinality)
            n = 1 + random->bounded(4);
        for (int i = 0; i < n; ++i)
            formula.args.push_back(Formula::random(random, events, depth - 1));
        // For atleast the threshold lies between 1 and n, since a minimum above the number of
        // arguments is refused by the import. For cardinality it may also be 0.
        formula.low = formula.kind == AtLeast ? 1 + random->bounded(n) : random->bounded(n + 1);
        // The upper bound may lie above the number of arguments. With n = 2 and a lower bound of 2
        // it can be 4, and then it excludes nothing; evaluate() and the importer have to agree on
        // that case.
        formula.high = formula.low + random->bounded(n + 1);
        return formula;
    }
};

// A random document of the editor's kind: one root gate over gates and events, labels with markup
// characters, shared events, now and then a distribution.
QJsonObject randomDocument(QRandomGenerator *random)
{
    // Nodes are numbered with the gates first and the events after them, and an edge runs from a
    // lower number to a higher one. That makes a cycle impossible and leaves G0 as the single
    // root. A child may be drawn twice for one gate, so repeated edges occur as well.
    static const char *const gateTypes[] = {"and-gate", "or-gate", "not-gate", "xor-gate", "vote-gate"};
    const int gates = 1 + random->bounded(12);
    const int events = 1 + random->bounded(10);
    QJsonArray nodes;
    QJsonArray edges;
    // Turns a node number into its id. Event ids carry blanks and the characters that XML has to
    // escape; with 3 gates, number 4 becomes "E 1 <&>". Gate ids are plain identifiers, which lets
    // the round trip ask for G0 under the same name after the import.
    const auto id = [&](int i) {
        return i < gates ? QStringLiteral("G%1").arg(i) : QStringLiteral("E %1 <&>").arg(i - gates);
    };
    // Counts the incoming edges of each node, so that the pass below can find those the random
    // draws left without a parent.
    std::vector<int> parents(std::size_t(gates + events), 0);
    for (int g = 0; g < gates; ++g) {
        const QString type = QLatin1String(gateTypes[random->bounded(5)]);
        QJsonObject data {{QStringLiteral("eventDescription"), QStringLiteral("Gate \"%1\" & co").arg(g)}};
        // The threshold is drawn from 0 to 4 without regard to the number of children, so votes
        // that hold whatever happens and votes that cannot be met both come up.
        if (type == QLatin1String("vote-gate"))
            data.insert(QStringLiteral("k"), random->bounded(5));
        nodes.append(QJsonObject {
            {QStringLiteral("id"), id(g)}, {QStringLiteral("type"), type}, {QStringLiteral("data"), data}});
        // Between 0 and 4 children for any kind of gate. This brings in gates without children and
        // negations of several, for which the format has no direct form and the writer must find
        // another one.
        const int children = random->bounded(5);
        for (int c = 0; c < children && g + 1 < gates + events; ++c) {
            // Picks a number above the gate's own. With 3 gates and 2 events, gate 1 draws from 0
            // to 2 and gets node 2, 3 or 4.
            const int child = g + 1 + random->bounded(gates + events - g - 1);
            ++parents[std::size_t(child)];
            edges.append(
                QJsonObject {{QStringLiteral("source"), id(g)}, {QStringLiteral("target"), id(child)}});
        }
    }
    // Gives each node without a parent one, starting at 1 because node 0 is the root. The parent
    // is a gate with a smaller number: node 1 can get G0 alone, and with 3 gates node 4 gets one
    // of G0 to G2. Without this pass the model would have several tops and the import would ask
    // for one to be named.
    for (int i = 1; i < gates + events; ++i) {
        if (parents[std::size_t(i)] == 0)
            edges.append(QJsonObject {{QStringLiteral("source"), id(random->bounded(qMin(i, gates)))},
                                      {QStringLiteral("target"), id(i)}});
    }
    // Nodes that share an eventSn are one event, with one kind and one probability.
    std::vector<QJsonObject> serials;
    // The data is made per serial first and handed out to nodes afterwards, so that two nodes with
    // one eventSn cannot contradict each other.
    for (int e = 0; e < events; ++e) {
        const bool house = random->bounded(5) == 0;
        // A house event is exactly 0 or 1; a basic event stays below 0.2, which keeps the upper
        // end of its distribution below 0.3 and so inside the range of a probability.
        const double p = house ? random->bounded(2) : random->generateDouble() * 0.2;
        QJsonObject data {
            {QStringLiteral("eventSn"), QStringLiteral("e%1").arg(e)},
            {QStringLiteral("unavailability"), p},
            {QStringLiteral("type"), house ? QStringLiteral("house-event") : QStringLiteral("basic-event")}};
        // The bounds lie evenly around p, so the mean of the distribution is the event's
        // probability: for p = 0.1 they are 0.05 and 0.15. A distribution whose mean differed from
        // the point value would not describe the same event.
        if (!house && random->bounded(3) == 0)
            data.insert(QStringLiteral("distribution"), Reliability::uniform(p / 2, p * 1.5));
        serials.push_back(data);
    }
    for (int e = 0; e < events; ++e) {
        // Drawn with repetition, so some serials are shared by several nodes and others are not
        // used at all.
        QJsonObject data = serials[std::size_t(random->bounded(events))];
        // The kind was kept in the data to travel with the serial; take() removes it there,
        // because in the document it belongs to the node itself.
        const QString type = data.take(QStringLiteral("type")).toString();
        // The text differs between nodes even where the serial is the same, and its last letter is
        // outside ASCII, so labels are tested for their encoding too.
        data.insert(QStringLiteral("eventDescription"), QStringLiteral("Ereignis %1 é").arg(e));
        nodes.append(QJsonObject {{QStringLiteral("id"), id(gates + e)},
                                  {QStringLiteral("type"), type},
                                  {QStringLiteral("data"), data}});
    }
    return QJsonObject {{QStringLiteral("nodes"), nodes}, {QStringLiteral("edges"), edges}};
}

// The minimal cut sets the analyzer gives, each as its events in order joined by blanks, in its order.
QStringList cutSets(FaultTreeAnalyzer *analyzer, const QByteArray &document)
{
    // A failed analysis comes back as a single entry starting with "error: ", so a comparison with
    // the expected sets fails and shows the message. An empty cut set becomes an empty string: a
    // top that holds regardless gives a list with one empty string, and a top that cannot hold
    // gives an empty list.
    const AnalysisText text = analyzer->analyzeToJson(document, 0);
    if (!text.ok)
        return {QStringLiteral("error: ") + text.error};
    QStringList sets;
    const QJsonArray list
        = QJsonDocument::fromJson(text.json).object().value(QStringLiteral("minimalCutSets")).toArray();
    for (const QJsonValue &set : list) {
        QStringList events;
        // Accepts both forms of an event in a cut set, a plain string or an object that carries
        // its eventSn.
        for (const QJsonValue &event : set.toArray())
            events.append(event.isString() ? event.toString()
                                           : event.toObject().value(QStringLiteral("eventSn")).toString());
        // Events are put in order within a set, so "B A" and "A B" read alike. The sets themselves
        // stay in the analyzer's order, and callers that do not test that order sort the result.
        events.sort();
        sets.append(events.join(QLatin1Char(' ')));
    }
    return sets;
}

// Whether the name is an identifier of the format: an XML name without '.' or ':' whose hyphens stand
// only between other characters.
bool isIdentifier(const QString &name)
{
    // A name begins with a letter or an underscore, and a hyphen must have a character other than
    // a hyphen on both sides. So "Δp", "a_b" and "p-q" pass, while "1st", "-p", "p-", "p--q" and
    // the empty name do not. The pattern is static because grammarError asks for it at many
    // elements.
    static const QRegularExpression pattern(
        QStringLiteral("^[\\p{L}_][\\p{L}\\p{Nd}_]*(-[\\p{L}\\p{Nd}_]+)*$"));
    return pattern.match(name).hasMatch();
}

// The model checked against the part of the format's grammar a writer uses: where each definition
// stands, one formula per gate with its connectives' arities, identifiers for names and references to
// names defined with their kind. Empty when it holds, else what breaks it.
QString grammarError(const QByteArray &xml)
{
    // Reads the model in one pass with a stack and stops at the first breach. What an element may
    // stand in is checked at its start tag and how many arguments it got at its end tag.
    // References are collected on the way and compared with the definitions after the loop, since
    // a gate may be used before it is defined.
    QXmlStreamReader reader(xml);
    // The elements open at this moment and, in the same order, how many children each has had. The
    // two grow and shrink together; a push or pop on one alone would count children for the wrong
    // element. Labels and attributes are not counted.
    std::vector<QString> open;
    std::vector<int> contents;
    // Maps a name to the tag that defined it. Gates and events share this one table, so a gate and
    // an event of the same name count as defined twice.
    QHash<QString, QString> defined;
    std::vector<std::pair<QString, QString>> references;
    // These are the connectives the writer may use, not those the format knows. A model with nand,
    // iff or cardinality would be reported here although the importer reads it.
    static const QSet<QString> connectives {"and", "or", "xor", "not", "null", "atleast"};
    static const QSet<QString> expressions {
        "float",         "uniform-deviate", "normal-deviate", "lognormal-deviate",
        "gamma-deviate", "beta-deviate",    "histogram",      "bin"};
    // From the element that refers to something to the element that has to define it. Its keys
    // also tell which elements are references.
    static const QHash<QString, QString> kinds {{"gate", "define-gate"},
                                                {"basic-event", "define-basic-event"},
                                                {"house-event", "define-house-event"}};
    // The loop ends at the end of the document and also at a syntax error, so the error is looked
    // at after it. Both cases make atEnd() true.
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        // The element is finished and its count is final. The stacks cannot be empty here, because
        // the reader reports an end tag for an element it has opened, and a mismatched one is an
        // error instead.
        if (token == QXmlStreamReader::EndElement) {
            const QString tag = open.back();
            const int n = contents.back();
            open.pop_back();
            contents.pop_back();
            if ((tag == QLatin1String("define-gate") || tag == QLatin1String("not")
                 || tag == QLatin1String("null"))
                && n != 1)
                return tag + QStringLiteral(" with %1 arguments").arg(n);
            // A connective over several arguments needs at least two of them. This is why the
            // writer turns a gate with one child into null.
            if ((tag == QLatin1String("and") || tag == QLatin1String("or") || tag == QLatin1String("xor")
                 || tag == QLatin1String("atleast"))
                && n < 2)
                return tag + QStringLiteral(" with %1 arguments").arg(n);
            // The remaining definitions hold one value at most. None at all is allowed: an event
            // may be defined without a value.
            if (tag.startsWith(QLatin1String("define-")) && tag != QLatin1String("define-gate")
                && tag != QLatin1String("define-fault-tree") && n > 1)
                return tag + QStringLiteral(" with %1 values").arg(n);
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        const QString tag = reader.name().toString();
        const QString parent = open.empty() ? QString() : open.back();
        const QString name = reader.attributes().value(QStringLiteral("name")).toString();
        // Whether the element may stand where it does depends on its parent alone. The last branch
        // covers expressions inside expressions. A parent in none of the branches, such as a label
        // or a constant, allows no element within it, because it is not in the set of expressions.
        bool allowed = false;
        if (parent.isEmpty())
            allowed = tag == QLatin1String("opsa-mef");
        else if (parent == QLatin1String("opsa-mef"))
            allowed = tag == QLatin1String("define-fault-tree") || tag == QLatin1String("model-data");
        else if (parent == QLatin1String("define-fault-tree"))
            allowed = tag == QLatin1String("define-gate");
        else if (parent == QLatin1String("model-data"))
            allowed
                = tag == QLatin1String("define-basic-event") || tag == QLatin1String("define-house-event");
        else if (parent == QLatin1String("attributes"))
            allowed = tag == QLatin1String("attribute") && isIdentifier(name);
        else if (parent == QLatin1String("define-gate") || connectives.contains(parent))
            allowed = connectives.contains(tag) || kinds.contains(tag) || tag == QLatin1String("constant");
        else if (parent == QLatin1String("define-basic-event"))
            allowed = expressions.contains(tag);
        else if (parent == QLatin1String("define-house-event"))
            allowed = tag == QLatin1String("constant");
        else
            allowed = expressions.contains(parent) && expressions.contains(tag);
        // Both have to come before the content of a definition, so a count above zero in the
        // parent is a breach. At the root the parent's name is empty and the first test already
        // returns, before the empty stack would be read.
        if (tag == QLatin1String("label") || tag == QLatin1String("attributes")) {
            if (!parent.startsWith(QLatin1String("define-")) || contents.back() > 0)
                return tag + QStringLiteral(" in ") + parent;
            allowed = true;
        } else if (!contents.empty()) {
            // Counts the element for its parent. This must happen before the element's own entry
            // is pushed further down, or it would be counted as its own child.
            ++contents.back();
        }
        if (!allowed)
            return QStringLiteral("<%1> in <%2>").arg(tag, parent);
        if (tag.startsWith(QLatin1String("define-"))) {
            if (!isIdentifier(name))
                return QStringLiteral("<%1 name=\"%2\">: not an identifier").arg(tag, name);
            // Fault trees are left out of the table, so a tree may have the name of a gate or an
            // event inside it.
            if (tag != QLatin1String("define-fault-tree") && defined.contains(name))
                return QStringLiteral("\"%1\" defined twice").arg(name);
            if (tag != QLatin1String("define-fault-tree"))
                defined.insert(name, tag);
        }
        // Kept with the defining tag it needs. The lookup waits until the whole model has been
        // read.
        if (kinds.contains(tag)) {
            if (!isIdentifier(name))
                return QStringLiteral("<%1 name=\"%2\">: not an identifier").arg(tag, name);
            references.emplace_back(name, kinds.value(tag));
        }
        if (tag == QLatin1String("constant")) {
            const QString value = reader.attributes().value(QStringLiteral("value")).toString();
            if (value != QLatin1String("true") && value != QLatin1String("false"))
                return QStringLiteral("constant %1").arg(value);
        }
        // A missing or unreadable minimum converts to 0 and is therefore reported together with a
        // minimum below 1.
        if (tag == QLatin1String("atleast") && reader.attributes().value(QStringLiteral("min")).toInt() < 1)
            return QStringLiteral("atleast without a positive min");
        if (tag == QLatin1String("float")) {
            bool ok = false;
            const double value = reader.attributes().value(QStringLiteral("value")).toDouble(&ok);
            // An infinity or NaN is no value for the format, whatever the conversion says about
            // the text.
            if (!std::isfinite(value))
                ok = false;
            if (!ok)
                return QStringLiteral("a float without a number");
        }
        open.push_back(tag);
        contents.push_back(0);
    }
    // Comes before the references are checked: after a syntax error the table of definitions is
    // incomplete, and a missing name would hide the true cause.
    if (reader.hasError())
        return reader.errorString();
    for (const auto &[name, kind] : references) {
        // A name that is not in the table gives an empty string, which matches no kind, so
        // undefined names and names defined as another kind end in the same message.
        if (defined.value(name) != kind)
            return QStringLiteral("\"%1\" is not defined by <%2>").arg(name, kind);
    }
    return QString();
}

// The byte form in which documents are handed to the writer and the analyzer, without indentation.
QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The lines between the line that holds `open` and the next `close`, less the indent of the first.
QList<QByteArray> linesWithin(const QByteArray &xml, const QByteArray &open, const QByteArray &close)
{
    // Cuts the text from the first occurrence of the opening marker to the next closing one. The
    // two must stand on different lines, because the line of the opening marker and the indent
    // before the closing one are both dropped. Markers that are not found, or nothing between
    // them, give an empty list, so a caller comparing two results has to make sure that they are
    // not both empty.
    const qsizetype start = xml.indexOf(open);
    const qsizetype end = xml.indexOf(close, start);
    if (start < 0 || end < 0)
        return {};
    QList<QByteArray> lines = xml.mid(start, end - start).split('\n');
    lines.removeFirst();
    lines.removeLast();
    if (lines.isEmpty())
        return {};
    // The blanks in front of the first line are taken off each line, so deeper lines keep their
    // relative indent. That lets blocks from different depths be compared, such as an event's
    // deviate and a parameter's.
    const qsizetype indent = lines.first().size() - lines.first().trimmed().size();
    for (QByteArray &line : lines)
        line = line.mid(indent);
    return lines;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, with initTestCase before the
// tests and cleanupTestCase after them. A test with a companion ending in _data runs once for each
// row the companion adds. The state shared between tests is the analyzer.
class TestMefExchange : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void constructs_data();
    void constructs();
    void constants_data();
    void constants();
    void houseEventSwitchesTree_data();
    void houseEventSwitchesTree();
    void paddedNames();
    void severalFiles();
    void substitutions_data();
    void substitutions();
    void includes_data();
    void includes();
    void topGate();
    void expressions_data();
    void expressions();
    void longParameterChain();
    void unusedElements();
    void deviates_data();
    void deviates();
    void commonCause_data();
    void commonCause();
    void commonCauseAnalysis();
    void invalidModels_data();
    void invalidModels();
    void xmlLimits();
    void tokenLimit_data();
    void tokenLimit();
    void analysisTwin();
    void roundTripRandomDocuments();
    void roundTripRandomModels();
    void writer_data();
    void writer();
    void writerNames();
    void writerRefuses_data();
    void writerRefuses();
    void writerKeepsTheCheckedMean();
    void indentedJson_data();
    void indentedJson();
    void indentedNumber_data();
    void indentedNumber();
    void largeModelRoundTrip();
    void conversionsStopOnTheFlag();
    void commandLine_data();
    void commandLine();

private:
    // Made once and used by the tests in turn, so an analysis must leave nothing behind that
    // changes a later one. The comparisons of whole analysis texts, as in analysisTwin and
    // commandLine, depend on that.
    std::unique_ptr<FaultTreeAnalyzer> analyzer;
};

void TestMefExchange::initTestCase()
{
    // The engine reports every analysis on the debug log; hundreds of them here say nothing.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    analyzer = std::make_unique<FaultTreeAnalyzer>();
}

void TestMefExchange::cleanupTestCase()
{
    analyzer.reset();
}

void TestMefExchange::constructs_data()
{
    // The name without its ending: the test reads the XML file and the expected JSON file of the
    // same name.
    QTest::addColumn<QString>("model");
    QTest::newRow("and, or, not, xor, atleast, nested formulas") << QStringLiteral("gates");
    QTest::newRow("nand, nor, iff, imply, null, cardinality, constant") << QStringLiteral("derived");
    QTest::newRow("public and private elements, paths, untyped references") << QStringLiteral("scoping");
}

void TestMefExchange::constructs()
{
    QFETCH(QString, model);
    // House events as the switches they are in the editor, as these documents were worked out.
    MefReadOptions options;
    options.houseEventsAsEvents = true;
    const MefImport result = importText(readData(model + QStringLiteral(".xml")), options);
    QVERIFY2(result.ok, qPrintable(result.error));
    // These models use everything they define, so even a warning that an element was left out
    // counts as a failure.
    QCOMPARE(result.warnings.size(), 0);
    const QJsonObject expected = QJsonDocument::fromJson(readData(model + QStringLiteral(".json"))).object();
    // Text that does not parse gives an empty object, and this check makes that the visible cause
    // of the failure instead of a mismatch in the nodes.
    QVERIFY(!expected.isEmpty());
    // Nodes and edges are compared in order and with their data. Other members of the document,
    // such as its parameters, have no part in this test.
    QCOMPARE(result.document().value(QStringLiteral("nodes")), expected.value(QStringLiteral("nodes")));
    QCOMPARE(result.document().value(QStringLiteral("edges")), expected.value(QStringLiteral("edges")));
}

void TestMefExchange::constants_data()
{
    // The formula of the top gate. A row with "error" as its cut sets has the probability compared
    // but not the sets.
    QTest::addColumn<QByteArray>("formula");
    // The cut sets of the top, sorted, and the house events the warnings name.
    QTest::addColumn<QStringList>("sets");
    QTest::addColumn<QStringList>("folded");

    const QByteArray on = "<house-event name=\"On\"/>";
    const QByteArray off = "<house-event name=\"Off\"/>";
    const QByteArray a = "<basic-event name=\"A\"/>";
    const QByteArray b = "<basic-event name=\"B\"/>";
    const QByteArray c = "<basic-event name=\"C\"/>";
    const QStringList both {"On", "Off"};
    // With On true, "On and A and B" is the same as "A and B", which leaves one cut set with two
    // events.
    QTest::newRow("and: true drops out")
        << "<and>" + on + a + b + "</and>" << QStringList {"A B"} << QStringList {"On"};
    // The false input makes the inner gate false, which then drops out of the outer or. The
    // wrapping is needed so that the folding of a false gate shows in the cut set left over, B.
    QTest::newRow("and: false makes it false")
        << "<or><and>" + off + a + "</and>" + b + "</or>" << QStringList {"B"} << QStringList {"Off"};
    QTest::newRow("or: true makes it true")
        << "<and><or>" + on + a + "</or>" + b + "</and>" << QStringList {"B"} << QStringList {"On"};
    QTest::newRow("or: false drops out")
        << "<or>" + off + a + b + "</or>" << QStringList {"A", "B"} << QStringList {"Off"};
    QTest::newRow("not") << "<and><not>" + off + "</not>" + a + "</and>" << QStringList {"A"}
                         << QStringList {"Off"};
    // With one input fixed to true, the exclusive or is the negation of A, so the top has the
    // probability 1 - 0.1 = 0.9. Such a top is not compared by its cut sets.
    QTest::newRow("xor: true turns the parity")
        << "<xor>" + on + a + "</xor>" << QStringList {"error"} << QStringList {"On"};
    QTest::newRow("nand with a false input is true")
        << "<and><nand>" + off + a + "</nand>" + b + "</and>" << QStringList {"B"} << QStringList {"Off"};
    QTest::newRow("nor with a true input is false")
        << "<or><nor>" + on + a + "</nor>" + b + "</or>" << QStringList {"B"} << QStringList {"On"};
    // One of the two required failures is already there, so one of A and B is enough and each is a
    // cut set by itself. With Off in the place of On the threshold stays at 2, as the next row
    // shows with its three pairs.
    QTest::newRow("atleast: a true input lowers the threshold")
        << "<atleast min=\"2\">" + on + a + b + "</atleast>" << QStringList {"A", "B"} << QStringList {"On"};
    QTest::newRow("atleast: a false input drops out")
        << "<atleast min=\"2\">" + off + a + b + c + "</atleast>" << QStringList {"A B", "A C", "B C"}
        << QStringList {"Off"};
    // Without the false input, 3 of 2 events would have to fail. The gate is false and C alone is
    // left of the or.
    QTest::newRow("atleast that can no longer be met")
        << "<or><atleast min=\"3\">" + off + a + b + "</atleast>" + c + "</or>" << QStringList {"C"}
        << QStringList {"Off"};
    QTest::newRow("imply with a false premise")
        << "<and><imply>" + off + a + "</imply>" + b + "</and>" << QStringList {"B"} << QStringList {"Off"};
    // On counts as one true input and Off as none, so the count runs from 1 with neither A nor B
    // to 3 with both. It stays within the bounds in each of the cases, and the probability to
    // compare is 1.
    QTest::newRow("cardinality") << "<cardinality min=\"1\" max=\"3\">" + on + off + a + b + "</cardinality>"
                                 << QStringList {"error"} << both;
    QTest::newRow("iff with a true input")
        << "<and><iff>" + on + a + "</iff>" + b + "</and>" << QStringList {"A B"} << QStringList {"On"};
    // Plain constants fold in the same way, but there is no house event to name, so no such
    // warning is expected.
    QTest::newRow("constants in a formula")
        << "<or><and><constant value=\"true\"/>" + a + "</and><constant value=\"false\"/>" + b + "</or>"
        << QStringList {"A", "B"} << QStringList {};
    // The house event is not defined anywhere in the model. It reads as false without an error,
    // unlike a basic event or a gate, and no folding is reported for it.
    QTest::newRow("a house event nobody defines is false")
        << "<or><house-event name=\"Nobody\"/>" + a + "</or>" << QStringList {"A"} << QStringList {};
    // A top that holds with no event at all has one cut set, the empty one. The row below is the
    // opposite case: a top that cannot hold has no cut set, which is an empty list and not a list
    // with an empty string.
    QTest::newRow("a top that is always true")
        << "<or>" + on + a + "</or>" << QStringList {""} << QStringList {"On"};
    QTest::newRow("a top that is never true")
        << "<and>" + off + a + "</and>" << QStringList {} << QStringList {"Off"};
}

void TestMefExchange::constants()
{
    QFETCH(QByteArray, formula);
    QFETCH(QStringList, sets);
    QFETCH(QStringList, folded);
    // On is set to true explicitly, while Off has no value and so gets the default, false. A, B
    // and C are defined with 0.1 whether the formula uses them or not; the warnings about unused
    // events this causes are filtered out below.
    QByteArray model = "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\">" + formula
        + "</define-gate></define-fault-tree><model-data>"
          "<define-house-event name=\"On\"><constant value=\"true\"/></define-house-event>"
          "<define-house-event name=\"Off\"/>";
    for (const char *name : {"A", "B", "C"})
        model += QByteArray("<define-basic-event name=\"") + name
            + "\"><float value=\"0.1\"/></define-basic-event>";
    model += "</model-data></opsa-mef>";
    const MefImport result = importText(model);
    QVERIFY2(result.ok, qPrintable(result.error));
    // In the default reading a house event is a constant, so no node of that kind may be left in
    // the result.
    for (const MefNode &node : result.nodes)
        QVERIFY2(node.type != QLatin1String("house-event"), qPrintable(node.id));
    QStringList named;
    for (const MefWarning &warning : result.warnings) {
        // Picks the warnings about folding by their ending and takes the name from between the
        // first pair of quotes. Other warnings, such as those about an unused event or a constant
        // top, are passed over.
        if (warning.message.endsWith(QLatin1String(", folded into the gates that use it")))
            named.append(warning.message.section(QLatin1Char('"'), 1, 1));
    }
    named.sort();
    QStringList expectedNames = folded;
    expectedNames.sort();
    QCOMPARE(named, expectedNames);

    // The same probability as the switches give, kept as events.
    MefReadOptions asEvents;
    asEvents.houseEventsAsEvents = true;
    const MefImport switches = importText(model, asEvents);
    QVERIFY2(switches.ok, qPrintable(switches.error));
    const double expected
        = analysedProbability(analyzer.get(), switches.json(0, false), QStringLiteral("TOP"));
    // The folded and the unfolded model must agree in the probability. This check also holds for
    // the rows whose cut sets are not compared.
    QVERIFY(
        near(analysedProbability(analyzer.get(), result.json(0, false), QStringLiteral("TOP")), expected));
    // The rest compares cut sets and the shape of a constant top, which these rows do not state.
    if (sets == QStringList {"error"})
        return;
    QStringList actual = cutSets(analyzer.get(), result.json(0, false));
    // The expected sets are written in sorted order, so the order the analyzer gives them plays no
    // part.
    actual.sort();
    QCOMPARE(actual, sets);
    const bool constant = sets.isEmpty() || sets == QStringList {QString()};
    // Checks both directions: a constant top keeps no children and is the single node, and a top
    // that is not constant has more nodes than itself.
    QCOMPARE(result.nodes.size() == 1, constant);
    if (constant)
        QVERIFY(result.warnings.last().message.startsWith(QLatin1String("the top gate \"TOP\" is always")));
}

void TestMefExchange::houseEventSwitchesTree_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("sets");
    // With h1 true, G2 is false and the top is (e1 or e3) and (e3 or e4). That is e3 alone, or e1
    // together with e4.
    QTest::newRow("h1 true") << QByteArray("<constant value=\"true\"/>") << QStringList {"e1 e4", "e3"};
    // Without a value h1 is false, which makes G1 false. What is left is e2 and (e3 or e4), hence
    // two pairs, both with e2.
    QTest::newRow("h1 false, the default") << QByteArray() << QStringList {"e2 e3", "e2 e4"};
}

void TestMefExchange::houseEventSwitchesTree()
{
    // TOP = G1 or G2, G1 = h1 and G3 and G4, G2 = not h1 and e2 and G4, G3 = e1 or e3, G4 = e3 or e4: the
    // house event picks one of the two halves.
    QFETCH(QByteArray, value);
    QFETCH(QStringList, sets);
    QByteArray model
        = "<opsa-mef><define-fault-tree name=\"F\">"
          "<define-gate name=\"TOP\"><or><gate name=\"G1\"/><gate name=\"G2\"/></or></define-gate>"
          "<define-gate name=\"G1\"><and><house-event name=\"h1\"/><gate name=\"G3\"/>"
          "<gate name=\"G4\"/></and></define-gate>"
          "<define-gate name=\"G2\"><and><not><house-event name=\"h1\"/></not>"
          "<basic-event name=\"e2\"/><gate name=\"G4\"/></and></define-gate>"
          "<define-gate name=\"G3\"><or><basic-event name=\"e1\"/><basic-event name=\"e3\"/></or>"
          "</define-gate>"
          "<define-gate name=\"G4\"><or><basic-event name=\"e3\"/><basic-event name=\"e4\"/></or>"
          "</define-gate>"
          "<define-house-event name=\"h1\">"
        + value + "</define-house-event>";
    // The values do not matter for this test, but an event without a definition would stop the
    // import.
    for (const char *name : {"e1", "e2", "e3", "e4"})
        model += QByteArray("<define-basic-event name=\"") + name
            + "\"><float value=\"0.1\"/></define-basic-event>";
    model += "</define-fault-tree></opsa-mef>";
    const MefImport result = importText(model);
    QVERIFY2(result.ok, qPrintable(result.error));
    QStringList actual = cutSets(analyzer.get(), result.json(0, false));
    actual.sort();
    QCOMPARE(actual, sets);
}

void TestMefExchange::paddedNames()
{
    // Names, roles and kinds are tokens: the blanks around them are no part of them.
    const MefImport result = importText(
        "<opsa-mef><define-fault-tree name=\" F \"><define-gate name=\" TOP \"><or>"
        "<event name=\"ValveOne \" type=\" basic-event\"/><basic-event name=\"\tF.Two\"/></or></define-gate>"
        "<define-basic-event name=\" ValveOne \" role=\" public \"><float "
        "value=\"0.1\"/></define-basic-event>"
        "<define-basic-event name=\"Two\" role=\"private\"><float value=\"0.2\"/></define-basic-event>"
        "</define-fault-tree></opsa-mef>");
    QVERIFY2(result.ok, qPrintable(result.error));
    QStringList ids;
    for (const MefNode &node : result.nodes)
        ids.append(node.id);
    // The event ValveOne is found although its definition and its reference are padded in
    // different ways. The private event Two is reached, and named in the result, by its path
    // through the fault tree, which works only if the blanks around the tree's own name are gone
    // too.
    QCOMPARE(ids, QStringList({"TOP", "ValveOne", "F.Two"}));
}

void TestMefExchange::severalFiles()
{
    const MefSource tree {QStringLiteral("split-tree.xml"), readData(QStringLiteral("split-tree.xml"))};
    const MefSource data {QStringLiteral("split-data.xml"), readData(QStringLiteral("split-data.xml"))};
    // The order in which the files are given must not matter: neither the order of the nodes nor
    // the warning may change with it.
    for (const QList<MefSource> &sources : {QList<MefSource> {tree, data}, QList<MefSource> {data, tree}}) {
        const MefImport result = readMef(sources);
        QVERIFY2(result.ok, qPrintable(result.error));
        QStringList ids;
        for (const MefNode &node : result.nodes)
            ids.append(node.id);
        QCOMPARE(ids, QStringList({"TOP", "G1", "E1", "E2", "E3"}));
        // 1 - exp(-lambda t) with the rate of the parameter and the default mission time.
        QCOMPARE(findNode(result, QStringLiteral("E1"))->probability, -std::expm1(-1.2e-5 * 8760));
        // With 1.2e-5 per hour over 8760 hours the exponent is 0.10512 and the probability above
        // is about 0.0998. The label has to arrive as well, whichever file is read first.
        QCOMPARE(findNode(result, QStringLiteral("E1"))->label, QStringLiteral("Pump A fails"));
        QCOMPARE(findNode(result, QStringLiteral("E3"))->probability, 0.01);
        // The spare is defined on line 26 of the data file and used nowhere.
        QCOMPARE(result.warnings.size(), 1);
        // With several sources a warning has to name the file as well as the line, since the line
        // alone would fit either of them.
        QCOMPARE(result.warnings.at(0).file, QStringLiteral("split-data.xml"));
        QCOMPARE(result.warnings.at(0).line, 26);
        QVERIFY(result.warnings.at(0).message.contains(QLatin1String("\"Spare\" is not under the top gate")));
        // The second argument of json() puts the warnings into the document, as a list of objects
        // with file, line and message.
        QCOMPARE(QJsonDocument::fromJson(result.json(0, true)).object().value(QStringLiteral("warnings")),
                 QJsonValue(
                     QJsonArray {QJsonObject {{QStringLiteral("file"), QStringLiteral("split-data.xml")},
                                              {QStringLiteral("line"), 26},
                                              {QStringLiteral("message"), result.warnings.at(0).message}}}));
    }

    // The tree refers to events that the other file defines, so it is no model by itself. Start
    // and end of the message are compared separately, which leaves the column open.
    const MefImport alone = readMef({tree});
    QVERIFY(!alone.ok);
    QVERIFY2(alone.error.startsWith(QLatin1String("Invalid model: split-tree.xml, line 9, column ")),
             qPrintable(alone.error));
    QVERIFY2(alone.error.endsWith(QLatin1String(": undefined basic event \"E3\"")), qPrintable(alone.error));
}

void TestMefExchange::substitutions_data()
{
    // The model's top gate formula, its substitutions (at model level after the fault tree), and the top
    // probability, or the error's end.
    QTest::addColumn<QByteArray>("formula");
    // Markup placed after the fault tree, so one row can wrap its substitution in other elements.
    // In the columns after it, a negative probability asks for the brute-force comparison, and a
    // non-empty error makes the row a refusal whose probability is not read.
    QTest::addColumn<QByteArray>("substitutions");
    QTest::addColumn<double>("probability");
    QTest::addColumn<QString>("error");

    const auto be = [](const char *name) { return QByteArray("<basic-event name=\"") + name + "\"/>"; };
    // The hypothesis is "A and B", written as 2 out of 2, and the target is false. The
    // substitution therefore removes the cases in which both fail.
    const QByteArray deleteTerm
        = "<define-substitution name=\"one-in-maintenance\" type=\"delete-terms\"><hypothesis>"
          "<atleast min=\"2\">"
        + be("A") + be("B")
        + "</atleast></hypothesis><target>"
          "<constant value=\"false\"/></target></define-substitution>";
    // By itself this has the probability 0.02 + 0.01 - 0.0002 = 0.0298, from A = 0.1, B = 0.2 and
    // C = 0.01. The row whose substitution has no effect expects exactly that.
    const QByteArray abOrC = "<or><and>" + be("A") + be("B") + "</and>" + be("C") + "</or>";
    // P(TOP and not (A and B)) = P(C) (1 - P(A) P(B)).
    QTest::newRow("delete term") << abOrC << deleteTerm << 0.01 * 0.98 << QString();
    // TOP and (not (V and P) or R): V P R or X without V P.
    const QByteArray recovery
        = "<define-substitution name=\"mitigation\" type=\"recovery-rule\"><hypothesis><and>" + be("V")
        + be("P") + "</and></hypothesis><target>" + be("R") + "</target></define-substitution>";
    // V, P and R together have 0.01 * 0.1 * 0.1 = 1e-4, and X adds 1e-4 in the cases where V and P
    // do not both hold. The two parts exclude each other, so they are simply added up.
    QTest::newRow("recovery rule") << "<or><and>" + be("V") + be("P") + "</and>" + be("X") + "</or>"
                                   << recovery << 0.01 * 0.1 * 0.1 + 1e-4 * (1 - 0.01 * 0.1) << QString();
    // The negative number is a mark for the test to work the value out itself, because two
    // constraints on shared events do not fit a short closed form.
    QTest::newRow("both") << "<or><and>" + be("V") + be("P") + "</and>" + abOrC + "</or>"
                          << deleteTerm + recovery << -1.0 << QString();
    // Whatever the hypothesis, it implies a target of true, so the constraint holds and nothing
    // changes. The substitution also has no type, which must not be an error.
    QTest::newRow("a target of true has no effect")
        << abOrC
        << QByteArray("<define-substitution name=\"none\"><hypothesis>" + be("A")
                      + "</hypothesis><target><constant value=\"true\"/></target></define-substitution>")
        << 0.02 + 0.01 - 0.02 * 0.01 << QString();
    QTest::newRow("an exchange event")
        << abOrC
        << QByteArray("<define-substitution name=\"magnitude\" type=\"exchange-event\"><hypothesis><and>"
                      + be("A") + be("B") + "</and></hypothesis><source>" + be("B") + "</source><target>"
                      + be("C") + "</target></define-substitution>")
        << 0.0
        << "substitution \"magnitude\" takes events out of cut sets (its <source>), which no fault-tree "
           "document "
           "can express; the model is refused rather than read as another";
    // The same substitution that works at model level is refused here, so it is the place and not
    // the content that is at fault.
    QTest::newRow("in model data")
        << abOrC << "<model-data>" + deleteTerm + "</model-data>" << 0.0
        << "<define-substitution> in <model-data>: a substitution stands at model level, "
           "in a fault tree or in a component";
}

void TestMefExchange::substitutions()
{
    QFETCH(QByteArray, formula);
    QFETCH(QByteArray, substitutions);
    QFETCH(double, probability);
    QFETCH(QString, error);
    QByteArray model = "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\">" + formula
        + "</define-gate></define-fault-tree>" + substitutions + "<model-data>";
    // The position of an event in this list is its bit in the brute-force loop below: A is 0, B 1,
    // C 2, V 3, P 4, X 5 and R 6. Reordering the list would break the loop without an error from
    // the compiler.
    const QList<std::pair<const char *, double>> events {{"A", 0.1}, {"B", 0.2},  {"C", 0.01}, {"V", 0.01},
                                                         {"P", 0.1}, {"X", 1e-4}, {"R", 0.1}};
    for (const auto &[name, p] : events)
        model += QByteArray("<define-basic-event name=\"") + name + "\"><float value=\""
            + QByteArray::number(p) + "\"/></define-basic-event>";
    model += "</model-data></opsa-mef>";
    const MefImport result = importText(model);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        QVERIFY2(result.error.endsWith(error), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    // The constraints change what the top means, but the first node has to keep the name of the
    // model's top gate, since results are looked up by it.
    QCOMPARE(result.nodes.first().id, QStringLiteral("TOP"));
    const double actual = analysedProbability(analyzer.get(), result.json(0, false), QStringLiteral("TOP"));
    if (probability >= 0) {
        QVERIFY2(near(actual, probability), qPrintable(QString::number(actual, 'g', 17)));
        return;
    }
    // Both constraints at once, by brute force over the seven events.
    double expected = 0;
    // Seven events have 2^7 = 128 combinations of failed and working. The weights of those in
    // which the constrained top holds are added up.
    for (unsigned world = 0; world < 128; ++world) {
        const auto on = [&](int i) { return (world >> i & 1) != 0; };
        // X is left out here because the formula of this row does not use it. It still takes part
        // in the weights, where its two states add up to 1.
        const bool a = on(0), b = on(1), c = on(2), v = on(3), p = on(4), r = on(6);
        // The top formula, then not both A and B, then R whenever V and P hold. The sum comes to
        // 0.98 * (0.001 * 0.1 + 0.999 * 0.01) = 0.0098882.
        if (!(((v && p) || (a && b) || c) && !(a && b) && (!(v && p) || r)))
            continue;
        double w = 1;
        // The events are independent, so the weight of a combination is the product of p for those
        // that fail and 1 - p for those that do not.
        for (int i = 0; i < 7; ++i)
            w *= on(i) ? events.at(i).second : 1 - events.at(i).second;
        expected += w;
    }
    QVERIFY2(near(actual, expected), qPrintable(QString::number(actual, 'g', 17)));
}

void TestMefExchange::includes_data()
{
    // The files given, as "name" then bytes, the first the one that includes the others.
    QTest::addColumn<QStringList>("names");
    // In the same order as the names, with one entry of bytes for each name.
    QTest::addColumn<QList<QByteArray>>("files");
    // Empty: the model of the plain files below; else the error's end.
    QTest::addColumn<QString>("error");

    // The tree and the data are fragments without the root element, so they are valid as included
    // files and not as models of their own. The last row gives them without an including file to
    // show that.
    const QByteArray tree
        = "<define-fault-tree name=\"F\"><define-gate name=\"TOP\"><and><basic-event name=\"A\"/>"
          "<basic-event name=\"B\"/></and></define-gate></define-fault-tree>";
    const QByteArray data
        = "<model-data><define-basic-event name=\"A\"><float value=\"0.1\"/></define-basic-event>"
          "<define-basic-event name=\"B\"><float value=\"0.2\"/></define-basic-event></model-data>";
    const QByteArray xi = "<opsa-mef xmlns:xi=\"http://www.w3.org/2001/XInclude\">";
    QTest::newRow("XInclude of a fault tree and model data")
        << QStringList {"main.xml", "tree.xml", "data.xml"}
        << QList<
               QByteArray> {xi + "<xi:include href=\"tree.xml\"/><xi:include href=\"data.xml\"/></opsa-mef>",
                            tree, data}
        << QString();
    // The path is taken relative to the including file: "parts/data.xml" inside "models/main.xml"
    // is "models/parts/data.xml". The included file is a complete model here, and the content of
    // its root is what gets used.
    QTest::newRow("the format's include of a whole model, in model data")
        << QStringList {"models/main.xml", "models/parts/data.xml"}
        << QList<QByteArray> {"<opsa-mef>" + tree
                                  + "<model-data><include file=\"parts/data.xml\"/></model-data></opsa-mef>",
                              "<opsa-mef>" + data + "</opsa-mef>"}
        << QString();
    // The path in the document fits none of the names given, so the file is found by the last part
    // of its path.
    QTest::newRow("by the file's name alone, as a form sends it")
        << QStringList {"main.xml", "data.xml"}
        << QList<QByteArray> {"<opsa-mef>" + tree + "<include file=\"/home/someone/data.xml\"/></opsa-mef>",
                              data}
        << QString();
    QTest::newRow("a file not given")
        << QStringList {"main.xml", "tree.xml"}
        << QList<QByteArray> {xi
                                  + "<xi:include href=\"tree.xml\"/>\n<xi:include "
                                    "href=\"../data.xml\"/></opsa-mef>",
                              tree}
        << "main.xml, line 2, column 32: the included file \"../data.xml\" is not among the files given; an "
           "include is resolved only among them";
    // The address is not compared with the files given at all, which is why the message differs
    // from the one for a file that is missing among them.
    QTest::newRow("a URL")
        << QStringList {"main.xml"}
        << QList<QByteArray> {"<opsa-mef>" + tree
                              + "<include file=\"http://example.org/data.xml\"/></opsa-mef>"}
        << "<include> of \"http://example.org/data.xml\": only a file given with the model is "
           "included, never a URL";
    QTest::newRow("a part of a file")
        << QStringList {"main.xml", "data.xml"}
        << QList<QByteArray> {xi + "<xi:include href=\"data.xml\" xpointer=\"element(/1)\"/>" + tree
                                  + "</opsa-mef>",
                              data}
        << "<include> with an xpointer: only whole files are included";
    // As no file includes another, each has to be a model with its own root. The first is refused
    // at column 28, the end of its start tag.
    QTest::newRow("a fault tree alone, included by none")
        << QStringList {"tree.xml", "data.xml"} << QList<QByteArray> {tree, data}
        << "tree.xml, line 1, column 28: the root element is <define-fault-tree>, not <opsa-mef>";
}

void TestMefExchange::includes()
{
    QFETCH(QStringList, names);
    QFETCH(QList<QByteArray>, files);
    QFETCH(QString, error);
    QList<MefSource> sources;
    // Relies on the two lists having the same length, as each row provides.
    for (qsizetype i = 0; i < names.size(); ++i)
        sources.append(MefSource {names.at(i), files.at(i)});
    const MefImport result = readMef(sources);
    if (!error.isEmpty()) {
        QVERIFY(!result.ok);
        QVERIFY2(result.error.endsWith(error), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.ok, qPrintable(result.error));
    const MefImport plain = importText(
        "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\"><and><basic-event name=\"A\"/>"
        "<basic-event name=\"B\"/></and></define-gate></define-fault-tree><model-data><define-basic-event "
        "name=\"A\"><float value=\"0.1\"/></define-basic-event><define-basic-event name=\"B\"><float "
        "value=\"0.2\"/></define-basic-event></model-data></opsa-mef>");
    // The documents are compared byte for byte, so the order of nodes must not depend on how the
    // model was divided into files. The missing warnings show that included files do not count as
    // unused or as read twice.
    QCOMPARE(result.json(0, false), plain.json(0, false));
    QCOMPARE(result.warnings.size(), 0);
}

void TestMefExchange::topGate()
{
    const QByteArray model
        = "<opsa-mef><define-fault-tree name=\"F\">\n"
          "<define-gate name=\"One\"><or><gate name=\"Shared\"/><basic-event "
          "name=\"A\"/></or></define-gate>\n"
          "<define-gate name=\"Two\"><and><gate name=\"Shared\"/><basic-event "
          "name=\"B\"/></and></define-gate>\n"
          "<define-gate name=\"Shared\"><not><basic-event name=\"A\"/></not></define-gate>\n"
          "<define-basic-event name=\"A\"><float value=\"0.1\"/></define-basic-event>\n"
          "<define-basic-event name=\"B\"><float value=\"0.2\"/></define-basic-event>\n"
          "</define-fault-tree></opsa-mef>\n";
    // Without a named top the import does not choose between the two: it lists the candidates and
    // gives the place of the second, whose start tag ends at column 24.
    const MefImport ambiguous = importText(model);
    QVERIFY(!ambiguous.ok);
    QCOMPARE(ambiguous.error,
             QStringLiteral(
                 "Invalid model: line 3, column 24: 2 gates have no parent (One, Two); name the top gate"));

    MefReadOptions options;
    options.top = QStringLiteral("Two");
    const MefImport two = importText(model, options);
    QVERIFY2(two.ok, qPrintable(two.error));
    QStringList ids;
    for (const MefNode &node : two.nodes)
        ids.append(node.id);
    // Shared is kept although the gate left out uses it too. Its event A comes ahead of B, the
    // direct child of Two, so the nodes follow the tree downwards first.
    QCOMPARE(ids, QStringList({"Two", "Shared", "A", "B"}));
    // Gate One is left out, with the line it is defined on.
    QCOMPARE(two.warnings.size(), 1);
    QCOMPARE(two.warnings.at(0).line, 2);
    QCOMPARE(two.warnings.at(0).message,
             QStringLiteral("gate \"One\" is not under the top gate \"Two\"; left out"));

    // A exists in the model but is an event. Asking for it gives the same kind of error as an
    // unknown name, without a line, since no element is at fault.
    options.top = QStringLiteral("A");
    QCOMPARE(importText(model, options).error,
             QStringLiteral("Invalid model: no gate \"A\" to take as the top"));
}

void TestMefExchange::expressions_data()
{
    // The expression becomes the content of event E in eventModel, where the parameters Lambda =
    // 1e-4 and T = 100 are available. Its value has to lie within 0 and 1, which is why some rows
    // wrap a function whose result would be larger or negative.
    QTest::addColumn<QByteArray>("expression");
    QTest::addColumn<double>("missionTime");
    QTest::addColumn<double>("expected");

    const double t = 8760;
    QTest::newRow("float") << QByteArray("<float value=\"0.25\"/>") << t << 0.25;
    QTest::newRow("int") << QByteArray("<int value=\"1\"/>") << t << 1.0;
    // 2e-3 times the parameter T, which is 100, gives 0.2.
    QTest::newRow("parameters in a product")
        << QByteArray("<mul><float value=\"2e-3\"/><parameter name=\"T\"/></mul>") << t << 0.2;
    QTest::newRow("sub, exp, neg, mul and the mission time") << QByteArray(
        "<sub><float value=\"1\"/><exp><neg><mul><parameter name=\"Lambda\"/><system-mission-time/>"
        "</mul></neg></exp></sub>") << t << 1 - std::exp(-1e-4 * 8760);
    QTest::newRow("div") << QByteArray("<div><float value=\"1\"/><float value=\"4\"/></div>") << t << 0.25;
    QTest::newRow("pow") << QByteArray("<pow><float value=\"0.5\"/><int value=\"3\"/></pow>") << t << 0.125;
    QTest::newRow("log") << QByteArray("<log><float value=\"1.5\"/></log>") << t << 0.4054651081081644;
    QTest::newRow("add") << QByteArray("<add><float value=\"0.1\"/><float value=\"0.2\"/></add>") << t
                         << 0.30000000000000004;
    QTest::newRow("exponential at the mission time")
        << QByteArray("<exponential><parameter name=\"Lambda\"/><system-mission-time/></exponential>") << t
        << 1 - std::exp(-0.876);
    // The same expression as in the row before with 100 hours in place of 8760, so the exponent is
    // 1e-4 * 100 = 0.01. It shows that the option reaches the expression.
    QTest::newRow("exponential at another mission time")
        << QByteArray("<exponential><parameter name=\"Lambda\"/><system-mission-time/></exponential>")
        << 100.0 << 1 - std::exp(-0.01);
    // lambda / (lambda + mu) - (lambda / (lambda + mu) - gamma) exp(-(lambda + mu) t)
    QTest::newRow("GLM") << QByteArray("<GLM><float value=\"0.01\"/><float value=\"1e-3\"/><float "
                                       "value=\"0.1\"/><float value=\"10\"/></GLM>")
                         << t << 1e-3 / 0.101 - (1e-3 / 0.101 - 0.01) * std::exp(-0.101 * 10);
    QTest::newRow("Weibull") << QByteArray(
        "<Weibull><float value=\"1000\"/><float value=\"2\"/><float value=\"0\"/>"
        "<float value=\"500\"/></Weibull>")
                             << t << 1 - std::exp(-0.25);
    // The shift of 600 lies after the time of 500, so nothing can have failed yet. The plain
    // formula would square a negative number and give a value above 0.
    QTest::newRow("Weibull before its shift")
        << QByteArray("<Weibull><float value=\"1000\"/><float value=\"2\"/>"
                      "<float value=\"600\"/><float value=\"500\"/></Weibull>")
        << t << 0.0;
    // Seventeen significant digits are enough for a double to come back unchanged, so the expected
    // values can be computed from the same numbers in C++.
    const auto f = [](double x) { return "<float value=\"" + QByteArray::number(x, 'g', 17) + "\"/>"; };
    const auto one
        = [&](const char *tag, double x) { return QByteArray("<") + tag + ">" + f(x) + "</" + tag + ">"; };
    const auto two = [&](const char *tag, double x, double y) {
        return QByteArray("<") + tag + ">" + f(x) + f(y) + "</" + tag + ">";
    };
    QTest::newRow("cos") << one("cos", 1.2) << t << std::cos(1.2);
    QTest::newRow("sin") << one("sin", 0.3) << t << std::sin(0.3);
    QTest::newRow("tan") << one("tan", 0.5) << t << std::tan(0.5);
    QTest::newRow("acos") << one("acos", 0.9) << t << std::acos(0.9);
    QTest::newRow("asin") << one("asin", 0.2) << t << std::asin(0.2);
    QTest::newRow("atan") << one("atan", 0.7) << t << std::atan(0.7);
    // The hyperbolic cosine is at least 1 and would be refused as a probability, so 1 is
    // subtracted on both sides of the comparison.
    QTest::newRow("cosh") << "<sub>" + one("cosh", 0.5) + f(1) + "</sub>" << t << std::cosh(0.5) - 1;
    QTest::newRow("sinh") << one("sinh", 0.4) << t << std::sinh(0.4);
    QTest::newRow("tanh") << one("tanh", 0.6) << t << std::tanh(0.6);
    // The remainder of 7 by 3 is 1, divided by 4 to stay clear of 0 and 1. The next row has -7 by
    // 3, which is -1 like the remainder in C++ and not 2, so its negation is 1.
    QTest::newRow("mod") << "<div>" + two("mod", 7, 3) + f(4) + "</div>" << t << 0.25;
    QTest::newRow("mod keeps the dividend's sign") << "<neg>" + two("mod", -7, 3) + "</neg>" << t << 1.0;
    QTest::newRow("ceil") << "<div>" + one("ceil", 2.1) + f(4) + "</div>" << t << 0.75;
    QTest::newRow("floor") << "<div>" + one("floor", 2.9) + f(4) + "</div>" << t << 0.5;
    QTest::newRow("not") << one("not", 0) << t << 1.0;
    // Truth values are numbers here: 0 is false and anything else counts as true. The 0.5 does not
    // decide this row, but in the next one "0 or 0.5" has to give 1, not 0.5.
    QTest::newRow("and") << "<and>" + f(1) + f(0.5) + f(0) + "</and>" << t << 0.0;
    QTest::newRow("or") << "<or>" + f(0) + f(0.5) + "</or>" << t << 1.0;
    QTest::newRow("eq") << two("eq", 2, 2) << t << 1.0;
    QTest::newRow("df") << two("df", 2, 2) << t << 0.0;
    QTest::newRow("lt") << two("lt", 1, 2) << t << 1.0;
    QTest::newRow("gt") << two("gt", 1, 2) << t << 0.0;
    QTest::newRow("leq") << two("leq", 2, 2) << t << 1.0;
    QTest::newRow("geq") << two("geq", 1, 2) << t << 0.0;
    // The branch not taken may be anything, even what cannot be worked out.
    QTest::newRow("ite") << "<ite>" + two("gt", 3, 2) + f(0.25) + "<extern-function name=\"f\"/></ite>" << t
                         << 0.25;
    // The condition 0 is false, so the third argument is the result. The second, an arc cosine of
    // 2, has no value and must not be worked out.
    QTest::newRow("ite, else") << "<ite>" + f(0) + one("acos", 2) + f(0.75) + "</ite>" << t << 0.75;
    // The first case compares 1 with 2 and fails. The second compares T with 100 and holds, so its
    // 0.2 is taken ahead of the default 0.3.
    QTest::newRow("switch") << "<switch><case>" + two("eq", 1, 2) + f(0.1) + "</case><case>"
            + "<eq><parameter name=\"T\"/><int value=\"100\"/></eq>" + f(0.2) + "</case>" + f(0.3)
            + "</switch>" << t
                            << 0.2;
    QTest::newRow("switch, default") << "<switch><case>" + f(0) + f(0.1) + "</case>" + f(0.3) + "</switch>"
                                     << t << 0.3;
    // periodic-test with 11 arguments: lambda, lambda under test, mu, tau, theta, failure at the test's
    // start, test duration, availability in a test, coverage, bad restart, t.
    const auto periodic = [&](const std::vector<double> &args) {
        // Writes the values as the arguments in the order given; the rows pass 11 of them, which
        // selects the long form of the element.
        QByteArray text = "<periodic-test>";
        for (double x : args)
            text += f(x);
        return text + "</periodic-test>";
    };
    // With a test of no duration, full coverage and neither failures by the start nor bad
    // restarts, the long form comes down to the short one. The rate under test, 0.05, must then
    // have no influence. The times lie before the first test, at it, between tests, just before
    // the second and far beyond.
    for (const double at : {50.0, 100.0, 150.0, 199.0, 8760.0}) {
        QTest::newRow(qPrintable(QStringLiteral("11 arguments as the 5-argument form, at %1 h").arg(at)))
            << periodic({1e-3, 5e-2, 0.1, 100, 100, 0, 0, 1, 1, 0, at}) << t
            << Reliability::periodicTest(1e-3, 0.1, 100, 100, at);
    }
    // No failures but those a test's start causes (0.2): seen with 0.9, repaired at 0.05, restarted badly
    // with 0.3; 4 h into the 10-hour test and 30 h after the first test.
    const double seen = 0.2 * 0.9;
    // The 0.2 splits into 0.18 that the test sees and 0.02 that stays hidden, and the hidden part
    // is not repaired. In the row for 4 hours into the test this makes 0.02 + 0.18 * (0.8187 +
    // 0.1813 * 0.3), about 0.177.
    const double unseen = 0.2 * 0.1;
    QTest::newRow("11 arguments, failures by the test's start, in the test")
        << periodic({0, 0, 0.05, 1000, 100, 0.2, 10, 1, 0.9, 0.3, 104}) << t
        << unseen + seen * (std::exp(-0.05 * 4) + (1 - std::exp(-0.05 * 4)) * 0.3);
    // The repair has been running since the start of the test at 100, so 30 hours count and not
    // the 20 since its end. The result is about 0.102.
    QTest::newRow("11 arguments, failures by the test's start, after it")
        << periodic({0, 0, 0.05, 1000, 100, 0.2, 10, 1, 0.9, 0.3, 130}) << t
        << unseen + seen * (std::exp(-0.05 * 30) + (1 - std::exp(-0.05 * 30)) * 0.3);
    // Tests of 5 hours start at 50, 150 and 250, so 252 lies within the third. With the component
    // unavailable under test the result is 1, whatever the small failure rate adds.
    QTest::newRow("11 arguments, unavailable during a test")
        << periodic({1e-4, 0, 0.1, 100, 50, 0, 5, 0, 1, 0, 252}) << t << 1.0;
    // Failing at 0.01 under test, no repair: what works at the test's start is tested and may fail.
    QTest::newRow("11 arguments, failures under test")
        << periodic({1e-3, 1e-2, 0, 500, 100, 0, 20, 1, 1, 0, 108}) << t
        << 1 - std::exp(-1e-3 * 100) * std::exp(-1e-2 * 8);
    // Tested every 720 h from 100 h on: at 8760 h the last test was 20 h ago.
    QTest::newRow("periodic test") << QByteArray(
        "<periodic-test><float value=\"1e-4\"/><float value=\"720\"/><float value=\"100\"/>"
        "<system-mission-time/></periodic-test>")
                                   << t << 1 - std::exp(-1e-4 * 20);
    // Before the first test there has been no repair, so this is the plain exponential over the
    // whole 50 hours.
    QTest::newRow("periodic test, before the first test")
        << QByteArray("<periodic-test><float value=\"1e-4\"/><float value=\"720\"/><float value=\"100\"/>"
                      "<float value=\"50\"/></periodic-test>")
        << t << 1 - std::exp(-1e-4 * 50);
    // Failed at the first test (100 h) with 1 - exp(-0.1), then repaired at rate mu; 50 h later the component
    // works if it had not failed and did not fail since, or was repaired at some s' and did not fail since.
    const double lambda = 1e-3;
    // The closed form below divides by lambda - mu and so needs two different rates. Here both
    // that difference and the difference of the exponentials are negative, which makes the term
    // positive.
    const double mu = 0.1;
    const double w0 = std::exp(-lambda * 100);
    // The first part is a component that worked at the test and has not failed since. The second
    // is one found failed, repaired at some moment in the 50 hours and still working, integrated
    // over that moment.
    const double working = w0 * std::exp(-lambda * 50)
        + mu * (1 - w0) * (std::exp(-mu * 50) - std::exp(-lambda * 50)) / (lambda - mu);
    QTest::newRow("periodic test with repairs")
        << QByteArray("<periodic-test><float value=\"1e-3\"/><float value=\"0.1\"/><float value=\"100\"/>"
                      "<float value=\"100\"/><float value=\"150\"/></periodic-test>")
        << t << 1 - working;
}

void TestMefExchange::expressions()
{
    QFETCH(QByteArray, expression);
    QFETCH(double, missionTime);
    QFETCH(double, expected);
    MefReadOptions options;
    options.missionTime = missionTime;
    const MefImport result = importText(eventModel(expression), options);
    QVERIFY2(result.ok, qPrintable(result.error));
    const MefNode *event = findNode(result, QStringLiteral("E"));
    // A missing node is reported as a failed check before the pointer is used.
    QVERIFY(event);
    QVERIFY2(near(event->probability, expected), qPrintable(QString::number(event->probability, 'g', 17)));
    // A plain value has to arrive as a point probability. An expression without a deviate must not
    // make up a distribution.
    QVERIFY(event->distribution.isEmpty());
    // Rows that do not use Lambda or T show at the same time that an unused parameter gives no
    // warning, in contrast to an unused event.
    QCOMPARE(result.warnings.size(), 0);
}

void TestMefExchange::unusedElements()
{
    // What cannot be worked out refuses the model only where the top gate reaches it.
    const QByteArray unused
        = "<define-parameter name=\"Angle\"><acos><float value=\"2\"/></acos></define-parameter>\n"
          "<define-parameter name=\"Call\"><extern-function name=\"f\"/></define-parameter>\n"
          "<define-parameter name=\"Both\"><add><parameter name=\"Call\"/><parameter name=\"Nowhere\"/></add>"
          "</define-parameter>\n"
          "<define-basic-event name=\"Spare\"><test-initiating-event name=\"I\"/></define-basic-event>\n"
          "<define-CCF-group name=\"Pair\" model=\"beta-factor\"><members><basic-event name=\"X\"/>"
          "<basic-event name=\"Y\"/></members><distribution><parameter name=\"Angle\"/></distribution>"
          "<factor><float value=\"0.1\"/></factor></define-CCF-group>\n";
    const MefImport result = importText(eventModel("<float value=\"0.5\"/>", unused));
    QVERIFY2(result.ok, qPrintable(result.error));
    // The top gate and the event E. Nothing of the unused elements may turn up as a node.
    QCOMPARE(result.nodes.size(), 2);
    QStringList leftOut;
    for (const MefWarning &warning : result.warnings)
        leftOut.append(warning.message.section(QLatin1Char('"'), 1, 1));
    // Just the event and the common-cause group are reported, in the order of their definition.
    // The parameters with expressions that cannot be evaluated are passed over silently, even the
    // one that refers to an undefined name.
    QCOMPARE(leftOut, QStringList({"Spare", "Pair"}));

    // A gate the named top leaves out may hold what cannot be read; the top itself may not.
    const QByteArray other
        = "<define-gate name=\"Other\"><or><event-horizon/><basic-event name=\"E\"/></or></define-gate>\n";
    MefReadOptions named;
    named.top = QStringLiteral("TOP");
    const MefImport withTop = importText(eventModel("<float value=\"0.5\"/>", other), named);
    QVERIFY2(withTop.ok, qPrintable(withTop.error));
    // The same document, now with the top that contains the unknown element, so the error of the
    // element comes out.
    named.top = QStringLiteral("Other");
    QVERIFY(importText(eventModel("<float value=\"0.5\"/>", other), named)
                .error.endsWith(QLatin1String("unsupported element <event-horizon> in a formula")));
    // Without a named top the model also has two gates without a parent, but the error is that of
    // the unknown element: a gate that cannot be read is not skipped while the top is still open.
    QVERIFY(importText(eventModel("<float value=\"0.5\"/>", other))
                .error.endsWith(QLatin1String("unsupported element <event-horizon> in a formula")));
}

void TestMefExchange::longParameterChain()
{
    // Each parameter names the next: evaluated in order, however long the chain, without recursion.
    QByteArray chain;
    // P0 refers to P1 and so on up to P20000, each defined after the parameter that uses it.
    // Evaluating such a chain by recursion would take a call depth of 20,000, and reading it in
    // document order alone would meet an undefined name.
    for (int i = 0; i < 20000; ++i)
        chain += "<define-parameter name=\"P" + QByteArray::number(i) + "\"><parameter name=\"P"
            + QByteArray::number(i + 1) + "\"/></define-parameter>\n";
    chain += "<define-parameter name=\"P20000\"><float value=\"0.5\"/></define-parameter>\n";
    const MefImport result = importText(eventModel("<parameter name=\"P0\"/>", chain));
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(findNode(result, QStringLiteral("E"))->probability, 0.5);
}

void TestMefExchange::deviates_data()
{
    QTest::addColumn<QByteArray>("expression");
    QTest::addColumn<double>("mean");
    QTest::addColumn<QJsonObject>("distribution");
    // How many warnings the row expects; a row with any would have the first of them on the line
    // of E.
    QTest::addColumn<int>("warnings");

    QTest::newRow("uniform") << QByteArray(
        "<uniform-deviate><float value=\"0.1\"/><float value=\"0.3\"/></uniform-deviate>")
                             << 0.2 << Reliability::uniform(0.1, 0.3) << 0;
    QTest::newRow("normal") << QByteArray(
        "<normal-deviate><float value=\"0.01\"/><float value=\"0.001\"/></normal-deviate>")
                            << 0.01 << Reliability::normal(0.01, 0.001) << 0;
    QTest::newRow("lognormal, mean and error factor")
        << QByteArray("<lognormal-deviate><float value=\"2e-3\"/><float value=\"3\"/><float value=\"0.95\"/>"
                      "</lognormal-deviate>")
        << 2e-3 << QJsonObject {{"type", "lognormal"}, {"mean", 2e-3}, {"errorFactor", 3}, {"level", 0.95}}
        << 0;
    // With two arguments the lognormal is given by its logarithm. The mean is exp(mu + sigma^2 /
    // 2) = exp(-7 + 0.125), about 0.00103, and the error factor at 95 % is exp(1.645 * 0.5), about
    // 2.28. The stored distribution is the form with mean and error factor.
    QTest::newRow("lognormal, mu and sigma of the logarithm")
        << QByteArray("<lognormal-deviate><float value=\"-7\"/><float value=\"0.5\"/></lognormal-deviate>")
        << std::exp(-7 + 0.125)
        << Reliability::lognormal(std::exp(-7 + 0.125), std::exp(1.6448536269514722 * 0.5), 0.95) << 0;
    // The arguments are shape and scale, so the mean is 2 * 0.01 = 0.02.
    QTest::newRow("gamma") << QByteArray(
        "<gamma-deviate><float value=\"2\"/><float value=\"0.01\"/></gamma-deviate>")
                           << 0.02 << Reliability::gamma(2, 0.01) << 0;
    // The mean is 1 / (1 + 99) = 0.01.
    QTest::newRow("beta") << QByteArray(
        "<beta-deviate><float value=\"1\"/><float value=\"99\"/></beta-deviate>")
                          << 0.01 << Reliability::beta(1, 99) << 0;
    // Weights 1 and 3 on [0, 0.1] and [0.1, 0.2]: (0.05 + 3 * 0.15) / 4.
    QTest::newRow("histogram") << QByteArray(
        "<histogram><float value=\"0\"/><bin><float value=\"0.1\"/><float value=\"1\"/></bin>"
        "<bin><float value=\"0.2\"/><float value=\"3\"/></bin></histogram>")
                               << 0.125
                               << QJsonObject {{"type", "histogram"},
                                               {"bounds", QJsonArray {0, 0.1, 0.2}},
                                               {"weights", QJsonArray {1, 3}}}
                               << 0;
    // Through a parameter or inside arithmetic, the deviate stays in the event's expression.
    QTest::newRow("through a parameter")
        << QByteArray("<parameter name=\"Spread\"/>") << 0.2 << QJsonObject() << 0;
    // The mean of the deviate is 0.2 and half of it is 0.1. The event's probability can be worked
    // out from means, but the product is no longer a distribution of a kind the event could carry.
    QTest::newRow("inside arithmetic: the mean, no distribution") << QByteArray(
        "<mul><float value=\"0.5\"/><uniform-deviate><float value=\"0.1\"/><float value=\"0.3\"/>"
        "</uniform-deviate></mul>") << 0.1 << QJsonObject() << 0;
}

void TestMefExchange::deviates()
{
    QFETCH(QByteArray, expression);
    QFETCH(double, mean);
    QFETCH(QJsonObject, distribution);
    QFETCH(int, warnings);
    // Defined for each row, though one alone refers to it; an unused parameter gives no warning
    // and so does not disturb the count.
    const QByteArray spread = "<define-parameter name=\"Spread\"><uniform-deviate><float value=\"0.1\"/>"
                              "<float value=\"0.3\"/></uniform-deviate></define-parameter>\n";
    const MefImport result = importText(eventModel(expression, spread));
    QVERIFY2(result.ok, qPrintable(result.error));
    const MefNode *event = findNode(result, QStringLiteral("E"));
    QVERIFY(near(event->probability, mean));
    QCOMPARE(event->distribution, distribution);
    QCOMPARE(result.warnings.size(), warnings);
    if (warnings > 0)
        QCOMPARE(result.warnings.at(0).line, 4);
    // In the document the point value sits beside the distribution.
    const QJsonObject data = result.document()
                                 .value(QStringLiteral("nodes"))
                                 .toArray()
                                 .at(1)
                                 .toObject()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    // The event is the second node, after the top gate. Its point value has to be the mean that
    // was worked out.
    QCOMPARE(data.value(QStringLiteral("unavailability")).toDouble(), event->probability);
    // A missing member reads as an empty object, so this also holds for the rows without a
    // distribution.
    QCOMPARE(data.value(QStringLiteral("distribution")).toObject(), distribution);
    if (distribution.isEmpty())
        return;
    // Written back, the event's deviate is the one a parameter of the same distribution gets, and reads as
    // the same distribution.
    QJsonObject document = result.document();
    // The document may already hold parameters, and they are kept. If there is no such member,
    // toArray() gives an empty list to start from.
    QJsonArray parameters = document.value(QStringLiteral("parameters")).toArray();
    parameters.append(QJsonObject {{"name", "Same"}, {"distribution", distribution}});
    document.insert(QStringLiteral("parameters"), parameters);
    const MefExport written = writeMef(compact(document));
    QVERIFY2(written.ok, qPrintable(written.error));
    const QList<QByteArray> eventLines
        = linesWithin(written.xml, "<define-basic-event name=\"E\">", "</define-basic-event>");
    // Two empty lists would compare as equal, so it has to be certain first that the event's
    // definition was found and has content.
    QVERIFY(!eventLines.isEmpty());
    QCOMPARE(eventLines, linesWithin(written.xml, "<define-parameter name=\"Same\">", "</define-parameter>"));
    const MefImport again = importText(written.xml);
    QVERIFY2(again.ok, qPrintable(again.error));
    // Exact equality and not a tolerance: the numbers are written with enough digits to come back
    // as the same doubles.
    QCOMPARE(findNode(again, QStringLiteral("E"))->distribution, distribution);
}

void TestMefExchange::commonCause_data()
{
    // Completes a start tag that the test leaves open: it begins with the model attribute, closes
    // the tag and goes on with the factors. The members and the distribution are added after it.
    QTest::addColumn<QByteArray>("group");
    // The probability of one given combination of 1, 2 and 3 of the members A, B, C failing together.
    QTest::addColumn<QList<double>>("perSize");
    // The probability that one member fails, alone or with others: Q_1 + 2 Q_2 + Q_3.
    QTest::addColumn<double>("memberTotal");

    // Q = 0.01 in every group.
    QTest::newRow("beta factor") << QByteArray(
        "model=\"beta-factor\"><factor><float value=\"0.1\"/></factor>")
                                 << QList<double> {0.009, 0, 0.001} << 0.01;
    // For three members the level of the beta factor may be left out, be 3 for all members or be 2
    // for the first shared level. These rows have to give the same numbers: 0.9 * 0.01 alone and
    // 0.1 * 0.01 together, with nothing for pairs.
    QTest::newRow("beta factor for the level of all members")
        << QByteArray("model=\"beta-factor\"><factor level=\"3\"><float value=\"0.1\"/></factor>")
        << QList<double> {0.009, 0, 0.001} << 0.01;
    QTest::newRow("beta factor for the first shared level, padded")
        << QByteArray("model=\" beta-factor \"><factor level=\"2\"><float value=\"0.1\"/></factor>")
        << QList<double> {0.009, 0, 0.001} << 0.01;
    // rho = 1, 0.1, 0.2, 0: Q_k = rho_1 .. rho_k (1 - rho_k+1) Q / C(2, k - 1).
    QTest::newRow("multiple Greek letters")
        << QByteArray("model=\"MGL\"><factors><factor level=\"2\"><float value=\"0.1\"/></factor>"
                      "<factor level=\"3\"><float value=\"0.2\"/></factor></factors>")
        << QList<double> {0.009, 0.0004, 0.0002} << 0.01;
    // alpha_t = 0.95 + 2 * 0.04 + 3 * 0.01 = 1.06; Q_k = k / C(2, k - 1) * alpha_k / alpha_t * Q.
    QTest::newRow("alpha factor") << QByteArray(
        "model=\"alpha-factor\"><factors><factor level=\"1\"><float value=\"0.95\"/></factor>"
        "<factor level=\"2\"><float value=\"0.04\"/></factor><factor level=\"3\"><float value=\"0.01\"/>"
        "</factor></factors>")
                                  << QList<double> {0.95 / 1.06 * 0.01, 0.04 / 1.06 * 0.01,
                                                    3 * 0.01 / 1.06 * 0.01}
                                  << 0.01;
    // Levels in order when none is given; Q_k = phi_k Q, so a member fails with more than Q.
    QTest::newRow("phi factor") << QByteArray(
        "model=\"phi-factor\"><factors><factor><float value=\"0.9\"/></factor><factor><float value=\"0.07\"/>"
        "</factor><factor><float value=\"0.03\"/></factor></factors>")
                                << QList<double> {0.009, 0.0007, 0.0003} << 0.0107;
}

void TestMefExchange::commonCause()
{
    QFETCH(QByteArray, group);
    QFETCH(QList<double>, perSize);
    QFETCH(double, memberTotal);
    const QByteArray definition = "<define-CCF-group name=\"Pumps\" " + group
        + "<members><basic-event name=\"A\"/><basic-event name=\"B\"/><basic-event name=\"C\"/></members>"
          "<distribution><float value=\"0.01\"/></distribution></define-CCF-group>\n";
    // The events A, B and C are not defined anywhere else. The group defines them through its
    // members, and the gate refers to them as ordinary basic events.
    const QByteArray gate
        = "<opsa-mef><define-fault-tree name=\"F\">\n"
          "<define-gate name=\"TOP\"><atleast min=\"2\"><basic-event name=\"A\"/><basic-event name=\"B\"/>"
          "<basic-event name=\"C\"/></atleast></define-gate>\n";
    const MefImport result = importText(gate + definition + "</define-fault-tree></opsa-mef>");
    QVERIFY2(result.ok, qPrintable(result.error));
    // The group may stand at model level as well, with the same meaning.
    const MefImport atModelLevel = importText(gate + "</define-fault-tree>" + definition + "</opsa-mef>");
    QVERIFY2(atModelLevel.ok, qPrintable(atModelLevel.error));
    // Byte for byte, so neither names nor order may depend on where the group was defined.
    QCOMPARE(atModelLevel.json(0, false), result.json(0, false));

    // A member is an OR of its own failure and of each combination it belongs to, in order of size.
    QStringList expectedChildren {"[A]"};
    // Pairs are expected where they have a probability. In the beta model they have none, and the
    // combinations go straight from single failures to all three.
    if (perSize.at(1) > 0)
        expectedChildren << "[A B]"
                         << "[A C]";
    expectedChildren << "[A B C]";
    const MefNode *a = findNode(result, QStringLiteral("A"));
    QVERIFY(a);
    // The member is no longer an event. It keeps its name as a gate, so gates that refer to A need
    // no change.
    QCOMPARE(a->type, QStringLiteral("or-gate"));
    QStringList children;
    // Children are positions in the import's node list, not ids.
    for (int child : a->children)
        children.append(result.nodes.at(child).id);
    QCOMPARE(children, expectedChildren);
    for (const QString &id : {QStringLiteral("[A]"), QStringLiteral("[B]"), QStringLiteral("[C]")})
        QVERIFY(near(findNode(result, id)->probability, perSize.at(0)));
    if (perSize.at(1) > 0) {
        // For the Greek letters a pair has 0.1 * (1 - 0.2) * 0.01 / 2 = 0.0004: the division
        // shares the probability among the two pairs a given member belongs to.
        for (const QString &id : {QStringLiteral("[A B]"), QStringLiteral("[A C]"), QStringLiteral("[B C]")})
            QVERIFY(near(findNode(result, id)->probability, perSize.at(1)));
    } else {
        // A combination that cannot occur has no node at all, in place of an event with the
        // probability 0.
        QVERIFY(!findNode(result, QStringLiteral("[A B]")));
    }
    QVERIFY(near(findNode(result, QStringLiteral("[A B C]"))->probability, perSize.at(2)));
    // Checks the numbers of the row against each other and not the import. For the Greek letters
    // 0.009 + 2 * 0.0004 + 0.0002 is 0.01, the whole probability of a member.
    QVERIFY(near(perSize.at(0) + 2 * perSize.at(1) + perSize.at(2), memberTotal));
}

void TestMefExchange::commonCauseAnalysis()
{
    // Q = 0.1, beta = 0.2: alone 0.08 each, together 0.02; both fail when both fail together or each alone.
    const MefImport result = importText(readData(QStringLiteral("ccf.xml")));
    QVERIFY2(result.ok, qPrintable(result.error));
    // The expected value is 0.02 + 0.98 * 0.0064 = 0.026272. It comes out only if the shared
    // failure is one event under both members; two independent copies of it would give less.
    const double top = analysedProbability(analyzer.get(), result.json(0, false), QStringLiteral("TOP"));
    QVERIFY2(near(top, 0.02 + 0.98 * 0.08 * 0.08), qPrintable(QString::number(top, 'g', 17)));
}

void TestMefExchange::invalidModels_data()
{
    QTest::addColumn<QByteArray>("model");
    // "line L: what" with the line of the element at fault, or the whole message for a refusal without one.
    QTest::addColumn<QString>("expected");

    const auto tree = [](const QByteArray &body) {
        return "<opsa-mef>\n<define-fault-tree name=\"F\">\n" + body
            + "\n</define-fault-tree>\n</opsa-mef>\n";
    };
    // Both definitions end in a line break, which later lines depend on: "a + a" puts the second
    // definition on the line after the first.
    const QByteArray a = "<define-basic-event name=\"A\"><float value=\"0.1\"/></define-basic-event>\n";
    const QByteArray b = "<define-basic-event name=\"B\"><float value=\"0.2\"/></define-basic-event>\n";
    // Just the start tag; each row that uses it has to supply the formula and the end tag.
    const QByteArray top = "<define-gate name=\"TOP\">";

    // A declared encoding whose decoder leaves half of a surrogate pair: "+2D3-" is U+D83D alone in UTF-7.
    QTest::newRow("unpaired surrogate from a decoder")
        << "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n"
            + tree(top + "<null><basic-event name=\"A+2D3-\"/></null></define-gate>")
        << "line 4: the character U+D83D cannot stand in XML 1.0";
    // The same character in a text instead of a name, which the reader hands over by another way
    // than an attribute.
    QTest::newRow("unpaired surrogate in a label") << "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n"
            + tree(top + "<label>x+2D3-</label><null><basic-event name=\"A\"/></null></define-gate>\n" + a)
                                                   << "line 4: the character U+D83D cannot stand in XML 1.0";
    QTest::newRow("private at model scope")
        << "<opsa-mef>\n<define-fault-tree name=\"F\">\n" + top
            + "<null><basic-event name=\"A\"/></null></define-gate>\n</define-fault-tree>\n<model-data>\n"
              "<define-basic-event name=\"A\" role=\"private\"/></model-data></opsa-mef>\n"
        << "line 6: basic event \"A\" is private at model scope, where every element is public";
    QTest::newRow("beta factor for failures alone")
        << tree(top
                + "<and><basic-event name=\"A\"/><basic-event name=\"B\"/></and></define-gate>\n"
                  "<define-CCF-group name=\"G\" model=\"beta-factor\"><members><basic-event name=\"A\"/>"
                  "<basic-event name=\"B\"/></members><distribution><float value=\"0.1\"/></distribution>\n"
                  "<factor level=\"1\"><float value=\"0.2\"/></factor></define-CCF-group>")
        << "line 5: the beta factor of CCF group \"G\" has level 1; it takes 2";
    QTest::newRow("add of one value")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><add><float value=\"0.1\"/></add></define-basic-event>")
        << "line 4: wrong number of arguments: <add> takes at least 2, has 1";
    QTest::newRow("undefined gate") << tree(
        top + "<or><gate name=\"Nope\"/><basic-event name=\"A\"/></or></define-gate>\n" + a)
                                    << "line 3: undefined gate \"Nope\"";
    QTest::newRow("undefined parameter")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><parameter name=\"P\"/></define-basic-event>")
        << "line 4: undefined parameter \"P\"";
    // The name exists, so the message tells what it is instead of calling it undefined.
    QTest::newRow("reference of the wrong kind")
        << tree(top + "<or><gate name=\"A\"/><basic-event name=\"B\"/></or></define-gate>\n" + a + b)
        << "line 3: \"A\" is a basic event, not a gate";
    QTest::newRow("cycle of gates") << tree(
        top
        + "<null><gate name=\"G1\"/></null></define-gate>\n"
          "<define-gate name=\"G1\"><or><gate name=\"G2\"/><basic-event name=\"A\"/></or></define-gate>\n"
          "<define-gate name=\"G2\"><and><gate name=\"G1\"/><basic-event name=\"A\"/></and></define-gate>\n"
        + a) << "line 5: cycle: G1 -> G2 -> G1";
    QTest::newRow("cycle of parameters")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><parameter name=\"P\"/></define-basic-event>\n"
                  "<define-parameter name=\"P\"><parameter name=\"Q\"/></define-parameter>\n"
                  "<define-parameter name=\"Q\"><mul><float value=\"1\"/><parameter "
                  "name=\"P\"/></mul></define-parameter>")
        << "line 6: cycle: parameters P -> Q -> P";
    // The second definition is the one at fault, and the message points back to the first with its
    // column, 29, where that start tag ends.
    QTest::newRow("duplicate definition")
        << tree(top + "<null><basic-event name=\"A\"/></null></define-gate>\n" + a + a)
        << "line 5: duplicate definition of \"A\": already defined as a basic event at line 4, column 29";
    // Gates and events share their names, so the kinds do not keep these two apart.
    QTest::newRow("gate and event of one name")
        << tree(top + "<null><basic-event name=\"A\"/></null></define-gate>\n" + a
                + "<define-gate name=\"A\"><not><basic-event name=\"A\"/></not></define-gate>")
        << "line 5: duplicate definition of \"A\": already defined as a basic event at line 4, column 29";
    QTest::newRow("not with two arguments")
        << tree(top + "<not><basic-event name=\"A\"/><basic-event name=\"B\"/></not></define-gate>\n" + a + b)
        << "line 3: wrong number of arguments: <not> takes 1, has 2";
    QTest::newRow("and with one argument")
        << tree(top + "<and><basic-event name=\"A\"/></and></define-gate>\n" + a)
        << "line 3: wrong number of arguments: <and> takes at least 2, has 1";
    QTest::newRow("atleast more than it has") << tree(
        top
        + "<atleast min=\"3\"><basic-event name=\"A\"/><basic-event name=\"B\"/></atleast></define-gate>\n"
        + a + b) << "line 3: wrong number of arguments: <atleast min=\"3\"> takes at least 3, has 2";
    QTest::newRow("iff with three arguments")
        << tree(top
                + "<iff><basic-event name=\"A\"/><basic-event name=\"B\"/><basic-event "
                  "name=\"A\"/></iff></define-gate>\n"
                + a + b)
        << "line 3: wrong number of arguments: <iff> takes 2, has 3";
    QTest::newRow("gate without a formula")
        << tree(top + "<label>x</label></define-gate>\n")
        << "line 3: wrong number of arguments: the formula of gate \"TOP\" is missing";
    QTest::newRow("pow with one argument")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><pow><float value=\"0.5\"/></pow></define-basic-event>")
        << "line 4: wrong number of arguments: <pow> takes 2, has 1";
    QTest::newRow("CCF group with one member")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n<define-CCF-group name=\"G\" "
                  "model=\"beta-factor\">"
                  "<members><basic-event name=\"A\"/></members><distribution><float "
                  "value=\"0.1\"/></distribution>"
                  "<factor><float value=\"0.1\"/></factor></define-CCF-group>")
        << "line 4: wrong number of arguments: CCF group \"G\" takes at least 2 members, has 1";
    QTest::newRow("probability above 1")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><float value=\"1.5\"/></define-basic-event>")
        << "line 4: the probability 1.5 of basic event \"A\" lies outside [0, 1]";
    // A negative rate gives 1 - exp(0.01), which is slightly below 0. The expression itself has a
    // finite value, so it is the range of the probability that refuses it.
    QTest::newRow("probability below 0")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><exponential><float value=\"-1e-3\"/><float value=\"10\"/>"
                  "</exponential></define-basic-event>")
        << "line 4: the probability -0.010050167084168058 of basic event \"A\" lies outside [0, 1]";
    QTest::newRow("CCF probability above 1")
        << tree(top
                + "<and><basic-event name=\"A\"/><basic-event name=\"B\"/></and></define-gate>\n"
                  "<define-CCF-group name=\"G\" model=\"beta-factor\"><members><basic-event name=\"A\"/>"
                  "<basic-event name=\"B\"/></members>\n<distribution><float value=\"2\"/></distribution>"
                  "<factor><float value=\"0.1\"/></factor></define-CCF-group>")
        << "line 5: the probability 2 of CCF group \"G\" lies outside [0, 1]";
    // 0.5 and 0.4 leave a tenth missing. The message gives the sum, so the model's writer can see
    // by how much it is off.
    QTest::newRow("phi factors that do not add up to 1")
        << tree(top
                + "<and><basic-event name=\"A\"/><basic-event name=\"B\"/></and></define-gate>\n"
                  "<define-CCF-group name=\"G\" model=\"phi-factor\"><members><basic-event name=\"A\"/>"
                  "<basic-event name=\"B\"/></members><distribution><float value=\"0.1\"/></distribution>"
                  "<factors><factor><float value=\"0.5\"/></factor><factor><float value=\"0.4\"/></factor>"
                  "</factors></define-CCF-group>")
        << "line 4: CCF group \"G\": the phi factors add up to 0.9, not 1";
    QTest::newRow("unsupported CCF model")
        << tree(top
                + "<and><basic-event name=\"A\"/><basic-event name=\"B\"/></and></define-gate>\n"
                  "<define-CCF-group name=\"G\" model=\"gamma-factor\"><members><basic-event name=\"A\"/>"
                  "<basic-event name=\"B\"/></members><distribution><float value=\"0.1\"/></distribution>"
                  "</define-CCF-group>")
        << "line 4: unsupported CCF model \"gamma-factor\"";
    QTest::newRow("invalid deviate") << tree(
        top
        + "<null><basic-event name=\"A\"/></null></define-gate>\n"
          "<define-basic-event name=\"A\"><lognormal-deviate><float value=\"0.01\"/>"
          "<float value=\"0.5\"/><float value=\"0.95\"/></lognormal-deviate></define-basic-event>")
                                     << "line 4: an error factor must be at least 1";
    QTest::newRow("unsupported element in a fault tree")
        << tree("<define-thing name=\"X\"/>") << "line 3: unsupported element <define-thing>";
    QTest::newRow("unsupported element in a formula")
        << tree(top + "<or><basic-event name=\"A\"/><maybe/></or></define-gate>\n" + a)
        << "line 3: unsupported element <maybe> in a formula";
    QTest::newRow("unsupported element in an expression")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><sine><float value=\"0.1\"/></sine></define-basic-event>")
        << "line 4: unsupported element <sine> in an expression";
    QTest::newRow("an external function")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><extern-function name=\"f\"/></define-basic-event>")
        << "line 4: <extern-function> cannot be evaluated: no external function is called";
    QTest::newRow("a parameter that cannot be worked out, used")
        << tree(top
                + "<null><basic-event name=\"A\"/></null></define-gate>\n"
                  "<define-basic-event name=\"A\"><parameter name=\"P\"/></define-basic-event>\n"
                  "<define-parameter name=\"P\"><acos><float value=\"2\"/></acos></define-parameter>")
        << "line 5: the value of <acos> is not a finite number";
    QTest::newRow("role of another kind") << tree("<define-component name=\"C\" role=\"protected\"/>")
                                          << "line 3: the role \"protected\" is neither public nor private";
    QTest::newRow("definition without a name")
        << tree("<define-gate><and/></define-gate>") << "line 3: <define-gate> without a name";
    QTest::newRow("not a number") << tree(
        top
        + "<null><basic-event name=\"A\"/></null></define-gate>\n"
          "<define-basic-event name=\"A\"><float value=\"0.1x\"/></define-basic-event>")
                                  << "line 4: \"0.1x\" is not a number";
    QTest::newRow("no gate at all") << QByteArray("<opsa-mef>\n<model-data>\n" + a
                                                  + "</model-data>\n</opsa-mef>\n")
                                    << "line 1: the model defines no gate";
    QTest::newRow("another root") << QByteArray("<?xml version=\"1.0\"?>\n<fault-tree/>\n")
                                  << "line 2: the root element is <fault-tree>, not <opsa-mef>";
    // The rest of the message is the XML reader's own wording, so the expectation stops at the
    // colon.
    QTest::newRow("not well-formed") << QByteArray(
        "<opsa-mef>\n<define-fault-tree name=\"F\">\n</opsa-mef>\n")
                                     << "line 3: not well-formed XML: ";
    QTest::newRow("empty") << QByteArray() << "line 1: not well-formed XML: ";
    QTest::newRow("document type declaration")
        << QByteArray("<?xml version=\"1.0\"?>\n<!DOCTYPE opsa-mef>\n<opsa-mef/>\n")
        << "line 2: a document type declaration (DTD) is not accepted";
    QTest::newRow("billion laughs") << QByteArray(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n"
        " <!ENTITY lol \"lol\">\n"
        " <!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
        " <!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">\n"
        " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n"
        " <!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">\n"
        " <!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">\n"
        " <!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">\n"
        " <!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">\n"
        " <!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">\n"
        " <!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">\n"
        "]>\n<opsa-mef><label>&lol9;</label></opsa-mef>\n")
                                    << "line 13: a document type declaration (DTD) is not accepted";
    QTest::newRow("external entity") << QByteArray(
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE opsa-mef [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
        "<opsa-mef><label>&secret;</label></opsa-mef>\n")
                                     << "line 2: a document type declaration (DTD) is not accepted";
    // An empty description after the line: the place is checked and the wording is left to the XML
    // reader.
    QTest::newRow("entity without a declaration")
        << QByteArray("<opsa-mef>\n<label>&secret;</label>\n</opsa-mef>\n") << "line 2: ";
    // The elements are left open on purpose. The root, the tree and the gate are three levels, so
    // the 254th "not" passes the limit of 256 and the error comes before the missing end tags can
    // matter.
    QByteArray deep = "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\">\n";
    for (int i = 0; i < 300; ++i)
        deep += "<not>";
    QTest::newRow("nested too deep") << deep << "line 2: elements nested deeper than 256";

    // Found before the XML reader, which would place them wrongly or take minutes over them.
    QTest::newRow("invalid UTF-8") << QByteArray(
        "<?xml version=\"1.0\"?>\n<opsa-mef>\n<label>ok</label>\n<label>bad \xff</label>\n"
        "</opsa-mef>\n") << "line 4, column 12: invalid UTF-8";
    QTest::newRow("overlong UTF-8") << QByteArray("<opsa-mef>\n<label>\xc0\xaf</label>\n</opsa-mef>\n")
                                    << "line 2, column 8: invalid UTF-8";
    QTest::newRow("sequence cut off at the end")
        << QByteArray("<opsa-mef>\n<label>\xe2\x82\xac</label>\n</opsa-mef>\xe2\x82")
        << "line 3, column 12: invalid UTF-8";
    QByteArray attributes = "<opsa-mef>\n<define-fault-tree name=\"F\"";
    for (int i = 0; i < 1000000; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"1\"";
    attributes += "/>\n</opsa-mef>\n";
    QTest::newRow("a million attributes") << attributes << "line 2: an element with more than 64 attributes";
    QByteArray members;
    for (int i = 0; i < 100000; ++i)
        members += "<basic-event name=\"M" + QByteArray::number(i) + "\"/>";
    // The beta factor makes one event for each member alone and one for all together, 100,001 in
    // total, just above the limit.
    QTest::newRow("CCF group of 100,000 members")
        << tree(top
                + "<null><basic-event name=\"M0\"/></null></define-gate>\n<define-CCF-group name=\"G\" "
                  "model=\"beta-factor\"><members>"
                + members
                + "</members><distribution><float value=\"0.1\"/></distribution><factor><float "
                  "value=\"0.1\"/></factor></define-CCF-group>")
        << "line 4: CCF group \"G\" makes 100001 common-cause events, more than 100000";
    // Two factors beyond the first level allow for single failures, pairs and triples: 100,000 +
    // 4,999,950,000 + 166,661,666,700,000 = 166,666,666,750,000. The number has to be worked out
    // by formula and not by making the combinations.
    QTest::newRow("CCF group of 100,000 members, three levels")
        << tree(top
                + "<null><basic-event name=\"M0\"/></null></define-gate>\n<define-CCF-group name=\"G\" "
                  "model=\"MGL\"><members>"
                + members
                + "</members><distribution><float value=\"0.1\"/></distribution><factor><float "
                  "value=\"0.1\"/></factor><factor><float value=\"0.1\"/></factor></define-CCF-group>")
        << "line 4: CCF group \"G\" makes 166666666750000 common-cause events, more than 100000";
    // Six factors, for the levels 2 to 7. Of 1000 members there are about 1.9e17 groups of seven,
    // more than the 2^53 up to which a double counts exactly, so the message gives the number of
    // members and no count of events.
    QByteArray factors;
    for (int level = 2; level <= 7; ++level)
        factors += "<factor><float value=\"0.1\"/></factor>";
    QTest::newRow("CCF group whose count is beyond a double's integers")
        << tree(top
                + "<null><basic-event name=\"M0\"/></null></define-gate>\n<define-CCF-group name=\"G\" "
                  "model=\"MGL\"><members>"
                + members.left(members.indexOf("<basic-event name=\"M1000\"/>"))
                + "</members><distribution><float value=\"0.1\"/></distribution>" + factors
                + "</define-CCF-group>")
        << "line 4: CCF group \"G\" makes more than 100000 common-cause events: too many members: 1000";
}

void TestMefExchange::invalidModels()
{
    QFETCH(QByteArray, model);
    QFETCH(QString, expected);
    const MefImport result = importText(model);
    QVERIFY(!result.ok);
    // A refused model must not leave a part of its nodes behind for a caller that overlooks the
    // error.
    QVERIFY(result.nodes.isEmpty());
    const QString line = expected.section(QLatin1Char(':'), 0, 0);
    const QString what = expected.section(QLatin1Char(':'), 1).trimmed();
    // A place with its column is compared whole.
    const QString start = line.contains(QLatin1Char(','))
        ? QStringLiteral("Invalid model: %1: ").arg(line)
        : QStringLiteral("Invalid model: %1, column ").arg(line);
    QVERIFY2(result.error.startsWith(start), qPrintable(result.error));
    QVERIFY2(result.error.contains(QLatin1String(": ") + what), qPrintable(result.error));
}

void TestMefExchange::xmlLimits()
{
    // The element count holds over all files of a model.
    XmlLimits limits;
    // Five elements are enough for the first file with its three. The second adds a, b and c, and
    // c is the sixth, so the limit is passed just when the count goes on from one file to the
    // next.
    limits.maxElements = 5;
    limits.maxTextLength = 4;
    // The list names the elements whose text is kept. The tree collects the elements of the files
    // read into it one after the other.
    XmlElementTree tree(QStringList {QStringLiteral("label")}, limits);
    // The result is the index of the file's root. The elements are numbered as they open: a is 0,
    // b is 1 and label is 2, whose text of 4 characters is exactly at its limit.
    QCOMPARE(tree.read("<a><b/><label>1234</label></a>", 0, 0), 0);
    QCOMPARE(tree.at(0).children.size(), std::size_t(2));
    QCOMPARE(tree.at(2).text, QStringLiteral("1234"));
    // QFAIL is reached only when no error is thrown. It leaves the test function, so a missing
    // exception cannot pass unnoticed.
    try {
        tree.read("<a><b/><c/></a>", 1, 0);
        QFAIL("read more elements than allowed");
    } catch (const XmlError &error) {
        // The source number passed to read() comes back in the error's place, which is how a
        // message can name the right file.
        QCOMPARE(error.where.source, 1);
        QCOMPARE(error.what, QStringLiteral("more than 5 elements"));
    }
    // A new tree, because the old one has used up its elements and would fail for that reason
    // instead.
    XmlElementTree texts(QStringList {QStringLiteral("label")}, limits);
    try {
        texts.read("<a><label>12345</label></a>", 0, 0);
        QFAIL("kept a text longer than allowed");
    } catch (const XmlError &error) {
        QCOMPARE(error.what, QStringLiteral("text longer than 4 characters"));
    }
}

void TestMefExchange::tokenLimit_data()
{
    QTest::addColumn<QByteArray>("xml");
    // Empty when the file is read; else the error, at the line and column where the long run begins.
    QTest::addColumn<QString>("expected");

    // Runs of 16 bytes, the limit, are read; one byte more is refused.
    const QByteArray blanks(16, ' ');
    QTest::newRow("blanks at the limit") << "<a>" + blanks + "<b c=\"12345678\"/></a>" << QString();
    // Sixteen blanks and one more make 17, one above the limit. The length is noticed before the
    // lack of a root element.
    QTest::newRow("only blanks") << blanks + " "
                                 << "1:1: text of more than 16 bytes between two tags";
    // The line break counts as part of the run, which makes 17 bytes. The place is the beginning
    // of the run, not the tag after it.
    QTest::newRow("blanks before the root") << blanks + "\n<a/>"
                                            << "1:1: text of more than 16 bytes between two tags";
    QTest::newRow("blanks between tags") << "<a>\n<b/>" + blanks + "\t</a>"
                                         << "2:5: text of more than 16 bytes between two tags";
    QTest::newRow("text after the root") << "<a/>" + blanks + "x"
                                         << "1:5: text of more than 16 bytes between two tags";
    // A comment is markup and is placed at its first character, behind the three of the start tag.
    // It keeps nothing in the tree, but its length is limited all the same.
    QTest::newRow("comment") << "<a><!--" + blanks + "--></a>"
                             << "1:4: markup of more than 16 bytes";
    QTest::newRow("end tag") << "<a></a" + blanks + ">"
                             << "1:4: markup of more than 16 bytes";
    // A long attribute value is reported as the start tag that holds it, at the beginning of that
    // tag.
    QTest::newRow("attribute value") << "<a b=\"" + blanks + "\"/>"
                                     << "1:1: a start tag of more than 16 bytes";
    // Counted in bytes, placed in characters.
    QTest::newRow("after multibyte characters") << QByteArray("<a>\xC3\xA9\xC3\xA9</a>") + blanks + "x"
                                                << "1:10: text of more than 16 bytes between two tags";
}

void TestMefExchange::tokenLimit()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, expected);
    XmlLimits limits;
    // Just this limit is lowered; the others keep their defaults and do not interfere with such
    // short inputs.
    limits.maxTokenBytes = 16;
    XmlElementTree tree(QStringList {QStringLiteral("label")}, limits);
    try {
        tree.read(xml, 0, 0);
        // Reached when the file was read, which is right for the rows that expect no error.
        // Otherwise the comparison fails and shows the error that should have come.
        QCOMPARE(QString(), expected);
    } catch (const XmlError &error) {
        // Puts line, column and message into one string, so a row states its expectation as "2:5:
        // text of ..." and a mismatch shows all three.
        QCOMPARE(QStringLiteral("%1:%2: %3").arg(error.where.line).arg(error.where.column).arg(error.what),
                 expected);
    }
}

void TestMefExchange::analysisTwin()
{
    MefReadOptions options;
    options.houseEventsAsEvents = true;
    const MefImport result = importText(readData(QStringLiteral("twin.xml")), options);
    QVERIFY2(result.ok, qPrintable(result.error));
    // The imported document carries its warnings here, and the analysis must still be the same
    // text, byte for byte, as that of the document made by hand.
    const AnalysisText imported = analyzer->analyzeToJson(result.json(0, true), 0);
    const AnalysisText twin = analyzer->analyzeToJson(readData(QStringLiteral("twin.json")), 0);
    QVERIFY2(imported.ok, qPrintable(imported.error));
    QVERIFY(twin.ok);
    QCOMPARE(imported.json, twin.json);
    // Pumps: 3 p^2 - 2 p^3 with p = 0.05; the tank counts, since the refill is not available.
    const double pumps = 3 * 0.05 * 0.05 - 2 * 0.05 * 0.05 * 0.05;
    // The pumps give 0.0075 - 0.00025 = 0.00725 and the tank 0.001. Together, with the overlap
    // taken off, this is 0.00824275. It guards against the two analyses agreeing on a wrong
    // number.
    QVERIFY(near(analysedProbability(analyzer.get(), result.json(0, false), QStringLiteral("TOP")),
                 pumps + 0.001 - pumps * 0.001));
}

void TestMefExchange::roundTripRandomDocuments()
{
    // A fixed seed, so a failing round comes up again in the next run and its number in the
    // message identifies the document.
    QRandomGenerator random(20231);
    for (int round = 0; round < 300; ++round) {
        const QJsonObject document = randomDocument(&random);
        const MefExport written = writeMef(compact(document));
        QVERIFY2(written.ok, qPrintable(written.error));
        // Checked before the import, because the importer is more generous than the grammar: it
        // reads connectives and forms the writer should not produce.
        QCOMPARE(grammarError(written.xml), QString());
        const MefImport imported = importText(written.xml);
        QVERIFY2(imported.ok,
                 qPrintable(imported.error + QLatin1Char('\n') + QString::fromUtf8(written.xml)));
        // The model means what the document means.
        const QString top = QStringLiteral("G0");
        const double expected = analysedProbability(analyzer.get(), compact(document), top);
        const double actual = analysedProbability(analyzer.get(), imported.json(0, false), top);
        // The original document and the imported one are analysed separately. NaN on both sides is
        // accepted, as a document whose top gets no value has to stay without one.
        QVERIFY2(near(actual, expected) || (std::isnan(actual) && std::isnan(expected)),
                 qPrintable(QStringLiteral("round %1: %2 != %3").arg(round).arg(actual).arg(expected)));

        // Import, export, import: the same document, and the same model once more.
        const MefExport again = writeMef(imported.json(0, false));
        QVERIFY(again.ok);
        QCOMPARE(grammarError(again.xml), QString());
        const MefImport reimported = importText(again.xml);
        QVERIFY2(reimported.ok, qPrintable(reimported.error));
        // The first import may differ in form from the random document, as the writer replaces
        // gates the format cannot express. From then on nothing may change any more, neither in
        // the document nor in the text of the model.
        QCOMPARE(reimported.json(0, false), imported.json(0, false));
        QCOMPARE(writeMef(reimported.json(0, false)).xml, again.xml);
    }
}

void TestMefExchange::roundTripRandomModels()
{
    QRandomGenerator random(777);
    for (int round = 0; round < 300; ++round) {
        // One to five events with formulas up to four levels deep: small enough to check each
        // assignment, at most 32 of them.
        const int events = 1 + random.bounded(5);
        const Formula formula = Formula::random(&random, events, 4);
        QByteArray model = "<opsa-mef><define-fault-tree name=\"R\"><define-gate name=\"TOP\">"
            + formula.xml() + "</define-gate>";
        std::vector<double> p;
        for (int e = 0; e < events; ++e) {
            // The probabilities 0.05, 0.15 and so on up to 0.45 differ from each other, so an
            // event taken for another one shows in the result.
            p.push_back(0.05 + 0.1 * e);
            model += "<define-basic-event name=\"e" + QByteArray::number(e) + "\"><float value=\""
                + QByteArray::number(p.back()) + "\"/></define-basic-event>";
        }
        model += "</define-fault-tree></opsa-mef>";
        const MefImport imported = importText(model);
        // An unused event is fine; any error is not.
        QVERIFY2(imported.ok, qPrintable(imported.error + QLatin1Char('\n') + QString::fromUtf8(model)));

        // The top probability by brute force over the format's own meaning of the formula.
        double expected = 0;
        // Adds up the weights of the assignments for which the formula holds. The importer has no
        // part in this value, so a misread connective cannot cancel out.
        for (unsigned assignment = 0; assignment < (1u << events); ++assignment) {
            if (!formula.evaluate(assignment))
                continue;
            double w = 1;
            for (int e = 0; e < events; ++e)
                w *= (assignment >> e & 1) ? p[std::size_t(e)] : 1 - p[std::size_t(e)];
            expected += w;
        }
        // The sums run over the same events in another order than the analyzer's calculation, so
        // the comparison allows for rounding.
        const double actual
            = analysedProbability(analyzer.get(), imported.json(0, false), QStringLiteral("TOP"));
        QVERIFY2(near(actual, expected),
                 qPrintable(QStringLiteral("%1 != %2 for %3")
                                .arg(actual, 0, 'g', 17)
                                .arg(expected, 0, 'g', 17)
                                .arg(QString::fromUtf8(formula.xml()))));

        const MefExport written = writeMef(imported.json(0, false));
        QVERIFY(written.ok);
        QCOMPARE(grammarError(written.xml), QString());
        const MefImport reimported = importText(written.xml);
        QVERIFY2(reimported.ok,
                 qPrintable(reimported.error + QLatin1Char('\n') + QString::fromUtf8(written.xml)));
        // The documents are compared as values. The formula has already been turned into the
        // editor's gates by the first import, and those must survive the export as they are.
        QCOMPARE(reimported.document(), imported.document());
    }
}

void TestMefExchange::writer_data()
{
    QTest::addColumn<QByteArray>("document");
    // The formula of gate G, its lines trimmed and joined.
    QTest::addColumn<QByteArray>("formula");

    // Builds a document with the gate G and as many basic events E0, E1 and so on as asked for,
    // each with 0.1 and an edge from G. The data is the inside of a JSON object, so a row can set
    // a threshold or leave it empty.
    const auto gate = [](const QByteArray &type, const QByteArray &data, int children) {
        QByteArray nodes = "{\"id\": \"G\", \"type\": \"" + type + "\", \"data\": {" + data + "}}";
        QByteArray edges;
        for (int i = 0; i < children; ++i) {
            nodes += ", {\"id\": \"E" + QByteArray::number(i)
                + "\", \"type\": \"basic-event\", \"data\": {\"unavailability\": 0.1}}";
            edges += QByteArray(i ? ", " : "") + "{\"source\": \"G\", \"target\": \"E" + QByteArray::number(i)
                + "\"}";
        }
        return "{\"nodes\": [" + nodes + "], \"edges\": [" + edges + "]}";
    };
    const QByteArray two = "<basic-event name=\"E0\"/><basic-event name=\"E1\"/>";
    const QByteArray three = two + "<basic-event name=\"E2\"/>";
    QTest::newRow("and") << gate("and-gate", "", 2) << "<and>" + two + "</and>";
    QTest::newRow("inhibit is an and") << gate("inhibit-gate", "", 2) << "<and>" + two + "</and>";
    // The node's type is no gate at all here, and the kind in the data decides.
    QTest::newRow("logicGate takes the place of type")
        << gate("node", "\"logicGate\": \"xor-gate\"", 2) << "<xor>" + two + "</xor>";
    // The format asks for two arguments of an or, so a gate that merely passes on its child is
    // written as null.
    QTest::newRow("one child") << gate("or-gate", "", 1)
                               << QByteArray("<null><basic-event name=\"E0\"/></null>");
    QTest::newRow("vote") << gate("vote-gate", "\"k\": 2", 3) << "<atleast min=\"2\">" + three + "</atleast>";
    // 2.5 is neither rounded nor cut to 2. The writer has to follow the analyzer's reading of such
    // a value, and the comparison of probabilities in the test holds it to that.
    QTest::newRow("vote with a fractional k is at least 1")
        << gate("vote-gate", "\"k\": 2.5", 3) << "<atleast min=\"1\">" + three + "</atleast>";
    // What the analyzer makes a constant stays the parent of its children.
    QTest::newRow("and without children is true")
        << gate("and-gate", "", 0) << QByteArray("<constant value=\"true\"/>");
    QTest::newRow("or without children is false")
        << gate("or-gate", "", 0) << QByteArray("<constant value=\"false\"/>");
    // A negation takes one argument in the format. This gate is false, written as an and with a
    // false constant, so that both children still stand under it and are not lost in the round
    // trip.
    QTest::newRow("not of two") << gate("not-gate", "", 2)
                                << "<and><constant value=\"false\"/>" + two + "</and>";
    QTest::newRow("vote that cannot be met")
        << gate("vote-gate", "\"k\": 4", 3) << "<and><constant value=\"false\"/>" + three + "</and>";
    // The counterpart for a gate that is true: an or with a true constant beside the children.
    QTest::newRow("vote that is always met")
        << gate("vote-gate", "\"k\": 0", 3) << "<or><constant value=\"true\"/>" + three + "</or>";
    QTest::newRow("unknown kind is false")
        << gate("bogus-gate", "", 2) << "<and><constant value=\"false\"/>" + two + "</and>";
    // The whole document is a string inside another object and has to be unpacked first. The gate
    // has neither data nor edges, and an or without children is false.
    QTest::newRow("wrapped envelope") << QByteArray(
        "{\"data\": \"{\\\"nodes\\\": [{\\\"id\\\": \\\"G\\\", \\\"type\\\": \\\"or-gate\\\"}]}\"}")
                                      << QByteArray("<constant value=\"false\"/>");
}

void TestMefExchange::writer()
{
    QFETCH(QByteArray, document);
    QFETCH(QByteArray, formula);
    const MefExport written = writeMef(document);
    QVERIFY2(written.ok, qPrintable(written.error));
    const qsizetype start = written.xml.indexOf("<define-gate name=\"G\">");
    const qsizetype end = written.xml.indexOf("</define-gate>", start);
    QVERIFY(start >= 0 && end > start);
    QByteArray joined;
    const QList<QByteArray> lines = written.xml.mid(start, end - start).split('\n');
    // Starts at 1 to skip the line with the start tag. The last piece is the indent before the end
    // tag and is trimmed to nothing.
    for (qsizetype i = 1; i < lines.size(); ++i)
        joined += lines.at(i).trimmed();
    QCOMPARE(joined, formula);
    QCOMPARE(grammarError(written.xml), QString());
    // Read back, the model means what the document means.
    const MefImport imported = importText(written.xml);
    QVERIFY2(imported.ok, qPrintable(imported.error));
    // Both sides go through the analyzer, so the row needs no expected number: the written model
    // has to mean what the analyzer makes of the original gate, odd cases included.
    QVERIFY(near(analysedProbability(analyzer.get(), imported.json(0, false), QStringLiteral("G")),
                 analysedProbability(analyzer.get(), document, QStringLiteral("G"))));
}

void TestMefExchange::writerNames()
{
    // Names the format's readers would refuse or cut at a '.' are written as identifiers, apart from each
    // other and from those that are identifiers already; reading gives the document's names back, except
    // where a gate and an event share one.
    const QStringList wanted {"TopEvent/not",
                              "[PumpOne PumpTwo]",
                              "Ambiguous.Private.C",
                              "ThreeMotor.t.E1",
                              "1st",
                              "-p",
                              "p--q",
                              "p-",
                              "Δp",
                              "a b",
                              "a_b",
                              "X"};
    QJsonArray nodes {QJsonObject {{"id", "X"}, {"type", "or-gate"}}};
    QJsonArray edges;
    // The node id gets a letter added, so it differs from the eventSn. The names that come back
    // show which of the two the export uses for an event.
    for (const QString &id : wanted) {
        nodes.append(QJsonObject {{"id", id + QLatin1Char('e')},
                                  {"type", "basic-event"},
                                  {"data", QJsonObject {{"eventSn", id}, {"unavailability", 0.5}}}});
        edges.append(QJsonObject {{"source", "X"}, {"target", id + QLatin1Char('e')}});
    }
    const QByteArray document = compact(QJsonObject {{"nodes", nodes}, {"edges", edges}});
    const MefExport written = writeMef(document);
    QVERIFY2(written.ok, qPrintable(written.error));
    QCOMPARE(grammarError(written.xml), QString());
    QVERIFY(written.xml.contains("<define-basic-event name=\"a_b\">"));
    // The event that is called "a_b" already keeps its name, although "a b" comes before it in the
    // list and would turn into the same identifier. The changed name gets the number.
    QVERIFY(written.xml.contains("<define-basic-event name=\"a_b_2\">"));
    const MefImport imported = importText(written.xml);
    QVERIFY2(imported.ok, qPrintable(imported.error));
    QStringList ids;
    for (const MefNode &node : imported.nodes)
        ids.append(node.id);
    // The gate and one event are both called X, which one table of names cannot hold. The event
    // keeps X and the gate becomes X_2; the other names, with dots, blanks and brackets, come back
    // as they were.
    QCOMPARE(ids, QStringList {"X_2"} + wanted);
    // The gate has to be asked for under its new name on one side and its old one on the other.
    QVERIFY(near(analysedProbability(analyzer.get(), imported.json(0, false), QStringLiteral("X_2")),
                 analysedProbability(analyzer.get(), document, QStringLiteral("X"))));

    // A name no XML document can hold is refused, not changed.
    const MefExport control
        = writeMef(QByteArray("{\"nodes\": [{\"id\": \"G\\u0001\", \"type\": \"or-gate\"}]}"));
    // The message cannot show the control character itself, so it puts U+FFFD in its place and
    // gives the code point in words.
    QVERIFY(!control.ok);
    QCOMPARE(control.error,
             QStringLiteral("Invalid document: the name \"G\uFFFD\" holds the character U+0001, "
                            "which XML 1.0 cannot hold"));
}

void TestMefExchange::writerRefuses_data()
{
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QString>("error");
    const auto node = [](const QString &id, const QString &type, const QJsonObject &data = QJsonObject()) {
        return QJsonObject {{"id", id}, {"type", type}, {"data", data}};
    };
    const auto edge = [](const QString &source, const QString &target) {
        return QJsonObject {{"source", source}, {"target", target}};
    };
    const QJsonObject event = node("E", "basic-event", {{"unavailability", 0.1}});
    // The event lies between the two edges of the cycle on purpose: the walk has to pass over a
    // finished child and still find the way back to A. T leads into the cycle and is not named.
    QTest::newRow("cycle") << QJsonObject {{"nodes",
                                            QJsonArray {node("T", "or-gate"), node("A", "and-gate"),
                                                        node("B", "not-gate"), event}},
                                           {"edges",
                                            QJsonArray {edge("T", "A"), edge("A", "E"), edge("A", "B"),
                                                        edge("B", "A")}}}
                           << "cycle: A -> B -> A";
    QTest::newRow("probability above 1") << QJsonObject {
        {"nodes", QJsonArray {node("T", "or-gate"), node("E", "basic-event", {{"unavailability", 2}})}},
        {"edges",
         QJsonArray {edge("T", "E")}}} << "the probability 2 of basic event \"E\" lies outside [0, 1]";
    // A house event has to be a probability as well. The message calls it a basic event, and the
    // test compares the words as they are.
    QTest::newRow("house event neither on nor off") << QJsonObject {
        {"nodes", QJsonArray {node("T", "or-gate"), node("H", "house-event", {{"unavailability", -0.5}})}},
        {"edges",
         QJsonArray {edge("T", "H")}}} << "the probability -0.5 of basic event \"H\" lies outside [0, 1]";
    // One character more than the limit of 65,536. The export refuses what the import would not
    // read back.
    QTest::newRow("label longer than the import reads") << QJsonObject {
        {"nodes",
         QJsonArray {node("T", "or-gate", {{"eventDescription", QString(65537, QLatin1Char('x'))}}), event}},
        {"edges", QJsonArray {edge("T", "E")}}} << "text longer than 65536 characters";
}

void TestMefExchange::writerRefuses()
{
    QFETCH(QJsonObject, document);
    QFETCH(QString, error);
    const MefExport written = writeMef(compact(document));
    QVERIFY(!written.ok);
    // No partial model may be left in the result beside the error.
    QVERIFY(written.xml.isEmpty());
    QCOMPARE(written.error, QStringLiteral("Invalid document: ") + error);
}

void TestMefExchange::writerKeepsTheCheckedMean()
{
    // The export checks a lognormal's mean against the probability, so a median beside it is not written.
    const QJsonObject lognormal {
        {"type", "lognormal"}, {"mean", 0.002}, {"median", 0.001}, {"errorFactor", 3}};
    const QJsonObject document {
        {"nodes",
         QJsonArray {
             QJsonObject {{"id", "T"}, {"type", "or-gate"}},
             QJsonObject {{"id", "E"},
                          {"type", "basic-event"},
                          {"data", QJsonObject {{"unavailability", 0.002}, {"distribution", lognormal}}}}}},
        {"edges", QJsonArray {QJsonObject {{"source", "T"}, {"target", "E"}}}}};
    // With an error factor of 3 at 95 %, a median of 0.001 would mean a mean of about 0.00125. The
    // two values in this distribution contradict each other, and the one that agrees with the
    // event's probability has to win.
    const MefExport written = writeMef(compact(document));
    QVERIFY2(written.ok, qPrintable(written.error));
    const QList<QByteArray> expected {"<lognormal-deviate>", "  <float value=\"0.002\"/>",
                                      "  <float value=\"3\"/>", "  <float value=\"0.95\"/>",
                                      "</lognormal-deviate>"};
    // The document gives no level, so the third value is the default of 0.95.
    QCOMPARE(linesWithin(written.xml, "<define-basic-event name=\"E\">", "</define-basic-event>"), expected);
}

void TestMefExchange::indentedJson_data()
{
    QTest::addColumn<QJsonValue>("value");
    // Control characters, the quote, the backslash and characters beyond ASCII, each of which a
    // JSON writer has to treat in its own way.
    QString tricky = QStringLiteral("a\x01\"\\\b\f\n\r\t\x7f é€");
    // A high surrogate without its partner, and further on a low one without its own; neither is a
    // character by itself. The pair D83D and DE00 is valid and must stay together. The reference
    // is the framework's output in each case.
    tricky += QChar(0xD800);
    tricky += QChar(0x20AC);
    tricky += QChar(0xDC00);
    tricky += QChar(0xD83D);
    tricky += QChar(0xDE00);
    tricky += QChar(0x2028);
    QTest::newRow("tricky string") << QJsonValue(tricky);
    // Whole numbers on both sides of the switch to an exponent, a negative zero and very small
    // values, inside an array so that the separators are tested with them.
    QTest::newRow("numbers") << QJsonValue(
        QJsonArray {1e21, 1.0, -0.0, 1e-5, 123456789012345678.0, 0.1, 2, -3.5e-300, 1e17, 1e16});
    // Read from text, a whole number is an integer to the framework, however large: 1e17 stays exact.
    QTest::newRow("numbers as read") << QJsonValue(
        QJsonDocument::fromJson("[100000000000000000, 1e17, 9007199254740993, -9223372036854775808, "
                                "9223372036854775807, 1e19, 1.5e300, 0.1, -0, 5e-324]")
            .array());
    // Empty containers have their own layout in the framework's writer, which differs from a
    // filled one without entries.
    QTest::newRow("empty containers") << QJsonValue(QJsonObject {{"a", QJsonArray()}, {"b", QJsonObject()}});
    QTest::newRow("nesting") << QJsonValue(
        QJsonObject {{"x", QJsonArray {QJsonObject {{"y", true}, {"z", QJsonValue()}}, "s"}}});
}

namespace {

// What the framework's writer makes of the value one level deep inside an object, without the object.
QByteArray frameworkMember(const QJsonValue &value)
{
    // The value is wrapped in an object and the wrapping is cut off again, because a document's
    // root has to be an object or an array and could not be a bare number or string. If the
    // framework's layout were not as assumed, the result is empty and the comparison fails.
    QByteArray text = QJsonDocument(QJsonObject {{"v", value}}).toJson(QJsonDocument::Indented);
    const QByteArray before = "{\n    \"v\": ";
    if (!text.startsWith(before) || !text.endsWith("\n}\n"))
        return QByteArray();
    text = text.mid(before.size());
    text.chop(3);
    return text;
}

} // namespace

void TestMefExchange::indentedJson()
{
    // What the framework's writer makes of the value as a document, and one level deep inside an object.
    QFETCH(QJsonValue, value);
    // Only an object can be compared as a whole document here. The final line break is added
    // because the framework's writer ends with one.
    if (value.isObject()) {
        IndentedJson document;
        document.value(value);
        QCOMPARE(document.text() + '\n', QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented));
    }
    // Starts at depth 1, so nested lines get the same indent as those inside the wrapping object
    // of the reference.
    IndentedJson member(1);
    member.value(value);
    QCOMPARE(member.text(), frameworkMember(value));
}

void TestMefExchange::indentedNumber_data()
{
    // Where the framework's integer form ends (2^53) and the shortest form picks an exponent or not.
    QTest::addColumn<double>("number");
    // The neighbours of 2^53 are 2 apart above it, so 2^53 + 2 is the next double after the limit.
    // Infinities and NaN have no form in JSON, and the framework's choice for them has to be
    // matched too.
    const std::pair<const char *, double> numbers[] = {
        {"zero", 0.0},
        {"negative zero", -0.0},
        {"one", 1.0},
        {"minus one", -1.0},
        {"1e15", 1e15},
        {"9e15, below 2^53", 9e15},
        {"-9e15", -9e15},
        {"2^53 - 1", 9007199254740991.0},
        {"2^53", 9007199254740992.0},
        {"-2^53", -9007199254740992.0},
        {"2^53 + 2", 9007199254740994.0},
        {"-(2^53 + 2)", -9007199254740994.0},
        {"9.1e15, above 2^53", 9.1e15},
        {"1e16", 1e16},
        {"1e17", 1e17},
        {"-1e17", -1e17},
        {"4e18", 4e18},
        {"2^63", 9223372036854775808.0},
        {"-2^63", -9223372036854775808.0},
        {"123456789012345680", 123456789012345678.0},
        {"123456789012345680000", 123456789012345680000.0},
        {"1e21", 1e21},
        {"1e22", 1e22},
        {"1e300", 1e300},
        {"largest double", std::numeric_limits<double>::max()},
        {"smallest normal", std::numeric_limits<double>::min()},
        {"smallest subnormal", 5e-324},
        {"0.1", 0.1},
        {"one third", 1.0 / 3.0},
        {"2.5", 2.5},
        {"0.001", 0.001},
        {"1e-4", 1e-4},
        {"0.000123", 0.000123},
        {"1e-5", 1e-5},
        {"1.25e-5", 1.25e-5},
        {"1e-7", 1e-7},
        {"-3.5e-300", -3.5e-300},
        {"12345678.9", 12345678.9},
        {"2^52 + 0.5", 4503599627370496.5},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"minus infinity", -std::numeric_limits<double>::infinity()},
        {"not a number", std::numeric_limits<double>::quiet_NaN()},
    };
    for (const auto &[name, number] : numbers)
        QTest::newRow(name) << number;
}

void TestMefExchange::indentedNumber()
{
    QFETCH(double, number);
    IndentedJson member(1);
    // Passes the bare double, while the reference receives it as a JSON value; both ways have to
    // end in the same digits.
    member.value(number);
    QCOMPARE(member.text(), frameworkMember(QJsonValue(number)));
}

void TestMefExchange::largeModelRoundTrip()
{
    // Thousands of events, shared by hundreds of gates, go through and come back unchanged.
    QByteArray model = "<opsa-mef><define-fault-tree name=\"Big\"><define-gate name=\"TOP\"><or>";
    for (int g = 0; g < 500; ++g)
        model += "<gate name=\"G" + QByteArray::number(g) + "\"/>";
    model += "</or></define-gate>";
    // Gate g holds the events 4g to 4g + 3, so gate 499 ends with E1999 and the 2000 definitions
    // below are used up exactly.
    for (int g = 0; g < 500; ++g) {
        model += "<define-gate name=\"G" + QByteArray::number(g) + "\"><and>";
        for (int e = 0; e < 4; ++e)
            model += "<basic-event name=\"E" + QByteArray::number(g * 4 + e) + "\"/>";
        model += "</and></define-gate>";
    }
    model += "</define-fault-tree><model-data>";
    for (int e = 0; e < 2000; ++e)
        model += "<define-basic-event name=\"E" + QByteArray::number(e)
            + "\"><float value=\"0.001\"/></define-basic-event>";
    model += "</model-data></opsa-mef>";
    const MefImport imported = importText(model);
    QVERIFY2(imported.ok, qPrintable(imported.error));
    // One top, 500 gates and 2000 events. Fewer would mean that something was lost, more that an
    // event was made twice.
    QCOMPARE(imported.nodes.size(), 2501);
    const MefExport written = writeMef(imported.json(0, false));
    QVERIFY(written.ok);
    QCOMPARE(grammarError(written.xml), QString());
    // Compared as bytes, which includes the order of the nodes.
    QCOMPARE(importText(written.xml).json(0, false), imported.json(0, false));
}

void TestMefExchange::conversionsStopOnTheFlag()
{
    // More events than the steps between two looks at the flag, in every walk over them.
    QByteArray model = "<opsa-mef><define-fault-tree name=\"F\"><define-gate name=\"TOP\"><or>";
    for (int e = 0; e < 10000; ++e)
        model += "<basic-event name=\"E" + QByteArray::number(e) + "\"/>";
    model += "</or></define-gate></define-fault-tree><model-data>";
    for (int e = 0; e < 10000; ++e)
        model += "<define-basic-event name=\"E" + QByteArray::number(e)
            + "\"><float value=\"0.001\"/></define-basic-event>";
    model += "</model-data></opsa-mef>";

    // Atomic, because it is meant to be set from another thread while a conversion runs. The
    // options hold a pointer to it, so it has to outlive the calls that use them.
    std::atomic<bool> flag(false);
    MefReadOptions options;
    options.cancel = &flag;
    // A flag left unset changes nothing.
    const MefImport imported = readMef({MefSource {QString(), model}}, options);
    QVERIFY2(imported.ok && !imported.cancelled, qPrintable(imported.error));
    // The same conversion without a flag is the reference, so looking at the flag must have no
    // effect on the result.
    QCOMPARE(imported.json(0, false), importText(model).json(0, false));
    const QByteArray document = imported.json(0, false, &flag);
    QCOMPARE(document, imported.json(0, false));
    const MefExport written = writeMef(document, &flag);
    QVERIFY(written.ok && !written.cancelled);
    QCOMPARE(written.xml, writeMef(document).xml);

    // Set before the calls and not during them, so the outcome does not depend on timing: the
    // conversion stops at its first look at the flag.
    flag.store(true);
    const MefImport stopped = readMef({MefSource {QString(), model}}, options);
    // A stopped conversion is not ok, has no nodes and gives no error text. A caller that gets a
    // failure without a message has to look at this member to tell the two apart.
    QVERIFY(stopped.cancelled);
    QVERIFY(!stopped.ok);
    QVERIFY(stopped.nodes.isEmpty());
    QVERIFY(stopped.error.isEmpty());
    // The document text has no member for being stopped, so empty bytes are the sign. The import
    // itself was finished before the flag was set and is still complete.
    QCOMPARE(imported.json(0, false, &flag), QByteArray());
    // The writer takes the document as bytes or as an object, and both ways have to stop.
    for (const MefExport &result : {writeMef(document, &flag), writeMef(imported.document(), &flag)}) {
        QVERIFY(result.cancelled);
        QVERIFY(!result.ok);
        QVERIFY(result.xml.isEmpty());
        QVERIFY(result.error.isEmpty());
    }
}

void TestMefExchange::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // What fta-analyze must print: an analysis of the model's document, the document, or the model.
    QTest::addColumn<QString>("prints");

    QTest::newRow("a model") << QStringList {"twin.xml"} << 0 << "analysis";
    QTest::newRow("a model in two files")
        << QStringList {"split-tree.xml", "split-data.xml"} << 0 << "analysis";
    // G1 is a gate below the top of the split model, so the rest of the tree is left out of the
    // analysis.
    QTest::newRow("the top gate named")
        << QStringList {"--top", "G1", "split-tree.xml", "split-data.xml"} << 0 << "analysis";
    QTest::newRow("another mission time")
        << QStringList {"--mission-time", "100", "split-tree.xml", "split-data.xml"} << 0 << "analysis";
    QTest::newRow("options apply to a model")
        << QStringList {"--options", "{\"cutSets\": \"none\"}", "twin.xml"} << 0 << "analysis";
    QTest::newRow("house events kept as events")
        << QStringList {"--house-events", "events", "--to-json", "twin.xml"} << 0 << "document";
    QTest::newRow("house events folded")
        << QStringList {"--house-events", "constants", "twin.xml"} << 0 << "analysis";
    // A value that is neither of the two known words is a mistake in the call, with the exit code
    // 2, and not a fault in the model, which has the exit code 1.
    QTest::newRow("house events read otherwise")
        << QStringList {"--house-events", "on", "twin.xml"} << 2 << "usage";
    QTest::newRow("to a document") << QStringList {"--to-json", "split-tree.xml", "split-data.xml"} << 0
                                   << "document";
    QTest::newRow("to a model") << QStringList {"--to-mef", "twin.json"} << 0 << "model";
    // The tree without its data file, whose events are then undefined.
    QTest::newRow("an invalid model") << QStringList {"split-tree.xml"} << 1 << "error";
    // The file is a model in XML, where this direction expects a document in JSON.
    QTest::newRow("a document that is none") << QStringList {"--to-mef", "gates.xml"} << 1 << "error";
}

void TestMefExchange::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, prints);
    QProcess process;
    // The arguments name the files without a path, so the program has to run in their directory.
    // The test itself reads them through readData and does not depend on its own directory.
    process.setWorkingDirectory(QStringLiteral(EXCHANGE_TEST_DATA));
    process.start(QStringLiteral(FTA_ANALYZE_PATH), arguments);
    // Also false when the program could not be started at all. A minute is a bound against
    // hanging, not an expectation of the running time.
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), exitCode);
    // Standard output alone is compared; what the program may print to standard error is not
    // looked at.
    const QByteArray out = process.readAllStandardOutput();

    MefReadOptions options;
    QList<MefSource> sources;
    QByteArray analysisOptions;
    // Reads the arguments a second time, as the program does, to work out the expected output
    // through the library. An option with a value takes the next argument with it by advancing the
    // index. The two that choose the output, --to-json and --to-mef, fall through without effect,
    // since the row already says what is printed.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--top"))
            options.top = arguments.at(++i);
        else if (arguments.at(i) == QLatin1String("--mission-time"))
            options.missionTime = arguments.at(++i).toDouble();
        else if (arguments.at(i) == QLatin1String("--options"))
            analysisOptions = arguments.at(++i).toUtf8();
        else if (arguments.at(i) == QLatin1String("--house-events"))
            options.houseEventsAsEvents = arguments.at(++i) == QLatin1String("events");
        else if (!arguments.at(i).startsWith(QLatin1String("--")))
            sources.append(MefSource {arguments.at(i), readData(arguments.at(i))});
    }
    if (prints == QLatin1String("usage")) {
        // A wrong call leaves standard output empty, so a program reading it does not take a usage
        // text for a result.
        QVERIFY(out.isEmpty());
        return;
    }
    if (prints == QLatin1String("error")) {
        // The error is printed as a JSON object. The common beginning fits both a model and a
        // document that is refused.
        QVERIFY2(QJsonDocument::fromJson(out)
                     .object()
                     .value(QStringLiteral("error"))
                     .toString()
                     .startsWith(QLatin1String("Invalid ")),
                 out.constData());
        return;
    }
    if (prints == QLatin1String("model")) {
        // The written model ends as the library gives it, while a document or an analysis gets a
        // line break added.
        QCOMPARE(out, writeMef(sources.at(0).bytes).xml);
        return;
    }
    const MefImport model = readMef(sources, options);
    QVERIFY(model.ok);
    if (prints == QLatin1String("document")) {
        QCOMPARE(out, model.json(0, false) + '\n');
        return;
    }
    QJsonObject document = model.document();
    // The options go into the document itself, which is where the analyzer looks for them. They
    // are inserted after the import, as a model in the exchange format has no place for them.
    if (!analysisOptions.isEmpty())
        document.insert(QStringLiteral("options"), QJsonDocument::fromJson(analysisOptions).object());
    const AnalysisText text = analyzer->analyzeToJson(compact(document), 0);
    QVERIFY(text.ok);
    // The whole output is compared, so the program may add nothing to the analysis but the final
    // line break.
    QCOMPARE(out, text.json + '\n');
}

// Runs the tests with a core application and no window system. The generated file included after
// it holds the meta-object code of the class, which has to be compiled with this source because
// the class is declared here and not in a header.
QTEST_GUILESS_MAIN(TestMefExchange)
#include "tst_mefexchange.moc"

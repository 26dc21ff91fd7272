// Models in the Open-PSA Model Exchange Format read into the editor's fault-tree document.
#include "mefreader.h"

#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QLocale>
#include <QPair>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include "cyclepath.h"
#include "indentedjson.h"
#include "mefexpression.h"
#include "reliabilitymath.h"
#include "xmlelementtree.h"

namespace {

constexpr int kMaxWarnings = 200;
constexpr double kMaxCommonCauseEvents = 100000;
constexpr double kPi = 3.14159265358979323846;

struct ModelError {
    XmlLocation where;
    QString what;
};

enum class Kind { Gate, BasicEvent, HouseEvent, Parameter, Group };

struct Container {
    QString path;
    int parent = -1;
    bool defaultPublic = true;
    int element = -1;
};

// An expression's value at the mission time. A deviate's value is its mean and it keeps its distribution
// as long as nothing computes with it.
struct Value {
    double number = 0;
    QJsonObject distribution;
    // The parameter whose own expression is the deviate, -1 for one written in place.
    int origin = -1;
    // A distribution was taken at its mean inside a computation.
    bool approximated = false;
};

struct Definition {
    Kind kind = Kind::Gate;
    QString name;
    QString id;
    int element = -1;
    // -1: model-data.
    int container = -1;
    bool isPublic = true;
    // A common-cause member: its group.
    int group = -1;
    int node = -1;
    // Parameters: 0 not evaluated, 1 on the way to its value, 2 done.
    int state = 0;
    Value value;
    int distributionUses = 0;
    // Of a parameter whose value cannot be worked out: why, for the first expression that names it.
    std::optional<ModelError> failure;
};

// One node of the document.
struct Node {
    QString id;
    QString type;
    QString label;
    double probability = 0;
    int k = 0;
    QJsonObject distribution;
    QJsonValue expression = QJsonValue(QJsonValue::Undefined);
    std::vector<int> children;
    XmlLocation where;
};

// The names of one kind of element: public ones by name, private ones by container and name, and all by
// their full path through fault tree and components.
struct Namespace {
    QHash<QString, int> publicNames;
    QHash<QPair<int, QString>, int> privateNames;
    QHash<QString, int> paths;
};

// Every tag and attribute name the reader looks at, coded by its place here.
enum Word {
    TagOpsaMef,
    TagDefineFaultTree,
    TagModelData,
    TagDefineComponent,
    TagDefineGate,
    TagDefineBasicEvent,
    TagDefineHouseEvent,
    TagDefineParameter,
    TagDefineCcfGroup,
    TagLabel,
    TagAttributes,
    TagAttribute,
    TagMembers,
    TagDistribution,
    TagFactor,
    TagFactors,
    // Formulas.
    TagAnd,
    TagOr,
    TagNot,
    TagXor,
    TagNand,
    TagNor,
    TagIff,
    TagImply,
    TagNull,
    TagAtleast,
    TagCardinality,
    TagConstant,
    TagGate,
    TagBasicEvent,
    TagHouseEvent,
    TagEvent,
    // Expressions.
    TagFloat,
    TagInt,
    TagBool,
    TagPi,
    TagParameter,
    TagSystemMissionTime,
    TagNeg,
    TagAdd,
    TagSub,
    TagMul,
    TagDiv,
    TagMin,
    TagMax,
    TagMean,
    TagExp,
    TagLog,
    TagLog10,
    TagSqrt,
    TagAbs,
    TagPow,
    TagExponential,
    TagGlm,
    TagWeibull,
    TagPeriodicTest,
    TagUniformDeviate,
    TagNormalDeviate,
    TagLognormalDeviate,
    TagGammaDeviate,
    TagBetaDeviate,
    TagHistogram,
    TagBin,
    TagCos,
    TagSin,
    TagTan,
    TagAcos,
    TagAsin,
    TagAtan,
    TagCosh,
    TagSinh,
    TagTanh,
    TagMod,
    TagCeil,
    TagFloor,
    TagEq,
    TagDf,
    TagLt,
    TagGt,
    TagLeq,
    TagGeq,
    TagIte,
    TagSwitch,
    TagCase,
    TagExternFunction,
    TagTestInitiatingEvent,
    TagTestFunctionalEvent,
    TagInclude,
    TagHypothesis,
    TagSource,
    TagTarget,
    // Parts of a model that a fault-tree document has no place for.
    TagDefineEventTree,
    TagDefineInitiatingEvent,
    TagDefineConsequence,
    TagDefineConsequenceGroup,
    TagDefineRule,
    TagDefineAlignment,
    TagDefineSubstitution,
    TagDefineExternFunction,
    TagDefineExternLibrary,
    // Attributes.
    AttrName,
    AttrRole,
    AttrValue,
    AttrLevel,
    AttrModel,
    AttrType,
    AttrFile,
    AttrHref,
    AttrParse,
    AttrXpointer,
    WordCount
};

const QStringList &vocabulary()
{
    static const QStringList words {
        QStringLiteral("opsa-mef"),
        QStringLiteral("define-fault-tree"),
        QStringLiteral("model-data"),
        QStringLiteral("define-component"),
        QStringLiteral("define-gate"),
        QStringLiteral("define-basic-event"),
        QStringLiteral("define-house-event"),
        QStringLiteral("define-parameter"),
        QStringLiteral("define-CCF-group"),
        QStringLiteral("label"),
        QStringLiteral("attributes"),
        QStringLiteral("attribute"),
        QStringLiteral("members"),
        QStringLiteral("distribution"),
        QStringLiteral("factor"),
        QStringLiteral("factors"),
        QStringLiteral("and"),
        QStringLiteral("or"),
        QStringLiteral("not"),
        QStringLiteral("xor"),
        QStringLiteral("nand"),
        QStringLiteral("nor"),
        QStringLiteral("iff"),
        QStringLiteral("imply"),
        QStringLiteral("null"),
        QStringLiteral("atleast"),
        QStringLiteral("cardinality"),
        QStringLiteral("constant"),
        QStringLiteral("gate"),
        QStringLiteral("basic-event"),
        QStringLiteral("house-event"),
        QStringLiteral("event"),
        QStringLiteral("float"),
        QStringLiteral("int"),
        QStringLiteral("bool"),
        QStringLiteral("pi"),
        QStringLiteral("parameter"),
        QStringLiteral("system-mission-time"),
        QStringLiteral("neg"),
        QStringLiteral("add"),
        QStringLiteral("sub"),
        QStringLiteral("mul"),
        QStringLiteral("div"),
        QStringLiteral("min"),
        QStringLiteral("max"),
        QStringLiteral("mean"),
        QStringLiteral("exp"),
        QStringLiteral("log"),
        QStringLiteral("log10"),
        QStringLiteral("sqrt"),
        QStringLiteral("abs"),
        QStringLiteral("pow"),
        QStringLiteral("exponential"),
        QStringLiteral("GLM"),
        QStringLiteral("Weibull"),
        QStringLiteral("periodic-test"),
        QStringLiteral("uniform-deviate"),
        QStringLiteral("normal-deviate"),
        QStringLiteral("lognormal-deviate"),
        QStringLiteral("gamma-deviate"),
        QStringLiteral("beta-deviate"),
        QStringLiteral("histogram"),
        QStringLiteral("bin"),
        QStringLiteral("cos"),
        QStringLiteral("sin"),
        QStringLiteral("tan"),
        QStringLiteral("acos"),
        QStringLiteral("asin"),
        QStringLiteral("atan"),
        QStringLiteral("cosh"),
        QStringLiteral("sinh"),
        QStringLiteral("tanh"),
        QStringLiteral("mod"),
        QStringLiteral("ceil"),
        QStringLiteral("floor"),
        QStringLiteral("eq"),
        QStringLiteral("df"),
        QStringLiteral("lt"),
        QStringLiteral("gt"),
        QStringLiteral("leq"),
        QStringLiteral("geq"),
        QStringLiteral("ite"),
        QStringLiteral("switch"),
        QStringLiteral("case"),
        QStringLiteral("extern-function"),
        QStringLiteral("test-initiating-event"),
        QStringLiteral("test-functional-event"),
        QStringLiteral("include"),
        QStringLiteral("hypothesis"),
        QStringLiteral("source"),
        QStringLiteral("target"),
        QStringLiteral("define-event-tree"),
        QStringLiteral("define-initiating-event"),
        QStringLiteral("define-consequence"),
        QStringLiteral("define-consequence-group"),
        QStringLiteral("define-rule"),
        QStringLiteral("define-alignment"),
        QStringLiteral("define-substitution"),
        QStringLiteral("define-extern-function"),
        QStringLiteral("define-extern-library"),
        // Attributes; "min" and "max" are the tags' words.
        QStringLiteral("name"),
        QStringLiteral("role"),
        QStringLiteral("value"),
        QStringLiteral("level"),
        QStringLiteral("model"),
        QStringLiteral("type"),
        QStringLiteral("file"),
        QStringLiteral("href"),
        QStringLiteral("parse"),
        QStringLiteral("xpointer"),
    };
    return words;
}

const QString &word(Word code)
{
    return vocabulary().at(code);
}

bool isConnective(int code)
{
    return code >= TagAnd && code <= TagCardinality;
}

bool isReference(int code)
{
    return code >= TagGate && code <= TagEvent;
}

bool isDescriptive(int code)
{
    return code == TagLabel || code == TagAttributes;
}

bool isDropped(int code)
{
    return code >= TagDefineEventTree && code <= TagDefineExternLibrary;
}

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Gate:
        return QStringLiteral("gate");
    case Kind::BasicEvent:
        return QStringLiteral("basic event");
    case Kind::HouseEvent:
        return QStringLiteral("house event");
    case Kind::Parameter:
        return QStringLiteral("parameter");
    case Kind::Group:
        return QStringLiteral("CCF group");
    }
    return QString();
}

// A value of the token type: blanks around it and runs of them inside collapsed.
QString token(const QString &text)
{
    if (text.isEmpty()
        || (!text.front().isSpace() && !text.back().isSpace() && !text.contains(QLatin1String("  "))))
        return text;
    return text.simplified();
}

QString number(double value)
{
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString takesText(int least, int most)
{
    if (least == most)
        return QString::number(least);
    if (most == INT_MAX)
        return QStringLiteral("at least %1").arg(least);
    return QStringLiteral("%1 to %2").arg(least).arg(most);
}

const QString &gateType(int code)
{
    static const QString andGate = QStringLiteral("and-gate");
    static const QString orGate = QStringLiteral("or-gate");
    static const QString xorGate = QStringLiteral("xor-gate");
    return code == TagAnd ? andGate : code == TagOr ? orGate : xorGate;
}

const QString kOrGate = QStringLiteral("or-gate");
const QString kNotGate = QStringLiteral("not-gate");
const QString kVoteGate = QStringLiteral("vote-gate");
const QString kBasicEvent = QStringLiteral("basic-event");
const QString kHouseEvent = QStringLiteral("house-event");

class Reader
{
public:
    Reader(const QList<MefSource> &sources, const MefReadOptions &options)
        : sources(sources), options(options), tree(vocabulary(), XmlLimits(), options.cancel),
          cancel(options.cancel)
    { }

    MefImport run();

private:
    [[noreturn]] void fail(int element, const QString &what) const
    {
        throw ModelError {tree.location(element), what};
    }
    [[noreturn]] void unsupported(int element) const
    {
        fail(element, QStringLiteral("unsupported element <%1>").arg(tree.at(element).tag));
    }
    int code(int element) const { return tree.at(element).code; }
    // Every walk over the elements asks for their children, so each counts as a step of work.
    const std::vector<int> &children(int element) const
    {
        cancel.step();
        return tree.at(element).children;
    }
    QString where(const XmlLocation &location) const;
    void warn(const XmlLocation &location, const QString &what);

    QString requiredName(int element) const;
    bool isPublic(int element, bool inherited) const;
    QString labelOf(int element) const;
    // The node id a model written from a document keeps for an element whose name had to differ from it.
    QString documentId(int element) const;
    // The one child that is neither label nor attributes; -1 when there is none and `optional`.
    int onlyContent(int element, const QString &what, bool optional) const;

    void collectRoot(int root);
    // The file an <include> (the format's, or XInclude's) names, among the files given: marked included,
    // and read as part of the model like every file given.
    void include(int element);
    // A declarative substitution (no <source>) is the constraint that its hypothesis implies its target:
    // the top becomes the AND of the model's top and each constraint. One with a <source> is refused.
    void applySubstitutions(int top);
    int addContainer(int element, int parent, bool defaultPublic);
    void collectContainer(int element, int container);
    void collectModelData(int element);
    int addDefinition(Kind kind, int element, int container, const QString &name, bool isPublic);
    int define(Kind kind, int element, int container);
    void addGroup(int element, int container);
    Namespace &namespaceOf(Kind kind);
    int resolve(const Namespace &names, const QString &name, int container) const;

    Value evaluate(int element, int container);
    std::vector<Value> arguments(int element, int container, int least, int most);
    Value combine(int element, const std::vector<Value> &args, double number) const;
    // The function of one argument the tag names.
    static double function(int tag, double x);
    Value deviate(int element, int container);
    void evaluateParameters();
    double attributeNumber(int element, const QString &name) const;
    int attributeInteger(int element, const QString &name) const;
    bool attributeTruth(int element) const;

    int newNode(const QString &id, const QString &type, const XmlLocation &where);
    QString uniqueId(const QString &wanted);
    void fillBasicEvent(int definition);
    // The document's expression of an event's probability: undefined for a constant, a deviate written in
    // place (the node's "distribution") and a construct the document's expressions lack.
    QJsonValue documentExpression(int element, int container);
    // The parameters the expressions of the nodes in `order` name, and the ones theirs name, in the order
    // first named.
    QJsonArray documentParameters(const std::vector<int> &order);
    void fillHouseEvent(int definition);
    void fillGroup(int definition);
    void fillGate(int definition);
    int argument(int element, int owner, int *counter, int container);
    int resolveEvent(int element, int container);
    void expandConnective(int node, int element, int container);
    void setGate(int node, const QString &type, std::vector<int> children, int k = 0);
    void makeVote(int node, int k, const std::vector<int> &args);
    void makeConstant(int node, bool value);
    int helper(int node, const QString &suffix);

    // The house events and constants under the top substituted and the gates simplified; a top that
    // becomes a constant is an AND (true) or OR (false) without inputs. Returns whether anything changed.
    bool foldConstants(int top, const std::vector<int> &order);
    std::vector<int> reachOrder(int top) const;
    void checkCycles() const;
    int chooseTop() const;
    void warnLeftOut(const std::vector<bool> &reached, int top);

    const QList<MefSource> &sources;
    const MefReadOptions &options;
    XmlElementTree tree;
    // Counts the elements and nodes visited; the walks over nodes step it themselves.
    mutable CancelCheck cancel;
    // Each <define-substitution>, with the container it stands in (-1: the model).
    std::vector<std::pair<int, int>> substitutions;
    // Per file: whether another file includes it.
    std::vector<bool> included;
    std::vector<Container> containers;
    QSet<QString> containerPaths;
    std::vector<Definition> definitions;
    QHash<int, std::vector<int>> groupMembers;
    // House events referred to but never defined, by name: their nodes.
    QHash<QString, int> implicitHouseEvents;
    Namespace events;
    Namespace parameters;
    Namespace groups;
    std::vector<Node> nodes;
    QSet<QString> usedIds;
    QList<MefWarning> warnings;
    int warningsOver = 0;
    // The parameters the document's expressions name, by their document name.
    QHash<QString, int> parameterById;
};

QString Reader::where(const XmlLocation &location) const
{
    const QString &file = sources.at(location.source).name;
    const QString place = QStringLiteral("line %1, column %2: ").arg(location.line).arg(location.column);
    return file.isEmpty() ? place : file + QStringLiteral(", ") + place;
}

void Reader::warn(const XmlLocation &location, const QString &what)
{
    if (warnings.size() >= kMaxWarnings) {
        ++warningsOver;
        return;
    }
    warnings.append(MefWarning {sources.at(location.source).name, location.line, what});
}

QString Reader::requiredName(int element) const
{
    // A name is a token: blanks around it are no part of it.
    const QString name = token(tree.at(element).attribute(word(AttrName)));
    if (name.isEmpty())
        fail(element, QStringLiteral("<%1> without a name").arg(tree.at(element).tag));
    return name;
}

bool Reader::isPublic(int element, bool inherited) const
{
    bool found = false;
    const QString role = token(tree.at(element).attribute(word(AttrRole), &found));
    if (!found)
        return inherited;
    if (role == QLatin1String("public"))
        return true;
    if (role == QLatin1String("private"))
        return false;
    fail(element, QStringLiteral("the role \"%1\" is neither public nor private").arg(role));
}

QString Reader::labelOf(int element) const
{
    for (int child : children(element)) {
        if (code(child) == TagLabel)
            return tree.at(child).text;
    }
    return QString();
}

QString Reader::documentId(int element) const
{
    for (int child : children(element)) {
        if (code(child) != TagAttributes)
            continue;
        for (int attribute : children(child)) {
            if (code(attribute) == TagAttribute
                && tree.at(attribute).attribute(word(AttrName)) == QLatin1String("document-id"))
                return tree.at(attribute).attribute(word(AttrValue));
        }
    }
    return QString();
}

int Reader::onlyContent(int element, const QString &what, bool optional) const
{
    int found = -1;
    for (int child : children(element)) {
        if (isDescriptive(code(child)))
            continue;
        if (found >= 0)
            fail(child, QStringLiteral("wrong number of arguments: %1 has more than one").arg(what));
        found = child;
    }
    if (found < 0 && !optional)
        fail(element, QStringLiteral("wrong number of arguments: %1 is missing").arg(what));
    return found;
}

void Reader::include(int element)
{
    const XmlElement &directive = tree.at(element);
    bool isXInclude = false;
    QString file = directive.attribute(word(AttrHref), &isXInclude);
    if (!isXInclude)
        file = directive.attribute(word(AttrFile));
    if (file.isEmpty())
        fail(element, QStringLiteral("<include> without a file"));
    bool found = false;
    const QString parse = directive.attribute(word(AttrParse), &found);
    if (found && parse != QLatin1String("xml"))
        fail(element,
             QStringLiteral("<include parse=\"%1\">: only a model file (parse=\"xml\") is included")
                 .arg(parse));
    directive.attribute(word(AttrXpointer), &found);
    if (found)
        fail(element, QStringLiteral("<include> with an xpointer: only whole files are included"));
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
    if (scheme.match(file).hasMatch())
        fail(element,
             QStringLiteral("<include> of \"%1\": only a file given with the model is included, never a URL")
                 .arg(file));
    // The path from the including file's folder, else the one file given under that name.
    const QString from = sources.at(directive.source).name;
    const QString wanted = QDir::cleanPath(QDir::isAbsolutePath(file) || from.isEmpty()
                                               ? file
                                               : QFileInfo(from).path() + QLatin1Char('/') + file);
    int match = -1;
    int sameName = -1;
    int sameNames = 0;
    for (int i = 0; i < int(sources.size()); ++i) {
        const QString name = sources.at(i).name;
        if (name.isEmpty())
            continue;
        if (QDir::cleanPath(name) == wanted)
            match = i;
        if (QFileInfo(name).fileName() == QFileInfo(file).fileName()) {
            sameName = i;
            ++sameNames;
        }
    }
    if (match < 0 && sameNames == 1)
        match = sameName;
    if (match < 0)
        fail(element,
             QStringLiteral("the included file \"%1\" is not among the files given; an include is "
                            "resolved only among them")
                 .arg(file));
    included[std::size_t(match)] = true;
}

void Reader::collectRoot(int root)
{
    // An included file may hold one fault tree or model data alone; its definitions join the model.
    if (code(root) == TagDefineFaultTree && included[std::size_t(tree.at(root).source)]) {
        collectContainer(root, addContainer(root, -1, true));
        return;
    }
    if (code(root) == TagModelData && included[std::size_t(tree.at(root).source)]) {
        collectModelData(root);
        return;
    }
    if (code(root) != TagOpsaMef)
        fail(root, QStringLiteral("the root element is <%1>, not <opsa-mef>").arg(tree.at(root).tag));
    for (int child : children(root)) {
        const int tag = code(child);
        if (tag == TagInclude)
            include(child);
        else if (tag == TagDefineFaultTree)
            collectContainer(child, addContainer(child, -1, true));
        else if (tag == TagModelData)
            collectModelData(child);
        else if (tag == TagDefineCcfGroup)
            addGroup(child, -1);
        else if (tag == TagDefineSubstitution)
            substitutions.emplace_back(child, -1);
        else if (isDropped(tag))
            warn(tree.location(child),
                 QStringLiteral("<%1> left out: a fault-tree document holds fault trees only")
                     .arg(tree.at(child).tag));
        else if (!isDescriptive(tag))
            unsupported(child);
    }
}

int Reader::addContainer(int element, int parent, bool defaultPublic)
{
    const QString name = requiredName(element);
    const QString path = parent < 0 ? name : containers[std::size_t(parent)].path + QLatin1Char('.') + name;
    if (containerPaths.contains(path)) {
        for (const Container &other : containers) {
            if (other.path == path)
                fail(element,
                     QStringLiteral("duplicate definition of \"%1\": already defined at %2")
                         .arg(path, where(tree.location(other.element)).chopped(2)));
        }
    }
    containerPaths.insert(path);
    containers.push_back(Container {path, parent, defaultPublic, element});
    return int(containers.size()) - 1;
}

void Reader::collectContainer(int element, int container)
{
    for (int child : children(element)) {
        switch (code(child)) {
        case TagDefineGate:
            define(Kind::Gate, child, container);
            break;
        case TagDefineBasicEvent:
            define(Kind::BasicEvent, child, container);
            break;
        case TagDefineHouseEvent:
            define(Kind::HouseEvent, child, container);
            break;
        case TagDefineParameter:
            define(Kind::Parameter, child, container);
            break;
        case TagDefineCcfGroup:
            addGroup(child, container);
            break;
        case TagDefineComponent: {
            const bool inherited = containers[std::size_t(container)].defaultPublic;
            collectContainer(child, addContainer(child, container, isPublic(child, inherited)));
            break;
        }
        case TagInclude:
            include(child);
            break;
        case TagDefineSubstitution:
            substitutions.emplace_back(child, container);
            break;
        case TagLabel:
        case TagAttributes:
            break;
        default:
            unsupported(child);
        }
    }
}

void Reader::collectModelData(int element)
{
    for (int child : children(element)) {
        const int tag = code(child);
        if (tag == TagInclude)
            include(child);
        else if (tag == TagDefineBasicEvent)
            define(Kind::BasicEvent, child, -1);
        else if (tag == TagDefineHouseEvent)
            define(Kind::HouseEvent, child, -1);
        else if (tag == TagDefineParameter)
            define(Kind::Parameter, child, -1);
        else if (tag == TagDefineCcfGroup)
            addGroup(child, -1);
        else if (tag == TagDefineSubstitution)
            fail(child,
                 QStringLiteral("<define-substitution> in <model-data>: a substitution stands at model "
                                "level, in a fault tree or in a component"));
        else if (isDropped(tag))
            warn(tree.location(child),
                 QStringLiteral("<%1> left out: a fault-tree document holds fault trees only")
                     .arg(tree.at(child).tag));
        else if (!isDescriptive(tag))
            unsupported(child);
    }
}

Namespace &Reader::namespaceOf(Kind kind)
{
    switch (kind) {
    case Kind::Parameter:
        return parameters;
    case Kind::Group:
        return groups;
    default:
        return events;
    }
}

int Reader::define(Kind kind, int element, int container)
{
    // Model data is public; inside a fault tree the component's role is the default of what it holds.
    const bool inherited = container < 0 || containers[std::size_t(container)].defaultPublic;
    const bool isPublicElement = isPublic(element, inherited);
    // Nothing outside could ever name a private element of the model as a whole.
    if (container < 0 && !isPublicElement)
        fail(element,
             QStringLiteral("%1 \"%2\" is private at model scope, where every element is public")
                 .arg(kindName(kind), requiredName(element)));
    return addDefinition(kind, element, container, requiredName(element), isPublicElement);
}

int Reader::addDefinition(Kind kind, int element, int container, const QString &name, bool isPublic)
{
    const QString path
        = container < 0 ? name : containers[std::size_t(container)].path + QLatin1Char('.') + name;
    const int index = int(definitions.size());
    Definition definition;
    definition.kind = kind;
    definition.name = name;
    definition.id = isPublic ? name : path;
    if (kind != Kind::Parameter && kind != Kind::Group) {
        const QString given = documentId(element);
        if (!given.isEmpty() && !usedIds.contains(given))
            definition.id = given;
    }
    definition.element = element;
    definition.container = container;
    definition.isPublic = isPublic;

    Namespace &names = namespaceOf(kind);
    int earlier = isPublic ? names.publicNames.value(name, -1)
                           : names.privateNames.value(qMakePair(container, name), -1);
    if (earlier < 0)
        earlier = names.paths.value(path, -1);
    if (earlier >= 0) {
        const Definition &first = definitions[std::size_t(earlier)];
        fail(element,
             QStringLiteral("duplicate definition of \"%1\": already defined as a %2 at %3")
                 .arg(name, kindName(first.kind), where(tree.location(first.element)).chopped(2)));
    }
    const bool isEvent = &names == &events;
    if (isEvent && usedIds.contains(definition.id))
        fail(element, QStringLiteral("duplicate definition of \"%1\"").arg(definition.id));
    if (isPublic)
        names.publicNames.insert(name, index);
    else
        names.privateNames.insert(qMakePair(container, name), index);
    names.paths.insert(path, index);
    if (isEvent)
        usedIds.insert(definition.id);
    definitions.push_back(definition);
    return index;
}

void Reader::addGroup(int element, int container)
{
    const int group = define(Kind::Group, element, container);
    const bool isPublicGroup = definitions[std::size_t(group)].isPublic;
    const QString name = definitions[std::size_t(group)].name;
    int membersElement = -1;
    for (int child : children(element)) {
        if (code(child) == TagMembers)
            membersElement = child;
    }
    if (membersElement < 0)
        fail(element, QStringLiteral("wrong number of arguments: CCF group \"%1\" has no members").arg(name));
    std::vector<int> members;
    for (int child : children(membersElement)) {
        if (code(child) != TagBasicEvent)
            unsupported(child);
        const int member
            = addDefinition(Kind::BasicEvent, child, container, requiredName(child), isPublicGroup);
        definitions[std::size_t(member)].group = group;
        members.push_back(member);
    }
    if (members.size() < 2)
        fail(membersElement,
             QStringLiteral("wrong number of arguments: CCF group \"%1\" takes at least 2 "
                            "members, has %2")
                 .arg(name)
                 .arg(members.size()));
    groupMembers.insert(group, members);
}

int Reader::resolve(const Namespace &names, const QString &name, int container) const
{
    // A private element of the container the reference stands in, or of one around it; then a public one.
    for (int c = container; c >= 0; c = containers[std::size_t(c)].parent) {
        const int found = names.privateNames.value(qMakePair(c, name), -1);
        if (found >= 0)
            return found;
    }
    const int found = names.publicNames.value(name, -1);
    if (found >= 0 || !name.contains(QLatin1Char('.')))
        return found;
    // A path: from such a container, or from the top.
    for (int c = container; c >= 0; c = containers[std::size_t(c)].parent) {
        const int relative = names.paths.value(containers[std::size_t(c)].path + QLatin1Char('.') + name, -1);
        if (relative >= 0)
            return relative;
    }
    return names.paths.value(name, -1);
}

double Reader::attributeNumber(int element, const QString &name) const
{
    bool found = false;
    const QString text = tree.at(element).attribute(name, &found);
    if (!found)
        fail(element, QStringLiteral("<%1> without a %2").arg(tree.at(element).tag, name));
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        fail(element, QStringLiteral("\"%1\" is not a number").arg(text));
    return value;
}

int Reader::attributeInteger(int element, const QString &name) const
{
    bool found = false;
    const QString text = tree.at(element).attribute(name, &found);
    if (!found)
        fail(element, QStringLiteral("<%1> without a %2").arg(tree.at(element).tag, name));
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (!ok)
        fail(element, QStringLiteral("\"%1\" is not an integer").arg(text));
    return value;
}

bool Reader::attributeTruth(int element) const
{
    const QString text = tree.at(element).attribute(word(AttrValue)).trimmed();
    if (text == QLatin1String("true") || text == QLatin1String("1"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0"))
        return false;
    fail(element, QStringLiteral("\"%1\" is neither true nor false").arg(text));
}

std::vector<Value> Reader::arguments(int element, int container, int least, int most)
{
    const std::vector<int> &list = children(element);
    const int count = int(list.size());
    if (count < least || count > most)
        fail(element,
             QStringLiteral("wrong number of arguments: <%1> takes %2, has %3")
                 .arg(tree.at(element).tag, takesText(least, most))
                 .arg(count));
    std::vector<Value> values;
    values.reserve(list.size());
    for (int child : list)
        values.push_back(evaluate(child, container));
    return values;
}

double Reader::function(int tag, double x)
{
    switch (tag) {
    case TagExp:
        return std::exp(x);
    case TagLog:
        return std::log(x);
    case TagLog10:
        return std::log10(x);
    case TagSqrt:
        return std::sqrt(x);
    case TagAbs:
        return std::abs(x);
    case TagCeil:
        return std::ceil(x);
    case TagFloor:
        return std::floor(x);
    case TagCos:
        return std::cos(x);
    case TagSin:
        return std::sin(x);
    case TagTan:
        return std::tan(x);
    case TagAcos:
        return std::acos(x);
    case TagAsin:
        return std::asin(x);
    case TagAtan:
        return std::atan(x);
    case TagCosh:
        return std::cosh(x);
    case TagSinh:
        return std::sinh(x);
    default:
        return std::tanh(x);
    }
}

Value Reader::combine(int element, const std::vector<Value> &args, double value) const
{
    if (!std::isfinite(value))
        fail(element, QStringLiteral("the value of <%1> is not a finite number").arg(tree.at(element).tag));
    Value result;
    // +0.0 turns a negative zero into the zero the document writes.
    result.number = value + 0.0;
    for (const Value &arg : args)
        result.approximated = result.approximated || arg.approximated || !arg.distribution.isEmpty();
    return result;
}

void Reader::evaluateParameters()
{
    // Every parameter before any expression that names it, in an order found without recursion: a chain
    // of parameters may be as long as the model is large. An expression itself nests no deeper than the
    // elements do.
    std::vector<int> expressions(definitions.size(), -1);
    std::vector<std::vector<int>> named(definitions.size());
    for (std::size_t p = 0; p < definitions.size(); ++p) {
        const Definition &parameter = definitions[p];
        if (parameter.kind != Kind::Parameter)
            continue;
        // What cannot be worked out is kept as the parameter's failure, an error only where it is used.
        try {
            expressions[p] = onlyContent(
                parameter.element, QStringLiteral("the expression of parameter \"%1\"").arg(parameter.name),
                false);
        } catch (const ModelError &error) {
            definitions[p].failure = error;
            continue;
        }
        std::vector<int> open {expressions[p]};
        while (!open.empty()) {
            const int element = open.back();
            open.pop_back();
            if (code(element) == TagParameter) {
                const int found = resolve(parameters, token(tree.at(element).attribute(word(AttrName))),
                                          parameter.container);
                if (found >= 0)
                    named[p].push_back(found);
            }
            const std::vector<int> &inside = children(element);
            open.insert(open.end(), inside.rbegin(), inside.rend());
        }
    }
    for (std::size_t start = 0; start < definitions.size(); ++start) {
        if (definitions[start].kind != Kind::Parameter || definitions[start].state != 0)
            continue;
        std::vector<std::pair<int, std::size_t>> stack {{int(start), 0}};
        definitions[start].state = 1;
        while (!stack.empty()) {
            const int p = stack.back().first;
            if (stack.back().second < named[std::size_t(p)].size()) {
                const int next = named[std::size_t(p)][stack.back().second++];
                Definition &dependency = definitions[std::size_t(next)];
                if (dependency.state == 1) {
                    const QString path
                        = cyclePath(stack, next, [this](int d) { return definitions[std::size_t(d)].name; });
                    fail(definitions[std::size_t(p)].element,
                         QStringLiteral("cycle: parameters %1").arg(path));
                }
                if (dependency.state == 0) {
                    dependency.state = 1;
                    stack.emplace_back(next, 0);
                }
                continue;
            }
            Definition &parameter = definitions[std::size_t(p)];
            if (!parameter.failure) {
                try {
                    Value value = evaluate(expressions[std::size_t(p)], parameter.container);
                    if (!value.distribution.isEmpty() && value.origin < 0)
                        value.origin = p;
                    parameter.value = value;
                } catch (const ModelError &error) {
                    parameter.failure = error;
                }
            }
            parameter.state = 2;
            stack.pop_back();
        }
    }
}

Value Reader::evaluate(int element, int container)
{
    const int tag = code(element);
    switch (tag) {
    case TagFloat:
    case TagInt:
        return combine(element, {}, attributeNumber(element, word(AttrValue)));
    case TagBool:
        return combine(element, {}, attributeTruth(element) ? 1 : 0);
    case TagPi:
        return combine(element, {}, kPi);
    case TagSystemMissionTime:
        return combine(element, {}, options.missionTime);
    case TagParameter: {
        const QString name = requiredName(element);
        const int found = resolve(parameters, name, container);
        if (found < 0)
            fail(element, QStringLiteral("undefined parameter \"%1\"").arg(name));
        // Parameters are all evaluated before anything else that names them.
        if (definitions[std::size_t(found)].failure)
            throw *definitions[std::size_t(found)].failure;
        return definitions[std::size_t(found)].value;
    }
    // Arithmetic: the distributions of the arguments are taken at their means.
    case TagNeg: {
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, -a[0].number);
    }
    case TagAdd:
    case TagSub:
    case TagMul:
    case TagDiv:
    case TagMin:
    case TagMax:
    case TagMean: {
        // Each of these combines at least two values.
        const std::vector<Value> a = arguments(element, container, 2, INT_MAX);
        double result = a[0].number;
        for (std::size_t i = 1; i < a.size(); ++i) {
            const double x = a[i].number;
            switch (tag) {
            case TagAdd:
            case TagMean:
                result += x;
                break;
            case TagSub:
                result -= x;
                break;
            case TagMul:
                result *= x;
                break;
            case TagDiv:
                if (x == 0)
                    fail(children(element)[i], QStringLiteral("division by zero"));
                result /= x;
                break;
            case TagMin:
                result = std::min(result, x);
                break;
            default:
                result = std::max(result, x);
            }
        }
        if (tag == TagMean)
            result /= double(a.size());
        return combine(element, a, result);
    }
    case TagExp:
    case TagLog:
    case TagLog10:
    case TagSqrt:
    case TagAbs:
    case TagCeil:
    case TagFloor:
    case TagCos:
    case TagSin:
    case TagTan:
    case TagAcos:
    case TagAsin:
    case TagAtan:
    case TagCosh:
    case TagSinh:
    case TagTanh: {
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, function(tag, a[0].number));
    }
    case TagMod: {
        // The remainder has the sign of the dividend, as in C.
        const std::vector<Value> a = arguments(element, container, 2, 2);
        if (a[1].number == 0)
            fail(children(element)[1], QStringLiteral("division by zero"));
        return combine(element, a, std::fmod(a[0].number, a[1].number));
    }
    // Truth values: any number but 0 is true; true is 1 and false 0.
    case TagNot: {
        const std::vector<Value> a = arguments(element, container, 1, 1);
        return combine(element, a, a[0].number == 0 ? 1 : 0);
    }
    case TagAnd:
    case TagOr: {
        const std::vector<Value> a = arguments(element, container, 1, INT_MAX);
        bool result = tag == TagAnd;
        for (const Value &arg : a)
            result = tag == TagAnd ? result && arg.number != 0 : result || arg.number != 0;
        return combine(element, a, result ? 1 : 0);
    }
    case TagEq:
    case TagDf:
    case TagLt:
    case TagGt:
    case TagLeq:
    case TagGeq: {
        const std::vector<Value> a = arguments(element, container, 2, 2);
        const double x = a[0].number;
        const double y = a[1].number;
        const bool result = tag == TagEq ? x == y
            : tag == TagDf               ? x != y
            : tag == TagLt               ? x < y
            : tag == TagGt               ? x > y
            : tag == TagLeq              ? x <= y
                                         : x >= y;
        return combine(element, a, result ? 1 : 0);
    }
    // Conditions: only the value chosen is worked out, so a branch that cannot be is no error unless taken.
    case TagIte: {
        const std::vector<int> &list = children(element);
        if (list.size() != 3)
            fail(element,
                 QStringLiteral("wrong number of arguments: <ite> takes 3, has %1").arg(list.size()));
        const Value condition = evaluate(list[0], container);
        const Value chosen = evaluate(list[condition.number != 0 ? 1 : 2], container);
        return combine(element, {condition, chosen}, chosen.number);
    }
    case TagSwitch: {
        const std::vector<int> &list = children(element);
        if (list.empty() || code(list.back()) == TagCase)
            fail(element,
                 QStringLiteral("wrong number of arguments: <switch> takes cases and a default value"));
        std::vector<Value> taken;
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            if (code(list[i]) != TagCase)
                fail(list[i],
                     QStringLiteral("<%1> in <switch>, which takes <case> and a default value")
                         .arg(tree.at(list[i]).tag));
            const std::vector<int> &parts = children(list[i]);
            if (parts.size() != 2)
                fail(list[i],
                     QStringLiteral("wrong number of arguments: <case> takes 2, has %1").arg(parts.size()));
            taken.push_back(evaluate(parts[0], container));
            if (taken.back().number != 0) {
                taken.push_back(evaluate(parts[1], container));
                return combine(element, taken, taken.back().number);
            }
        }
        taken.push_back(evaluate(list.back(), container));
        return combine(element, taken, taken.back().number);
    }
    case TagExternFunction:
        fail(element,
             QStringLiteral("<extern-function> cannot be evaluated: no external function is called"));
    case TagTestInitiatingEvent:
    case TagTestFunctionalEvent:
        fail(element,
             QStringLiteral("<%1> cannot be evaluated: it tests an event tree's path, and a fault-tree "
                            "document has none")
                 .arg(tree.at(element).tag));
    case TagPow: {
        const std::vector<Value> a = arguments(element, container, 2, 2);
        return combine(element, a, std::pow(a[0].number, a[1].number));
    }
    // Built-in probability formulas, at the time their last argument gives.
    case TagExponential: {
        const std::vector<Value> a = arguments(element, container, 2, 4);
        if (a.size() == 3)
            fail(element, QStringLiteral("wrong number of arguments: <exponential> takes 2 or 4, has 3"));
        if (a.size() == 4)
            return combine(element, a, Reliability::glm(a[0].number, a[1].number, a[2].number, a[3].number));
        return combine(element, a, Reliability::exponential(a[0].number, a[1].number));
    }
    case TagGlm: {
        const std::vector<Value> a = arguments(element, container, 4, 4);
        return combine(element, a, Reliability::glm(a[0].number, a[1].number, a[2].number, a[3].number));
    }
    case TagWeibull: {
        const std::vector<Value> a = arguments(element, container, 4, 4);
        if (!(a[0].number > 0 && a[1].number > 0))
            fail(element, QStringLiteral("the scale and shape of <Weibull> must be positive"));
        return combine(element, a, Reliability::weibull(a[0].number, a[1].number, a[2].number, a[3].number));
    }
    case TagPeriodicTest: {
        const std::vector<Value> a = arguments(element, container, 4, 11);
        const std::size_t n = a.size();
        if (n != 4 && n != 5 && n != 11)
            fail(
                element,
                QStringLiteral("wrong number of arguments: <periodic-test> takes 4, 5 or 11, has %1").arg(n));
        // lambda, [lambda in a test, mu,] tau, theta, [gamma, test time, available in a test, coverage,
        // bad restart,] t.
        const double lambda = a[0].number;
        const double mu = n == 5 ? a[1].number : n == 11 ? a[2].number : 0;
        const double tau = a[n == 4 ? 1 : n == 5 ? 2 : 3].number;
        const double theta = a[n == 4 ? 2 : n == 5 ? 3 : 4].number;
        const double t = a[n - 1].number;
        if (!(lambda >= 0 && mu >= 0 && tau > 0 && theta >= 0))
            fail(element,
                 QStringLiteral("<periodic-test> takes rates of at least 0, a test interval above 0 and "
                                "a first test at 0 or later"));
        if (n == 11) {
            const double lambdaTest = a[1].number;
            const double testTime = a[6].number;
            bool probabilities = true;
            for (std::size_t i : {std::size_t(5), std::size_t(7), std::size_t(8), std::size_t(9)})
                probabilities = probabilities && a[i].number >= 0 && a[i].number <= 1;
            if (!(lambdaTest >= 0 && testTime >= 0 && testTime <= tau && probabilities))
                fail(element,
                     QStringLiteral("<periodic-test> takes a rate under test of at least 0, a test "
                                    "duration from 0 to the test interval, and probabilities in "
                                    "[0, 1] for a failure at the test's start, the availability "
                                    "during a test, the test's coverage and a bad restart"));
            return combine(element, a,
                           Reliability::periodicTest(lambda, lambdaTest, mu, tau, theta, a[5].number,
                                                     testTime, a[7].number, a[8].number, a[9].number, t));
        }
        return combine(element, a,
                       n == 4 ? Reliability::periodicTest(lambda, tau, theta, t)
                              : Reliability::periodicTest(lambda, mu, tau, theta, t));
    }
    case TagUniformDeviate:
    case TagNormalDeviate:
    case TagLognormalDeviate:
    case TagGammaDeviate:
    case TagBetaDeviate:
    case TagHistogram:
        return deviate(element, container);
    default:
        fail(element, QStringLiteral("unsupported element <%1> in an expression").arg(tree.at(element).tag));
    }
}

Value Reader::deviate(int element, int container)
{
    // The mean is the value; the distribution goes with it for an uncertainty analysis.
    Value result;
    std::vector<Value> a;
    switch (code(element)) {
    case TagUniformDeviate:
        a = arguments(element, container, 2, 2);
        result.distribution = Reliability::uniform(a[0].number, a[1].number);
        break;
    case TagNormalDeviate:
        a = arguments(element, container, 2, 2);
        result.distribution = Reliability::normal(a[0].number, a[1].number);
        break;
    case TagLognormalDeviate:
        a = arguments(element, container, 2, 3);
        if (a.size() == 3) {
            result.distribution = Reliability::lognormal(a[0].number, a[1].number, a[2].number);
        } else {
            // mu and sigma of the logarithm, as the mean and the error factor at 95 %.
            const double mu = a[0].number;
            const double sigma = a[1].number;
            if (!(sigma >= 0))
                fail(element, QStringLiteral("the sigma of <lognormal-deviate> must not be negative"));
            result.distribution = Reliability::lognormal(
                std::exp(mu + sigma * sigma / 2), std::exp(Reliability::kErrorFactorZ95 * sigma), 0.95);
        }
        break;
    case TagGammaDeviate:
        a = arguments(element, container, 2, 2);
        result.distribution = Reliability::gamma(a[0].number, a[1].number);
        break;
    case TagBetaDeviate:
        a = arguments(element, container, 2, 2);
        result.distribution = Reliability::beta(a[0].number, a[1].number);
        break;
    default: {
        // A lower bound, then bins of an upper bound and a weight.
        const std::vector<int> &list = children(element);
        if (list.size() < 2)
            fail(element,
                 QStringLiteral("wrong number of arguments: <histogram> takes a lower bound and at least "
                                "one <bin>, has %1")
                     .arg(list.size()));
        std::vector<double> bounds;
        std::vector<double> weights;
        a.push_back(evaluate(list[0], container));
        bounds.push_back(a.back().number);
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (code(list[i]) != TagBin)
                unsupported(list[i]);
            const std::vector<Value> bin = arguments(list[i], container, 2, 2);
            bounds.push_back(bin[0].number);
            weights.push_back(bin[1].number);
            a.insert(a.end(), bin.begin(), bin.end());
        }
        result.distribution = Reliability::histogram(bounds, weights);
    }
    }
    QString error;
    result.number = Reliability::distributionMean(result.distribution, &error) + 0.0;
    if (!error.isEmpty())
        fail(element, error);
    if (!std::isfinite(result.number))
        fail(element, QStringLiteral("the mean of <%1> is not a finite number").arg(tree.at(element).tag));
    // Arguments with distributions of their own are taken at their means.
    for (const Value &arg : a)
        result.approximated = result.approximated || arg.approximated || !arg.distribution.isEmpty();
    return result;
}

QString Reader::uniqueId(const QString &wanted)
{
    QString id = wanted;
    for (int n = 2; usedIds.contains(id); ++n)
        id = wanted + QLatin1Char('~') + QString::number(n);
    usedIds.insert(id);
    return id;
}

int Reader::newNode(const QString &id, const QString &type, const XmlLocation &where)
{
    Node node;
    node.id = id;
    node.type = type;
    node.where = where;
    nodes.push_back(std::move(node));
    return int(nodes.size()) - 1;
}

void Reader::fillBasicEvent(int index)
{
    const Definition &event = definitions[std::size_t(index)];
    const int expression = onlyContent(
        event.element, QStringLiteral("the expression of basic event \"%1\"").arg(event.name), true);
    if (expression < 0) {
        warn(tree.location(event.element),
             QStringLiteral("basic event \"%1\" has no probability; 0 is used").arg(event.name));
        return;
    }
    const Value value = evaluate(expression, event.container);
    if (!(value.number >= 0 && value.number <= 1))
        fail(expression,
             QStringLiteral("the probability %1 of basic event \"%2\" lies outside [0, 1]")
                 .arg(number(value.number), event.name));
    Node &node = nodes[std::size_t(event.node)];
    node.probability = value.number;
    // An expression keeps its parameters' distributions where they are, shared by every event naming them.
    node.expression = documentExpression(expression, event.container);
    if (!node.expression.isUndefined())
        return;
    if (!value.distribution.isEmpty() && !value.approximated) {
        node.distribution = value.distribution;
        if (value.origin >= 0)
            ++definitions[std::size_t(value.origin)].distributionUses;
    } else if (value.approximated) {
        warn(tree.location(expression),
             QStringLiteral("the distributions in the expression of basic event \"%1\" "
                            "are taken at their means; the event keeps no distribution")
                 .arg(event.name));
    }
}

QJsonValue Reader::documentExpression(int element, int container)
{
    const int tag = code(element);
    if (tag == TagFloat || tag == TagInt || tag == TagBool
        || (tag >= TagUniformDeviate && tag <= TagHistogram))
        return QJsonValue::Undefined;
    MefExpression::Resolver resolver;
    resolver.parameter = [this, container](int reference) {
        const int found = resolve(parameters, requiredName(reference), container);
        if (found < 0)
            return QString();
        parameterById.insert(definitions[std::size_t(found)].id, found);
        return definitions[std::size_t(found)].id;
    };
    resolver.deviate
        = [this, container](int deviateElement) { return deviate(deviateElement, container).distribution; };
    return MefExpression::toJson(tree, element, resolver);
}

QJsonArray Reader::documentParameters(const std::vector<int> &order)
{
    std::vector<int> named;
    QSet<int> seen;
    const auto name = [&](const QJsonValue &expression) {
        for (const QString &id : MefExpression::parameterNames(expression)) {
            const int found = parameterById.value(id, -1);
            if (found >= 0 && !seen.contains(found)) {
                seen.insert(found);
                named.push_back(found);
            }
        }
    };
    for (const int index : order) {
        cancel.step();
        name(nodes[std::size_t(index)].expression);
    }
    QJsonArray list;
    // Converting one parameter may name more: the list grows as it is walked.
    for (std::size_t k = 0; k < named.size(); ++k) {
        const Definition &parameter = definitions[std::size_t(named[k])];
        const int element = onlyContent(parameter.element, parameter.name, false);
        const int tag = code(element);
        QJsonObject entry {{QStringLiteral("name"), parameter.id}};
        const QJsonValue expression = documentExpression(element, parameter.container);
        if (tag >= TagUniformDeviate && tag <= TagHistogram)
            entry.insert(QStringLiteral("distribution"), deviate(element, parameter.container).distribution);
        else if (expression.isUndefined() || expression.isDouble())
            entry.insert(QStringLiteral("value"), parameter.value.number);
        else
            entry.insert(QStringLiteral("expression"), expression);
        name(expression);
        list.append(entry);
    }
    return list;
}

void Reader::fillHouseEvent(int index)
{
    const Definition &event = definitions[std::size_t(index)];
    const int constant
        = onlyContent(event.element, QStringLiteral("the value of house event \"%1\"").arg(event.name), true);
    if (constant >= 0 && code(constant) != TagConstant && code(constant) != TagBool)
        unsupported(constant);
    nodes[std::size_t(event.node)].probability = constant >= 0 && attributeTruth(constant) ? 1 : 0;
}

void Reader::fillGroup(int index)
{
    const Definition group = definitions[std::size_t(index)];
    const std::vector<int> members = groupMembers.value(index);
    const int n = int(members.size());
    const QString model = token(tree.at(group.element).attribute(word(AttrModel)));
    Reliability::CommonCauseModel kind = Reliability::CommonCauseModel::BetaFactor;
    int firstLevel = 1;
    if (model == QLatin1String("beta-factor")) {
        firstLevel = n;
    } else if (model == QLatin1String("MGL")) {
        kind = Reliability::CommonCauseModel::MultipleGreekLetters;
        firstLevel = 2;
    } else if (model == QLatin1String("alpha-factor")) {
        kind = Reliability::CommonCauseModel::AlphaFactor;
    } else if (model == QLatin1String("phi-factor")) {
        kind = Reliability::CommonCauseModel::PhiFactor;
    } else {
        fail(group.element, QStringLiteral("unsupported CCF model \"%1\"").arg(model));
    }

    bool approximated = false;
    const auto valueIn = [&](int element) {
        const Value value = evaluate(
            onlyContent(element, QStringLiteral("the expression of <%1>").arg(tree.at(element).tag), false),
            group.container);
        approximated = approximated || value.approximated || !value.distribution.isEmpty();
        return value.number;
    };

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
            for (int factor : children(child)) {
                if (code(factor) != TagFactor)
                    unsupported(factor);
                factorElements.push_back(factor);
            }
            break;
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
    const double total = valueIn(distribution);
    if (!(total >= 0 && total <= 1))
        fail(distribution,
             QStringLiteral("the probability %1 of CCF group \"%2\" lies outside [0, 1]")
                 .arg(number(total), group.name));

    // Factors by level; a factor without a level takes the one after the previous factor's.
    std::vector<double> factors;
    std::vector<bool> given;
    int nextLevel = firstLevel;
    for (int element : factorElements) {
        bool hasLevel = false;
        tree.at(element).attribute(word(AttrLevel), &hasLevel);
        int level = hasLevel ? attributeInteger(element, word(AttrLevel)) : nextLevel;
        if (kind == Reliability::CommonCauseModel::BetaFactor) {
            // The beta factor is the share of all members failing together; a level may say so as 2 (the
            // first shared level) or n, never 1 (failures alone).
            if (hasLevel && level != 2 && level != n)
                fail(element,
                     QStringLiteral("the beta factor of CCF group \"%1\" has level %2; it takes %3")
                         .arg(group.name)
                         .arg(level)
                         .arg(n == 2 ? QStringLiteral("2") : QStringLiteral("2 or %1").arg(n)));
            level = nextLevel;
        }
        const int slot = level - firstLevel;
        if (slot < 0 || slot > n - firstLevel || (slot < int(given.size()) && given[std::size_t(slot)]))
            fail(element,
                 QStringLiteral("wrong number of arguments: CCF group \"%1\" has a second factor for level "
                                "%2, or one for a level it cannot have")
                     .arg(group.name)
                     .arg(level));
        if (int(factors.size()) <= slot) {
            factors.resize(std::size_t(slot + 1), 0.0);
            given.resize(std::size_t(slot + 1), false);
        }
        factors[std::size_t(slot)] = valueIn(element);
        given[std::size_t(slot)] = true;
        nextLevel = level + 1;
    }
    for (std::size_t slot = 0; slot < given.size(); ++slot) {
        if (!given[slot])
            fail(group.element,
                 QStringLiteral("wrong number of arguments: CCF group \"%1\" has no factor for level %2")
                     .arg(group.name)
                     .arg(int(slot) + firstLevel));
    }
    QString error;
    const std::vector<double> q = Reliability::commonCauseProbabilities(kind, n, total, factors, &error);
    if (!error.isEmpty())
        fail(group.element, QStringLiteral("CCF group \"%1\": %2").arg(group.name, error));
    if (approximated)
        warn(
            tree.location(group.element),
            QStringLiteral("the distributions of CCF group \"%1\" are taken at their means").arg(group.name));

    // Every member fails alone, and with the others of each combination whose probability is not 0.
    // The binomials from both ends, so the few combinations of many members are counted exactly even
    // where those of half the members are beyond any double.
    std::vector<double> combinations(std::size_t(n) + 1, 1.0);
    for (int k = 1; k <= n / 2; ++k) {
        combinations[std::size_t(k)] = combinations[std::size_t(k - 1)] * double(n - k + 1) / double(k);
        combinations[std::size_t(n - k)] = combinations[std::size_t(k)];
    }
    double events = 0;
    for (int k = 1; k <= n; ++k) {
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
    const XmlLocation location = tree.location(group.element);
    for (int k = 1; k <= n; ++k) {
        const double probability = q[std::size_t(k - 1)] + 0.0;
        if (k > 1 && !(probability > 0))
            continue;
        if (!(probability >= 0 && probability <= 1))
            fail(group.element,
                 QStringLiteral("CCF group \"%1\" gives the probability %2, outside [0, 1]")
                     .arg(group.name, number(probability)));
        // The combinations of k members in lexicographic order of their places in <members>.
        std::vector<int> pick(static_cast<std::size_t>(k));
        for (int i = 0; i < k; ++i)
            pick[std::size_t(i)] = i;
        while (true) {
            cancel.step(k);
            QStringList names;
            for (int i : pick)
                names.append(definitions[std::size_t(members[std::size_t(i)])].id);
            const int event
                = newNode(uniqueId(QLatin1Char('[') + names.join(QLatin1Char(' ')) + QLatin1Char(']')),
                          kBasicEvent, location);
            nodes[std::size_t(event)].probability = probability;
            for (int i : pick)
                nodes[std::size_t(definitions[std::size_t(members[std::size_t(i)])].node)].children.push_back(
                    event);
            int i = k - 1;
            while (i >= 0 && pick[std::size_t(i)] == n - k + i)
                --i;
            if (i < 0)
                break;
            ++pick[std::size_t(i)];
            for (int j = i + 1; j < k; ++j)
                pick[std::size_t(j)] = pick[std::size_t(j - 1)] + 1;
        }
    }
}

int Reader::resolveEvent(int element, int container)
{
    const int tag = code(element);
    const QString name = requiredName(element);
    Kind wanted = tag == TagGate ? Kind::Gate : tag == TagBasicEvent ? Kind::BasicEvent : Kind::HouseEvent;
    bool typed = tag != TagEvent;
    if (tag == TagEvent) {
        const QString type = token(tree.at(element).attribute(word(AttrType), &typed));
        if (typed) {
            if (type == QLatin1String("gate"))
                wanted = Kind::Gate;
            else if (type == QLatin1String("basic-event"))
                wanted = Kind::BasicEvent;
            else if (type == QLatin1String("house-event"))
                wanted = Kind::HouseEvent;
            else
                fail(element,
                     QStringLiteral("the event type \"%1\" is none of gate, basic-event and house-event")
                         .arg(type));
        }
    }
    const int found = resolve(events, name, container);
    if (found < 0 && typed && wanted == Kind::HouseEvent) {
        // A house event nobody defines has a house event's default value.
        const auto known = implicitHouseEvents.constFind(name);
        if (known != implicitHouseEvents.constEnd())
            return *known;
        const int node = newNode(uniqueId(name), kHouseEvent, tree.location(element));
        implicitHouseEvents.insert(name, node);
        warn(tree.location(element),
             QStringLiteral("house event \"%1\" is not defined; taken as false, its default").arg(name));
        return node;
    }
    if (found < 0)
        fail(element,
             QStringLiteral("undefined %1 \"%2\"")
                 .arg(typed ? kindName(wanted) : QStringLiteral("event"), name));
    const Definition &target = definitions[std::size_t(found)];
    if (typed && wanted != target.kind)
        fail(element,
             QStringLiteral("\"%1\" is a %2, not a %3").arg(name, kindName(target.kind), kindName(wanted)));
    return target.node;
}

int Reader::argument(int element, int owner, int *counter, int container)
{
    const int tag = code(element);
    if (isReference(tag))
        return resolveEvent(element, container);
    if (tag != TagConstant && !isConnective(tag))
        fail(element, QStringLiteral("unsupported element <%1> in a formula").arg(tree.at(element).tag));
    // A nested formula becomes a node of its own, named after the one it stands in.
    const QString id
        = uniqueId(nodes[std::size_t(owner)].id + QLatin1Char('.') + QString::number(++*counter));
    if (tag == TagConstant) {
        const int node = newNode(id, kHouseEvent, tree.location(element));
        nodes[std::size_t(node)].probability = attributeTruth(element) ? 1 : 0;
        return node;
    }
    const int node = newNode(id, QString(), tree.location(element));
    expandConnective(node, element, container);
    return node;
}

void Reader::setGate(int node, const QString &type, std::vector<int> children, int k)
{
    Node &gate = nodes[std::size_t(node)];
    gate.type = type;
    gate.children = std::move(children);
    gate.k = k;
}

int Reader::helper(int node, const QString &suffix)
{
    const QString id = uniqueId(nodes[std::size_t(node)].id + QLatin1Char('/') + suffix);
    const XmlLocation where = nodes[std::size_t(node)].where;
    return newNode(id, QString(), where);
}

void Reader::makeConstant(int node, bool value)
{
    const int constant = helper(node, value ? QStringLiteral("true") : QStringLiteral("false"));
    nodes[std::size_t(constant)].type = kHouseEvent;
    nodes[std::size_t(constant)].probability = value ? 1 : 0;
    setGate(node, kOrGate, {constant});
}

void Reader::makeVote(int node, int k, const std::vector<int> &args)
{
    // In the forms the writer gives back the same way.
    const int n = int(args.size());
    if (k <= 0)
        makeConstant(node, true);
    else if (k > n)
        makeConstant(node, false);
    else if (n == 1)
        setGate(node, kOrGate, args);
    else
        setGate(node, kVoteGate, args, k);
}

void Reader::expandConnective(int node, int element, int container)
{
    const int tag = code(element);
    int counter = 0;
    std::vector<int> args;
    for (int child : children(element)) {
        cancel.step();
        args.push_back(argument(child, node, &counter, container));
    }
    const int n = int(args.size());
    const auto need = [&](int least, int most) {
        if (n < least || n > most)
            fail(element,
                 QStringLiteral("wrong number of arguments: <%1> takes %2, has %3")
                     .arg(tree.at(element).tag, takesText(least, most))
                     .arg(n));
    };

    switch (tag) {
    case TagAnd:
    case TagOr:
    case TagXor:
        need(2, INT_MAX);
        setGate(node, gateType(tag), args);
        break;
    case TagNot:
        need(1, 1);
        setGate(node, kNotGate, args);
        break;
    case TagNull:
        need(1, 1);
        setGate(node, kOrGate, args);
        break;
    case TagNand:
    case TagNor: {
        need(2, INT_MAX);
        const int inner = tag == TagNand ? TagAnd : TagOr;
        const int positive = helper(node, word(Word(inner)));
        setGate(positive, gateType(inner), args);
        setGate(node, kNotGate, {positive});
        break;
    }
    case TagIff: {
        need(2, 2);
        const int differ = helper(node, word(TagXor));
        setGate(differ, gateType(TagXor), args);
        setGate(node, kNotGate, {differ});
        break;
    }
    case TagImply: {
        need(2, 2);
        const int premiseFalse = helper(node, word(TagNot));
        setGate(premiseFalse, kNotGate, {args[0]});
        setGate(node, kOrGate, {premiseFalse, args[1]});
        break;
    }
    case TagAtleast: {
        need(2, INT_MAX);
        const int k = attributeInteger(element, word(TagMin));
        if (k < 1 || k > n)
            fail(element,
                 QStringLiteral("wrong number of arguments: <atleast min=\"%1\"> takes at least %2, has %3")
                     .arg(k)
                     .arg(qMax(k, 2))
                     .arg(n));
        setGate(node, kVoteGate, args, k);
        break;
    }
    default: {
        need(1, INT_MAX);
        const int low = attributeInteger(element, word(TagMin));
        const int high = attributeInteger(element, word(TagMax));
        if (low < 0 || high < low)
            fail(element,
                 QStringLiteral("<cardinality> takes 0 <= min <= max, has min %1 and max %2")
                     .arg(low)
                     .arg(high));
        // At least `low` and not more than `high`, that is not at least high + 1; a bound that cannot bind
        // is left out.
        const bool lowBinds = low > 0;
        const bool highBinds = high < n;
        if (!lowBinds && !highBinds) {
            makeConstant(node, true);
        } else if (!highBinds) {
            makeVote(node, low, args);
        } else if (!lowBinds) {
            const int over = helper(node, word(TagMax));
            makeVote(over, high + 1, args);
            setGate(node, kNotGate, {over});
        } else {
            const int atLeast = helper(node, word(TagMin));
            makeVote(atLeast, low, args);
            const int notOver = helper(node, word(TagNot));
            const int over = helper(node, word(TagMax));
            makeVote(over, high + 1, args);
            setGate(notOver, kNotGate, {over});
            setGate(node, gateType(TagAnd), {atLeast, notOver});
        }
    }
    }
}

void Reader::fillGate(int index)
{
    const Definition &gate = definitions[std::size_t(index)];
    const int formula
        = onlyContent(gate.element, QStringLiteral("the formula of gate \"%1\"").arg(gate.name), false);
    if (isConnective(code(formula))) {
        expandConnective(gate.node, formula, gate.container);
        return;
    }
    int counter = 0;
    const int only = argument(formula, gate.node, &counter, gate.container);
    setGate(gate.node, kOrGate, {only});
}

std::vector<int> Reader::reachOrder(int top) const
{
    // Depth first, each node where it is first reached.
    std::vector<bool> seen(nodes.size(), false);
    std::vector<int> order {top};
    seen[std::size_t(top)] = true;
    std::vector<std::pair<int, std::size_t>> stack {{top, 0}};
    while (!stack.empty()) {
        cancel.step();
        const std::vector<int> &list = nodes[std::size_t(stack.back().first)].children;
        if (stack.back().second == list.size()) {
            stack.pop_back();
            continue;
        }
        const int child = list[stack.back().second++];
        if (!seen[std::size_t(child)]) {
            seen[std::size_t(child)] = true;
            order.push_back(child);
            stack.emplace_back(child, 0);
        }
    }
    return order;
}

bool Reader::foldConstants(int top, const std::vector<int> &order)
{
    enum Truth : char { Open, True, False };
    bool any = false;
    for (int node : order)
        any = any || nodes[std::size_t(node)].type == kHouseEvent;
    if (!any)
        return false;
    std::vector<int> houseDefinition(nodes.size(), -1);
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (definitions[i].kind == Kind::HouseEvent)
            houseDefinition[std::size_t(definitions[i].node)] = int(i);
    }
    for (int node : order) {
        const int definition = houseDefinition[std::size_t(node)];
        if (definition >= 0)
            warn(tree.location(definitions[std::size_t(definition)].element),
                 QStringLiteral("house event \"%1\" is the constant %2, folded into the gates that use it")
                     .arg(definitions[std::size_t(definition)].name,
                          nodes[std::size_t(node)].probability == 1 ? QStringLiteral("true")
                                                                    : QStringLiteral("false")));
    }

    // Children before parents: the reverse of the order in which each node is first reached is not enough
    // for a shared node, so each gate waits until every child is done.
    std::vector<char> truth(nodes.size(), Open);
    std::vector<char> done(nodes.size(), 0);
    std::vector<std::pair<int, std::size_t>> stack {{top, 0}};
    done[std::size_t(top)] = 1;
    while (!stack.empty()) {
        cancel.step();
        const int index = stack.back().first;
        const std::vector<int> &list = nodes[std::size_t(index)].children;
        if (stack.back().second < list.size()) {
            const int child = list[stack.back().second++];
            if (!done[std::size_t(child)]) {
                done[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            }
            continue;
        }
        stack.pop_back();
        Node &node = nodes[std::size_t(index)];
        if (node.type == kHouseEvent) {
            truth[std::size_t(index)] = node.probability == 1 ? True : False;
            continue;
        }
        if (node.type == kBasicEvent)
            continue;
        std::vector<int> open;
        int trues = 0;
        int falses = 0;
        for (int child : node.children) {
            const char value = truth[std::size_t(child)];
            if (value == Open)
                open.push_back(child);
            else
                ++(value == True ? trues : falses);
        }
        if (trues == 0 && falses == 0)
            continue;
        const int n = int(open.size());
        char result = Open;
        if (node.type == kNotGate) {
            result = trues > 0 ? False : True;
        } else if (node.type == kVoteGate) {
            const int k = node.k - trues;
            if (k <= 0)
                result = True;
            else if (k > n)
                result = False;
            else if (n == 1)
                setGate(index, kOrGate, open);
            else
                setGate(index, kVoteGate, open, k);
        } else if (node.type == gateType(TagAnd)) {
            if (falses > 0 || n == 0)
                result = falses > 0 ? False : True;
            else
                setGate(index, n == 1 ? kOrGate : gateType(TagAnd), open);
        } else if (node.type == kOrGate) {
            if (trues > 0 || n == 0)
                result = trues > 0 ? True : False;
            else
                setGate(index, kOrGate, open);
        } else {
            // An odd number of true inputs turns the parity of the others around.
            const bool turned = trues % 2 == 1;
            if (n == 0) {
                result = turned ? True : False;
            } else if (n == 1) {
                setGate(index, turned ? kNotGate : kOrGate, open);
            } else if (!turned) {
                setGate(index, gateType(TagXor), open);
            } else {
                const int parity = helper(index, word(TagXor));
                setGate(parity, gateType(TagXor), open);
                setGate(index, kNotGate, {parity});
                truth.push_back(Open);
                done.push_back(1);
            }
        }
        truth[std::size_t(index)] = result;
    }
    if (truth[std::size_t(top)] != Open) {
        const bool value = truth[std::size_t(top)] == True;
        setGate(top, value ? gateType(TagAnd) : kOrGate, {});
        warn(nodes[std::size_t(top)].where,
             value ? QStringLiteral("the top gate \"%1\" is always true: the document is that constant, "
                                    "one empty cut set")
                         .arg(nodes[std::size_t(top)].id)
                   : QStringLiteral("the top gate \"%1\" is always false: the document is that constant, "
                                    "no cut set")
                         .arg(nodes[std::size_t(top)].id));
    }
    return true;
}

void Reader::applySubstitutions(int top)
{
    std::vector<int> constraints;
    QStringList applied;
    for (const auto &[element, container] : substitutions) {
        const QString name = token(tree.at(element).attribute(word(AttrName)));
        const QString title = name.isEmpty() ? QStringLiteral("the substitution")
                                             : QStringLiteral("substitution \"%1\"").arg(name);
        int hypothesis = -1;
        int source = -1;
        int target = -1;
        for (int child : children(element)) {
            int *slot = code(child) == TagHypothesis ? &hypothesis
                : code(child) == TagSource           ? &source
                : code(child) == TagTarget           ? &target
                                                     : nullptr;
            if (!slot) {
                if (!isDescriptive(code(child)))
                    unsupported(child);
                continue;
            }
            if (*slot >= 0)
                fail(child, QStringLiteral("%1 has a second <%2>").arg(title, tree.at(child).tag));
            *slot = child;
        }
        if (hypothesis < 0 || target < 0)
            fail(element, QStringLiteral("%1 takes a <hypothesis> and a <target>").arg(title));
        if (source >= 0)
            fail(source,
                 QStringLiteral("%1 takes events out of cut sets (its <source>), which no fault-tree "
                                "document can express; the model is refused rather than read as another")
                     .arg(title));
        const std::vector<int> &targets = children(target);
        if (targets.empty())
            fail(target, QStringLiteral("wrong number of arguments: the <target> of %1 is empty").arg(title));
        std::vector<int> targetNodes;
        bool alwaysFalse = false;
        for (int child : targets) {
            if (code(child) == TagConstant && targets.size() == 1) {
                if (attributeTruth(child)) {
                    warn(tree.location(element),
                         QStringLiteral("%1 has the target true, so no effect").arg(title));
                    break;
                }
                alwaysFalse = true;
            } else if (code(child) == TagBasicEvent) {
                targetNodes.push_back(resolveEvent(child, container));
            } else {
                fail(child,
                     QStringLiteral("the <target> of %1 takes basic events or one constant, not <%2>")
                         .arg(title, tree.at(child).tag));
            }
        }
        if (!alwaysFalse && targetNodes.empty())
            continue;
        const int formula = onlyContent(hypothesis, QStringLiteral("the hypothesis of %1").arg(title), false);
        const int constraint = helper(top, name.isEmpty() ? QStringLiteral("substitution") : name);
        nodes[std::size_t(constraint)].where = tree.location(element);
        int counter = 0;
        const int premise = argument(formula, constraint, &counter, container);
        const int premiseFalse = helper(constraint, word(TagNot));
        setGate(premiseFalse, kNotGate, {premise});
        if (alwaysFalse) {
            setGate(constraint, kOrGate, {premiseFalse});
        } else if (targetNodes.size() == 1) {
            setGate(constraint, kOrGate, {premiseFalse, targetNodes[0]});
        } else {
            const int all = helper(constraint, word(TagTarget));
            setGate(all, gateType(TagAnd), targetNodes);
            setGate(constraint, kOrGate, {premiseFalse, all});
        }
        constraints.push_back(constraint);
        applied.append(name.isEmpty() ? QStringLiteral("(unnamed)") : name);
    }
    if (constraints.empty())
        return;
    // The model's own top moves under a gate of its own; the top keeps its id and label.
    const int model = helper(top, QStringLiteral("model"));
    Node &inner = nodes[std::size_t(model)];
    const Node &outer = nodes[std::size_t(top)];
    inner.type = outer.type;
    inner.children = outer.children;
    inner.k = outer.k;
    constraints.insert(constraints.begin(), model);
    setGate(top, gateType(TagAnd), constraints);
    warn(nodes[std::size_t(top)].where,
         QStringLiteral("the top gate \"%1\" holds with the substitutions %2 as constraints: each hypothesis "
                        "implies its target")
             .arg(nodes[std::size_t(top)].id, applied.join(QStringLiteral(", "))));
}

void Reader::checkCycles() const
{
    // Depth first over every node, iteratively: a chain of gates may be as long as the model is large.
    std::vector<char> state(nodes.size(), 0);
    std::vector<std::pair<int, std::size_t>> stack;
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        if (state[start] != 0)
            continue;
        stack.emplace_back(int(start), 0);
        state[start] = 1;
        while (!stack.empty()) {
            cancel.step();
            const int node = stack.back().first;
            const std::vector<int> &list = nodes[std::size_t(node)].children;
            if (stack.back().second == list.size()) {
                state[std::size_t(node)] = 2;
                stack.pop_back();
                continue;
            }
            const int child = list[stack.back().second++];
            if (state[std::size_t(child)] == 0) {
                state[std::size_t(child)] = 1;
                stack.emplace_back(child, 0);
            } else if (state[std::size_t(child)] == 1) {
                const QString path
                    = cyclePath(stack, child, [this](int n) { return nodes[std::size_t(n)].id; });
                throw ModelError {nodes[std::size_t(node)].where, QStringLiteral("cycle: %1").arg(path)};
            }
        }
    }
}

int Reader::chooseTop() const
{
    if (!options.top.isEmpty()) {
        const int found = resolve(events, token(options.top), -1);
        if (found < 0 || definitions[std::size_t(found)].kind != Kind::Gate)
            throw ModelError {XmlLocation {},
                              QStringLiteral("no gate \"%1\" to take as the top").arg(options.top)};
        return definitions[std::size_t(found)].node;
    }
    std::vector<bool> used(nodes.size(), false);
    for (const Node &node : nodes) {
        cancel.step(1 + int(node.children.size()));
        for (int child : node.children)
            used[std::size_t(child)] = true;
    }
    std::vector<int> roots;
    for (const Definition &definition : definitions) {
        if (definition.kind == Kind::Gate && !used[std::size_t(definition.node)])
            roots.push_back(definition.node);
    }
    if (roots.empty())
        throw ModelError {XmlLocation {}, QStringLiteral("the model has no top gate")};
    if (roots.size() > 1) {
        QStringList names;
        for (std::size_t i = 0; i < roots.size() && i < 5; ++i)
            names.append(nodes[std::size_t(roots[i])].id);
        if (roots.size() > 5)
            names.append(QStringLiteral("..."));
        throw ModelError {nodes[std::size_t(roots[1])].where,
                          QStringLiteral("%1 gates have no parent (%2); name the top gate")
                              .arg(roots.size())
                              .arg(names.join(QStringLiteral(", ")))};
    }
    return roots[0];
}

void Reader::warnLeftOut(const std::vector<bool> &reached, int top)
{
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        cancel.step();
        const Definition &definition = definitions[i];
        bool left = false;
        if (definition.kind == Kind::Group) {
            left = true;
            for (int member : groupMembers.value(int(i)))
                left = left && !reached[std::size_t(definitions[std::size_t(member)].node)];
        } else if (definition.kind != Kind::Parameter && definition.group < 0) {
            left = !reached[std::size_t(definition.node)];
        }
        if (left)
            warn(tree.location(definition.element),
                 QStringLiteral("%1 \"%2\" is not under the top gate \"%3\"; left out")
                     .arg(kindName(definition.kind), definition.name, nodes[std::size_t(top)].id));
        if (definition.kind == Kind::Parameter && definition.distributionUses > 1)
            warn(tree.location(definition.element),
                 QStringLiteral(
                     "parameter \"%1\" gives its distribution to %2 basic events; each keeps a copy "
                     "of its own")
                     .arg(definition.name)
                     .arg(definition.distributionUses));
    }
}

MefImport Reader::run()
{
    MefImport result;
    try {
        if (sources.isEmpty())
            throw ModelError {XmlLocation {}, QStringLiteral("no model file")};
        std::vector<int> roots;
        for (int source = 0; source < int(sources.size()); ++source)
            roots.push_back(tree.read(sources.at(source).bytes, source, TagLabel));
        included.assign(sources.size(), false);
        // Files whose root only an include makes legal wait until the files that include them are read.
        std::vector<bool> collected(roots.size(), false);
        for (bool progress = true; progress;) {
            progress = false;
            for (std::size_t i = 0; i < roots.size(); ++i) {
                const int tag = code(roots[i]);
                if (collected[i] || ((tag == TagDefineFaultTree || tag == TagModelData) && !included[i]))
                    continue;
                collectRoot(roots[i]);
                collected[i] = true;
                progress = true;
            }
        }
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (!collected[i])
                collectRoot(roots[i]);
        }

        // A node for every event and gate defined, under its id; then what each holds.
        nodes.reserve(definitions.size());
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            cancel.step();
            Definition &definition = definitions[i];
            QString type;
            if (definition.kind == Kind::BasicEvent)
                type = definition.group >= 0 ? kOrGate : kBasicEvent;
            else if (definition.kind == Kind::HouseEvent)
                type = kHouseEvent;
            else if (definition.kind != Kind::Gate)
                continue;
            definition.node = newNode(definition.id, type, tree.location(definition.element));
            if (definition.group < 0)
                nodes[std::size_t(definition.node)].label = labelOf(definition.element);
        }
        evaluateParameters();
        bool anyGate = false;
        // An event whose probability cannot be worked out is an error only under the top gate.
        QHash<int, ModelError> deferred;
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            try {
                switch (definitions[i].kind) {
                case Kind::Parameter:
                    break;
                case Kind::BasicEvent:
                    if (definitions[i].group < 0)
                        fillBasicEvent(int(i));
                    break;
                case Kind::HouseEvent:
                    fillHouseEvent(int(i));
                    break;
                case Kind::Group:
                    fillGroup(int(i));
                    break;
                case Kind::Gate:
                    anyGate = true;
                    break;
                }
            } catch (const ModelError &error) {
                if (definitions[i].kind == Kind::Group) {
                    for (int member : groupMembers.value(int(i))) {
                        nodes[std::size_t(definitions[std::size_t(member)].node)].children.clear();
                        deferred.insert(definitions[std::size_t(member)].node, error);
                    }
                } else {
                    deferred.insert(definitions[i].node, error);
                }
            }
        }
        if (!anyGate)
            throw ModelError {tree.location(roots[0]), QStringLiteral("the model defines no gate")};
        // So is a gate whose formula cannot be read, where a named top leaves it out.
        for (std::size_t i = 0; i < definitions.size(); ++i) {
            if (definitions[i].kind != Kind::Gate)
                continue;
            try {
                fillGate(int(i));
            } catch (const ModelError &error) {
                if (options.top.isEmpty())
                    throw;
                nodes[std::size_t(definitions[i].node)].children.clear();
                deferred.insert(definitions[i].node, error);
            }
        }
        checkCycles();
        const int top = chooseTop();
        if (!substitutions.empty()) {
            applySubstitutions(top);
            checkCycles();
        }

        // The nodes under the top gate, depth first, each where it is first reached.
        std::vector<int> order = reachOrder(top);
        for (int node : order) {
            const auto failed = deferred.constFind(node);
            if (failed != deferred.constEnd())
                throw *failed;
        }
        std::vector<bool> reached(nodes.size(), false);
        for (int node : order)
            reached[std::size_t(node)] = true;
        warnLeftOut(reached, top);
        if (!options.houseEventsAsEvents && foldConstants(top, order))
            order = reachOrder(top);
        std::vector<int> place(nodes.size(), -1);
        for (std::size_t i = 0; i < order.size(); ++i)
            place[std::size_t(order[i])] = int(i);
        if (warningsOver > 0)
            warnings.append(
                MefWarning {QString(), 0, QStringLiteral("and %1 more warnings").arg(warningsOver)});

        result.nodes.reserve(qsizetype(order.size()));
        for (int index : order) {
            cancel.step();
            Node &node = nodes[std::size_t(index)];
            MefNode out;
            out.id = std::move(node.id);
            out.type = node.type;
            out.label = std::move(node.label);
            out.probability = node.probability;
            out.k = node.k;
            out.distribution = node.distribution;
            out.expression = node.expression;
            result.expressions = result.expressions || !node.expression.isUndefined();
            out.children.reserve(qsizetype(node.children.size()));
            for (int child : node.children)
                out.children.append(place[std::size_t(child)]);
            result.nodes.append(std::move(out));
        }
        result.parameters = documentParameters(order);
        result.missionTime = options.missionTime;
        result.warnings = warnings;
        result.ok = true;
    } catch (const ConversionCancelled &) {
        result = MefImport();
        result.cancelled = true;
    } catch (const XmlError &error) {
        result.error = QStringLiteral("Invalid model: %1%2").arg(where(error.where), error.what);
    } catch (const ModelError &error) {
        const QString place = error.where.line > 0 ? where(error.where) : QString();
        result.error = QStringLiteral("Invalid model: %1%2").arg(place, error.what);
    }
    return result;
}

} // namespace

QByteArray MefImport::json(int depth, bool withWarnings, const std::atomic<bool> *cancel) const
{
    CancelCheck check(cancel);
    try {
        IndentedJson out(depth);
        out.beginObject();
        out.key("edges");
        out.beginArray();
        for (const MefNode &node : nodes) {
            check.step();
            for (int child : node.children) {
                out.beginObject();
                out.key("source");
                out.value(node.id);
                out.key("target");
                out.value(nodes.at(child).id);
                out.endObject();
            }
        }
        out.endArray();
        if (expressions) {
            out.key("missionTime");
            out.value(missionTime);
        }
        out.key("nodes");
        out.beginArray();
        for (const MefNode &node : nodes) {
            check.step();
            const bool gate = node.type.endsWith(QLatin1String("-gate"));
            out.beginObject();
            out.key("data");
            out.beginObject();
            if (!gate && !node.distribution.isEmpty()) {
                out.key("distribution");
                out.value(QJsonValue(node.distribution));
            }
            if (!node.label.isEmpty()) {
                out.key("eventDescription");
                out.value(node.label);
            }
            out.key("eventSn");
            out.value(node.id);
            if (!gate && !node.expression.isUndefined()) {
                out.key("expression");
                out.value(node.expression);
            }
            if (gate) {
                if (node.type == kVoteGate) {
                    out.key("k");
                    out.value(node.k);
                }
                out.key("logicGate");
                out.value(node.type);
            } else {
                out.key("unavailability");
                out.value(node.probability);
            }
            out.endObject();
            out.key("id");
            out.value(node.id);
            out.key("type");
            out.value(node.type);
            out.endObject();
        }
        out.endArray();
        if (expressions) {
            out.key("parameters");
            out.value(QJsonValue(parameters));
        }
        if (withWarnings) {
            out.key("warnings");
            out.beginArray();
            for (const MefWarning &warning : warnings) {
                out.beginObject();
                if (!warning.file.isEmpty()) {
                    out.key("file");
                    out.value(warning.file);
                }
                out.key("line");
                out.value(warning.line);
                out.key("message");
                out.value(warning.message);
                out.endObject();
            }
            out.endArray();
        }
        out.endObject();
        return out.text();
    } catch (const ConversionCancelled &) {
        return QByteArray();
    }
}

QJsonObject MefImport::document() const
{
    return QJsonDocument::fromJson(json(0, false)).object();
}

MefImport readMef(const QList<MefSource> &sources, const MefReadOptions &options)
{
    return Reader(sources, options).run();
}

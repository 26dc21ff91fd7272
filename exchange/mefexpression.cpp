// Converting expressions between the model's elements and the document's JSON form, by their names.
#include "mefexpression.h"

#include <QHash>
#include <QJsonArray>
#include <QLocale>

#include <cmath>

namespace MefExpression {

namespace {

// The operations the two forms share, under the same name.
const char *const kOperations[] = {
    "system-mission-time",
    "pi",
    "neg",
    "abs",
    "sqrt",
    "exp",
    "log",
    "log10",
    "add",
    "sub",
    "mul",
    "div",
    "min",
    "max",
    "mean",
    "pow",
    "exponential",
    "GLM",
    "Weibull",
    "periodic-test",
};

// Kept apart from the operations because the JSON form wraps them all under one key, "deviate",
// with the distribution as its body, instead of using the tag as the key.
const char *const kDeviates[] = {
    "uniform-deviate", "normal-deviate", "lognormal-deviate", "gamma-deviate", "beta-deviate", "histogram",
};

// Nesting the document's expressions allow.
constexpr int kMostDepth = 100;

// The comparison is exact and case-sensitive: "GLM" matches, "glm" does not.
bool isOneOf(const QString &tag, const char *const *names, std::size_t count)
{
    for (std::size_t k = 0; k < count; ++k) {
        if (tag == QLatin1String(names[k]))
            return true;
    }
    return false;
}

// The shortest text that reads back as the same double, so 0.1 is written as 0.1 and nothing is
// lost on a round trip. The decimal point does not depend on the user's locale.
QByteArray number(double value)
{
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

// Escapes text for a value between double quotes, which is why a single quote can pass unchanged.
// Going character by character keeps the ampersands it adds from being escaped again.
QByteArray attribute(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<'))
            out += QStringLiteral("&lt;");
        else if (c == QLatin1Char('"'))
            out += QStringLiteral("&quot;");
        else
            out += c;
    }
    return out.toUtf8();
}

// The standard normal quantile of a level in (0.5, 1), by bisection on erfc: exact to the last bits.
double levelQuantile(double level)
{
    // Starting at 0 is what limits the level to above 0.5, as the quantile is negative below that.
    // A level of 0.95 gives about 1.645.
    double low = 0.0;
    double high = 40.0;
    // Each round halves the interval of 40, so 200 rounds go well past the precision of a double
    // and the loop needs no tolerance test.
    for (int k = 0; k < 200; ++k) {
        const double middle = 0.5 * (low + high);
        // Half of erfc(-x / sqrt 2) is the standard normal distribution function at x.
        if (0.5 * std::erfc(-middle / std::sqrt(2.0)) < level)
            low = middle;
        else
            high = middle;
    }
    return 0.5 * (low + high);
}

void line(QByteArray &out, int indent, const QByteArray &text)
{
    out += QByteArray(indent * 2, ' ') + text + '\n';
}

// All or nothing: an undefined result at any depth passes up through every caller, so a partly
// converted expression is never returned.
QJsonValue convert(const XmlElementTree &tree, int element, const Resolver &resolver, int depth)
{
    // The root has depth 0, so elements up to 100 levels below it are accepted. Reading names and
    // writing XML use the same limit, which also bounds the recursion.
    if (depth > kMostDepth)
        return QJsonValue::Undefined;
    const XmlElement &node = tree.at(element);
    const QString &tag = node.tag;
    if (tag == QLatin1String("float") || tag == QLatin1String("int")) {
        bool ok = false;
        const double value = node.attribute(QStringLiteral("value")).trimmed().toDouble(&ok);
        return ok && std::isfinite(value) ? QJsonValue(value) : QJsonValue(QJsonValue::Undefined);
    }
    if (tag == QLatin1String("bool")) {
        const QString value = node.attribute(QStringLiteral("value")).trimmed();
        // A truth value becomes a number here; any text but "true" and "1" counts as 0.
        return QJsonValue(value == QLatin1String("true") || value == QLatin1String("1") ? 1.0 : 0.0);
    }
    if (tag == QLatin1String("parameter")) {
        const QString name = resolver.parameter(element);
        return name.isEmpty() ? QJsonValue(QJsonValue::Undefined)
                              : QJsonValue(QJsonObject {{QStringLiteral("parameter"), name}});
    }
    if (isOneOf(tag, kDeviates, std::size(kDeviates))) {
        const QJsonObject distribution = resolver.deviate(element);
        return distribution.isEmpty() ? QJsonValue(QJsonValue::Undefined)
                                      : QJsonValue(QJsonObject {{QStringLiteral("deviate"), distribution}});
    }
    if (!isOneOf(tag, kOperations, std::size(kOperations)))
        return QJsonValue::Undefined;
    QJsonArray arguments;
    // The order of the children is kept, since arguments are told apart by position. An element
    // without children, such as pi, gets an empty array.
    for (const int child : node.children) {
        const QJsonValue argument = convert(tree, child, resolver, depth + 1);
        if (argument.isUndefined())
            return QJsonValue::Undefined;
        arguments.append(argument);
    }
    QString name = tag;
    // The four-argument form goes by the name GLM in the document; with any other number of
    // arguments the tag's own name stays.
    if (tag == QLatin1String("exponential") && arguments.size() == 4)
        name = QStringLiteral("GLM");
    // The document's expressions know the 4- and 5-argument forms only; the 11-argument one, which the
    // reader solves over its phases, keeps its value alone.
    if (tag == QLatin1String("periodic-test") && arguments.size() == 11)
        return QJsonValue::Undefined;
    return QJsonObject {{name, arguments}};
}

// The parameter names `expression` holds, appended to `out`; false when it nests too deep.
bool collectNames(const QJsonValue &expression, QStringList &out, int depth)
{
    if (depth > kMostDepth)
        return false;
    const QJsonObject object = expression.toObject();
    // A number, or anything else that is not an object with a single key, holds no names; that is
    // a success, not a failure.
    if (object.size() != 1)
        return true;
    const QJsonValue body = object.begin().value();
    if (object.begin().key() == QLatin1String("parameter")) {
        out.append(body.toString());
        return true;
    }
    // The body of a deviate is an object, so toArray gives an empty array and nothing is collected
    // from it. A name used twice is appended twice.
    for (const QJsonValue &argument : body.toArray()) {
        if (!collectNames(argument, out, depth + 1))
            return false;
    }
    return true;
}

// Brings the three ways an entry can hold its content to one expression, so that callers need a
// single path. "value" wins over "distribution", and that over "expression"; with none of them the
// result is undefined, which toXml refuses.
QJsonValue parameterBody(const QJsonObject &parameter)
{
    if (parameter.contains(QStringLiteral("value")))
        return parameter.value(QStringLiteral("value"));
    if (parameter.contains(QStringLiteral("distribution")))
        return QJsonObject {{QStringLiteral("deviate"), parameter.value(QStringLiteral("distribution"))}};
    return parameter.value(QStringLiteral("expression"));
}

} // namespace

// The set returned is closed: whatever a name in it uses, directly or through others, is in it
// too.
QSet<QString> writableParameters(const QJsonArray &parameters,
                                 const std::function<bool(const QString &)> &nameWritable)
{
    // Each name's uses, for those that can be written at all.
    QHash<QString, QStringList> uses;
    for (const QJsonValue &entry : parameters) {
        const QJsonObject parameter = entry.toObject();
        const QString name = parameter.value(QStringLiteral("name")).toString();
        QByteArray ignored;
        QStringList named;
        // toXml runs here only as a trial and its text is dropped. Of several entries with the
        // same name, the first that passes counts.
        if (!nameWritable(name) || uses.contains(name) || !toXml(parameterBody(parameter), 0, ignored)
            || !collectNames(parameterBody(parameter), named, 0))
            continue;
        uses.insert(name, named);
    }
    // Depth first: a name is writable once every name it uses is; one met again on the path is on a cycle.
    enum State { OnPath, Writable, Not };
    QHash<QString, State> state;
    for (auto start = uses.constBegin(); start != uses.constEnd(); ++start) {
        if (state.contains(start.key()))
            continue;
        // Each step holds a name and the index of its next use to visit. The explicit stack keeps
        // a long chain of parameters from deepening the call stack.
        std::vector<std::pair<QString, qsizetype>> path {{start.key(), 0}};
        state.insert(start.key(), OnPath);
        while (!path.empty()) {
            const QString current = path.back().first;
            const QStringList &named = uses[current];
            // All uses are visited. A name still marked OnPath met no obstacle and becomes
            // writable; one marked Not on the way keeps that mark.
            if (path.back().second == named.size()) {
                if (state.value(current) == OnPath)
                    state.insert(current, Writable);
                path.pop_back();
                continue;
            }
            // The index moves on before the name is examined, so returning to this step continues
            // with the following use.
            const QString next = named.at(path.back().second++);
            const auto found = state.constFind(next);
            // If A uses B and B uses A, the walk from A reaches B, finds A on the path and marks
            // both Not. The remaining uses are still walked, as they may be writable on their own.
            if (!uses.contains(next) || (found != state.constEnd() && *found != Writable)) {
                // Unknown, on the path (a cycle) or not writable: neither is any parameter on the path.
                for (const auto &step : path)
                    state.insert(step.first, Not);
                if (found != state.constEnd() && *found == OnPath)
                    state.insert(next, Not);
                continue;
            }
            // A use already known to be writable needs no second visit; only an unseen one is put
            // on the path.
            if (found == state.constEnd()) {
                state.insert(next, OnPath);
                path.emplace_back(next, 0);
            }
        }
    }
    QSet<QString> writable;
    for (auto it = state.constBegin(); it != state.constEnd(); ++it) {
        if (*it == Writable)
            writable.insert(it.key());
    }
    return writable;
}

// Names come in the order met, with repeats, so a caller that wants each once must filter them, as
// documentParameters does.
QStringList parameterNames(const QJsonValue &expression)
{
    QStringList named;
    collectNames(expression, named, 0);
    return named;
}

// True for an expression that names no parameter; false for one nested too deep, whose names
// cannot all be checked.
bool namesOnly(const QJsonValue &expression, const QSet<QString> &names)
{
    QStringList named;
    if (!collectNames(expression, named, 0))
        return false;
    for (const QString &name : named) {
        if (!names.contains(name))
            return false;
    }
    return true;
}

QJsonValue toJson(const XmlElementTree &tree, int element, const Resolver &resolver)
{
    return convert(tree, element, resolver, 0);
}

// Returns false only before the first line is written, so `out` is then unchanged. A missing key
// reads as 0, except the level, which defaults to 0.95.
bool distributionXml(const QJsonObject &distribution, int indent, QByteArray &out)
{
    const auto value = [&](const char *key, double otherwise = 0) {
        return distribution.value(QLatin1String(key)).toDouble(otherwise);
    };
    // The elements carry no names, so the order of the values is what gives each its meaning.
    const auto floats = [&](int at, std::initializer_list<double> values) {
        for (const double v : values)
            line(out, at, "<float value=\"" + number(v) + "\"/>");
    };
    const auto pair = [&](const char *tag, double a, double b) {
        line(out, indent, QByteArray("<") + tag + ">");
        floats(indent + 1, {a, b});
        line(out, indent, QByteArray("</") + tag + ">");
    };
    const QString type = distribution.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("lognormal")) {
        line(out, indent, "<lognormal-deviate>");
        // With median 0.001, error factor 3 and level 0.95, sigma is ln 3 / 1.645, about 0.668,
        // and mu is ln 0.001, about -6.908. Without a median, the three-argument form takes mean,
        // error factor and level as they are.
        if (distribution.contains(QStringLiteral("median"))) {
            // The model's two-argument form: mu and sigma of the logarithm.
            const double sigma = std::log(value("errorFactor")) / levelQuantile(value("level", 0.95));
            floats(indent + 1, {std::log(value("median")), sigma});
        } else {
            floats(indent + 1, {value("mean"), value("errorFactor"), value("level", 0.95)});
        }
        line(out, indent, "</lognormal-deviate>");
    } else if (type == QLatin1String("normal")) {
        pair("normal-deviate", value("mean"), value("sd"));
    } else if (type == QLatin1String("uniform")) {
        pair("uniform-deviate", value("min"), value("max"));
    } else if (type == QLatin1String("gamma")) {
        pair("gamma-deviate", value("k"), value("theta"));
    } else if (type == QLatin1String("beta")) {
        pair("beta-deviate", value("alpha"), value("beta"));
    } else if (type == QLatin1String("histogram")) {
        const QJsonArray bounds = distribution.value(QStringLiteral("bounds")).toArray();
        const QJsonArray weights = distribution.value(QStringLiteral("weights")).toArray();
        // Bins share their edges, so n weights need n + 1 bounds.
        if (bounds.size() != weights.size() + 1 || weights.isEmpty())
            return false;
        line(out, indent, "<histogram>");
        // The first bound stands alone as the lower edge, and each bin then gives its upper edge
        // and weight. Bounds 0, 1, 3 with weights 0.4, 0.6 give 0, then (1, 0.4) and (3, 0.6).
        floats(indent + 1, {bounds.at(0).toDouble()});
        for (qsizetype i = 0; i < weights.size(); ++i) {
            line(out, indent + 1, "<bin>");
            floats(indent + 2, {bounds.at(i + 1).toDouble(), weights.at(i).toDouble()});
            line(out, indent + 1, "</bin>");
        }
        line(out, indent, "</histogram>");
    } else {
        return false;
    }
    return true;
}

bool toXml(const QJsonValue &expression, int indent, QByteArray &out)
{
    // Everything is gathered here first, so a refusal deep inside the expression leaves the
    // caller's `out` untouched.
    QByteArray text;
    // A lambda cannot refer to itself by name, so it receives itself as the first argument in
    // order to recurse.
    const auto write = [&](const auto &self, const QJsonValue &value, int at, int depth) -> bool {
        if (depth > kMostDepth)
            return false;
        if (value.isDouble()) {
            if (!std::isfinite(value.toDouble()))
                return false;
            line(text, at, "<float value=\"" + number(value.toDouble()) + "\"/>");
            return true;
        }
        const QJsonObject object = value.toObject();
        // Every form other than a number is an object with exactly one key, which says what it is;
        // more keys would leave that open.
        if (!value.isObject() || object.size() != 1)
            return false;
        const QString key = object.begin().key();
        const QJsonValue body = object.begin().value();
        if (key == QLatin1String("parameter")) {
            if (!body.isString() || body.toString().isEmpty())
                return false;
            line(text, at, "<parameter name=\"" + attribute(body.toString()) + "\"/>");
            return true;
        }
        if (key == QLatin1String("deviate"))
            return distributionXml(body.toObject(), at, text);
        // Past this test the key is one of the fixed operation names, so it can serve as a tag
        // without escaping.
        if (!isOneOf(key, kOperations, std::size(kOperations)) || !body.isArray())
            return false;
        const QJsonArray arguments = body.toArray();
        const QByteArray tag = key.toUtf8();
        // An operation without arguments, such as pi, becomes one self-closing element.
        if (arguments.isEmpty()) {
            line(text, at, "<" + tag + "/>");
            return true;
        }
        line(text, at, "<" + tag + ">");
        for (const QJsonValue &argument : arguments) {
            if (!self(self, argument, at + 1, depth + 1))
                return false;
        }
        line(text, at, "</" + tag + ">");
        return true;
    };
    if (!write(write, expression, indent, 0))
        return false;
    out += text;
    return true;
}

} // namespace MefExpression

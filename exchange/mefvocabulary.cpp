// The model reader's vocabulary and its text helpers.
#include "mefvocabulary.h"

#include <climits>

#include <QLocale>

namespace MefReading {

// Turns the codes of the Word enum into text and back into classes of tags, and formats values for
// messages. The list is the shared base: word() indexes it by code, while the predicates never
// read it and compare codes against the enum's order. So the list and the enum have to keep the
// same order, and the runs of codes the predicates test have to stay unbroken. The text helpers
// and gate type names below hold no changing state and can be called in any order.
const QStringList &vocabulary()
{
    // Built once, on the first call. A word added, moved or removed here needs the same change at
    // the same place in Word, or each code after it yields the wrong text: TagAnd is 16, so "and"
    // has to stay the seventeenth entry.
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
    // The code is the index itself, so it has to lie below WordCount, which only marks the end and
    // has no word. The reference stays valid because the list is static.
    return vocabulary().at(code);
}

bool isConnective(int code)
{
    // Depends on the enum keeping the formula tags together. TagConstant comes right after
    // TagCardinality and so is not a connective.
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
    // The range takes in TagDefineSubstitution too, so a caller that treats substitutions
    // differently has to test for that code itself.
    return code >= TagDefineEventTree && code <= TagDefineExternLibrary;
}

QString token(const QString &text)
{
    // The empty test comes first because front() and back() need at least one character. Text that
    // passes these tests is returned as it is, which shares its data instead of building a new
    // string.
    if (text.isEmpty()
        || (!text.front().isSpace() && !text.back().isSpace() && !text.contains(QLatin1String("  "))))
        return text;
    // Trims the ends and turns each inner run of whitespace into one space: "  pump   A " becomes
    // "pump A".
    return text.simplified();
}

QString number(double value)
{
    // The default precision of six digits would write 0.12345678 as 0.123457. The decimal
    // separator is a point whatever the user's locale.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

QString takesText(int least, int most)
{
    // Equal bounds are tested before the open end, so an exact count is written as one number.
    if (least == most)
        return QString::number(least);
    // INT_MAX as the upper bound means there is no limit and is never printed.
    if (most == INT_MAX)
        return QStringLiteral("at least %1").arg(least);
    return QStringLiteral("%1 to %2").arg(least).arg(most);
}

const QString &gateType(int code)
{
    static const QString andGate = QStringLiteral("and-gate");
    static const QString orGate = QStringLiteral("or-gate");
    static const QString xorGate = QStringLiteral("xor-gate");
    // Any code other than TagAnd and TagOr comes out as "xor-gate", so callers have to pass one of
    // the three connectives only.
    return code == TagAnd ? andGate : code == TagOr ? orGate : xorGate;
}

// These have external linkage only through the extern declarations in the header. They are set up
// during static initialization, so another source file's static initializers can't count on them
// being ready.
const QString kOrGate = QStringLiteral("or-gate");
const QString kNotGate = QStringLiteral("not-gate");
const QString kVoteGate = QStringLiteral("vote-gate");
const QString kBasicEvent = QStringLiteral("basic-event");
const QString kHouseEvent = QStringLiteral("house-event");

} // namespace MefReading

// Reads the request's "options" object key by key, refusing the first key it cannot take.
#include "analysisoptions.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>
#include <limits>

namespace {

// An integral JSON number of at least 1; beyond 64 bits it means "no bound" in practice.
bool readCount(const QJsonValue &value, std::uint64_t &count)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // Written as a negated comparison so that NaN is refused too. 0 and 2.5 fail here, so the 0
    // that stands for "no bound" in the options comes only from leaving the key out.
    if (!(number >= 1.0) || std::floor(number) != number)
        return false;
    constexpr double kLargest = 18446744073709549568.0; // the largest double below 2^64
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, hence the clamp before
    // the cast: 1e30 gives the maximum, 5.0 gives 5.
    count = number >= kLargest ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(number);
    return true;
}

// Curves longer than this are no plot's; the bound keeps a request's work in proportion.
constexpr int kMostMissionTimes = 10000;
// What "sil": true stands for; a request that wants another number gives it in the object form.
constexpr double kDefaultSilIntervals = 1000.0;
constexpr double kMostSilIntervals = 1e6;

// Appends to `times` and may leave part of the list there when a later element is refused, so the
// caller clears it first and drops it on failure.
bool readMissionTimes(const QJsonValue &value, std::vector<double> &times)
{
    // toArray() gives an empty array for a value of another type, so it can run ahead of the type
    // test.
    const QJsonArray list = value.toArray();
    if (!value.isArray() || list.isEmpty() || list.size() > kMostMissionTimes)
        return false;
    for (const QJsonValue &time : list) {
        // Zero is a valid time. Order and duplicates are kept: [10, 0, 10] is stored as it stands.
        if (!time.isDouble() || !std::isfinite(time.toDouble()) || time.toDouble() < 0.0)
            return false;
        times.push_back(time.toDouble());
    }
    return true;
}

// Takes two forms: true gives 1000 intervals and false gives 0, which overTime() reads as not
// asked for; {"intervals": 250} gives 250.
bool readSil(const QJsonValue &value, int &intervals)
{
    if (value.isBool()) {
        intervals = value.toBool() ? int(kDefaultSilIntervals) : 0;
        return true;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue count = object.value(QStringLiteral("intervals"));
    // Exactly one member is allowed, so an extra or misspelled key beside "intervals" is refused,
    // not ignored.
    if (!value.isObject() || object.size() != 1 || !count.isDouble())
        return false;
    const double number = count.toDouble();
    if (!(number >= 1.0 && number <= kMostSilIntervals) || std::floor(number) != number)
        return false;
    // The upper bound of 1e6 tested above keeps this cast within int.
    intervals = int(number);
    return true;
}

} // namespace

InvalidOptionError::InvalidOptionError(const QString &key)
    : InvalidOptionError(key, QStringLiteral("Invalid analysis option: %1").arg(key))
{ }

InvalidOptionError::InvalidOptionError(const QString &key, const QString &message)
    : AnalysisError(message.toStdString()), optionKey(key), text(message)
{ }

// Each branch stores its value before `valid` is tested; that works because a refusal throws and
// the half-filled local object is never returned.
AnalysisOptions readAnalysisOptions(const QJsonValue &value)
{
    AnalysisOptions options;
    // Only an absent member counts as undefined. An explicit null goes on to the next test and is
    // refused under the key "options".
    if (value.isUndefined())
        return options;
    if (!value.isObject())
        throw InvalidOptionError(QStringLiteral("options"));
    options.present = true;
    const QJsonObject object = value.toObject();
    // QJsonObject iterates in key order, not in the order written: with "strict" and "cutSets"
    // both wrong, the error names "cutSets".
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        const QJsonValue member = it.value();
        // Stays false when no branch matches, which is how an unknown key is refused.
        bool valid = false;
        if (key == QLatin1String("cutSets")) {
            const QString value = member.toString();
            valid = member.isString()
                && (value == QLatin1String("all") || value == QLatin1String("none")
                    || value == QLatin1String("prime"));
            // "prime" sets both flags, since it still lists sets; "all" sets only the first.
            options.listCutSets = value != QLatin1String("none");
            options.primeImplicants = value == QLatin1String("prime");
        } else if (key == QLatin1String("maxOrder")) {
            valid = readCount(member, options.maxOrder);
        } else if (key == QLatin1String("minProbability")) {
            valid = member.isDouble() && member.toDouble() >= 0.0 && member.toDouble() <= 1.0;
            options.minProbability = member.toDouble();
        } else if (key == QLatin1String("maxSets")) {
            valid = readCount(member, options.maxSets);
        } else if (key == QLatin1String("measures")) {
            // Comparing whole JSON values tests type and text at once, so a number or null fails
            // without a separate isString().
            valid = member == QJsonValue(QStringLiteral("standard"))
                || member == QJsonValue(QStringLiteral("all"));
            options.riskWorth = member.toString() == QLatin1String("all");
        } else if (key == QLatin1String("strict")) {
            valid = member.isBool();
            options.strict = member.toBool();
        } else if (key == QLatin1String("method")) {
            const QString value = member.toString();
            valid = member.isString()
                && (value == QLatin1String("exact") || value == QLatin1String("bounded")
                    || value == QLatin1String("auto"));
            options.methodGiven = true;
            // Exact is also the fallback for an unrecognised name, but `valid` is then false and
            // the value goes no further.
            options.method = value == QLatin1String("bounded") ? AnalysisOptions::Method::Bounded
                : value == QLatin1String("auto")               ? AnalysisOptions::Method::Auto
                                                               : AnalysisOptions::Method::Exact;
        } else if (key == QLatin1String("targetWidth")) {
            valid = member.isDouble() && member.toDouble() >= 0.0 && member.toDouble() <= 1.0;
            options.targetWidth = member.toDouble();
        } else if (key == QLatin1String("uncertainty")) {
            // Read in full, with the distributions, once the document is.
            valid = true;
            options.uncertainty = member;
        } else if (key == QLatin1String("missionTimes")) {
            options.missionTimes.clear();
            valid = readMissionTimes(member, options.missionTimes);
        } else if (key == QLatin1String("sil")) {
            valid = readSil(member, options.silIntervals);
        }
        if (!valid)
            throw InvalidOptionError(key);
    }
    return options;
}
